# CPU per span of decoding OTLP protobuf, OTLP JSON and compact Thrift, on
# the same spans, interleaved; see the header of OtlpDecode_bench.cpp.
add_executable(otlp_decode_bench ${CMAKE_CURRENT_LIST_DIR}/OtlpDecode_bench.cpp)
target_link_libraries(otlp_decode_bench PRIVATE collector_decode otlp_proto)
target_include_directories(otlp_decode_bench PRIVATE ${PYLO_INCLUDE_ROOT})
pylo_warnings(otlp_decode_bench)

# CPU per span of the whole OTLP/HTTP door (listener and decoder, keep-alive)
# against the protobuf arena parse and RapidJSON's DOM parse of the same
# bodies; see the header of OtlpDoor_bench.cpp.
add_executable(otlp_door_bench ${CMAKE_CURRENT_LIST_DIR}/OtlpDoor_bench.cpp)
target_link_libraries(otlp_door_bench PRIVATE otlp_intake otlp_proto)
target_include_directories(otlp_door_bench PRIVATE ${PYLO_INCLUDE_ROOT})
pylo_warnings(otlp_door_bench)
