# CPU per span of decoding OTLP protobuf, OTLP JSON and compact Thrift, on
# the same spans, interleaved; see the header of OtlpDecode_bench.cpp.
add_executable(otlp_decode_bench ${CMAKE_CURRENT_LIST_DIR}/OtlpDecode_bench.cpp)
target_link_libraries(otlp_decode_bench PRIVATE collector_decode otlp_proto)
target_include_directories(otlp_decode_bench PRIVATE ${PYLO_INCLUDE_ROOT})
pylo_warnings(otlp_decode_bench)
