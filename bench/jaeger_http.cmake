# Bodies a second and CPU per body of the Jaeger Thrift/HTTP door against the
# OTLP/HTTP door on the same spans, interleaved; see the header of
# JaegerHttpDoor_bench.cpp.
add_executable(jaeger_http_door_bench ${CMAKE_CURRENT_LIST_DIR}/JaegerHttpDoor_bench.cpp)
target_link_libraries(jaeger_http_door_bench PRIVATE jaeger_http otlp_intake otlp_proto)
target_include_directories(jaeger_http_door_bench PRIVATE ${PYLO_INCLUDE_ROOT})
pylo_warnings(jaeger_http_door_bench)
