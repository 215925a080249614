# CPU per span of the forwarder's translation of each record format into
# OTLP request bytes, against the protobuf library serializing the same
# spans, and the request's gzip at a few levels; see the header of ForwardTranslate_bench.cpp.
add_executable(forward_translate_bench ${CMAKE_CURRENT_LIST_DIR}/ForwardTranslate_bench.cpp)
target_link_libraries(forward_translate_bench PRIVATE pylo_forward collector_decode otlp_proto
                      PkgConfig::LIBDEFLATE)
target_include_directories(forward_translate_bench PRIVATE ${PYLO_INCLUDE_ROOT})
pylo_warnings(forward_translate_bench)

# The forwarder whole (its reading, working and sending threads) against the
# protobuf library's serialization plus igzip level 1 of the same spans; see
# the header of ForwardThroughput_bench.cpp.
add_executable(forward_throughput_bench ${CMAKE_CURRENT_LIST_DIR}/ForwardThroughput_bench.cpp)
target_link_libraries(forward_throughput_bench PRIVATE pylo_forward collector_decode otlp_proto)
target_include_directories(forward_throughput_bench PRIVATE ${PYLO_INCLUDE_ROOT})
pylo_warnings(forward_throughput_bench)
