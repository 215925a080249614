# Throughput of the OTLP/gRPC door against the OTLP/HTTP door on the same
# bodies, interleaved; see the header of OtlpDoors_bench.cpp.
add_executable(otlp_doors_bench ${CMAKE_CURRENT_LIST_DIR}/OtlpDoors_bench.cpp)
target_link_libraries(otlp_doors_bench PRIVATE otlp_intake otlp_grpc otlp_proto PkgConfig::GRPCPP
                      ZLIB::ZLIB)
target_include_directories(otlp_doors_bench PRIVATE ${PYLO_INCLUDE_ROOT})
pylo_warnings(otlp_doors_bench)
