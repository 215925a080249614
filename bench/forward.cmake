# CPU per span of the forwarder's translation of each record format into
# OTLP request bytes, against the protobuf library serializing the same
# spans, and the request's gzip at a few levels; see the header of ForwardTranslate_bench.cpp.
add_executable(forward_translate_bench ${CMAKE_CURRENT_LIST_DIR}/ForwardTranslate_bench.cpp)
target_link_libraries(forward_translate_bench PRIVATE pylo_forward collector_decode otlp_proto
                      PkgConfig::LIBDEFLATE)
target_include_directories(forward_translate_bench PRIVATE ${PYLO_INCLUDE_ROOT})
pylo_warnings(forward_translate_bench)
