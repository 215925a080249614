# Capture stages against their floors: the writer against a buffered write(),
# the store's compression against zlib level 9 and whole-file libdeflate.
add_executable(capture_bench ${CMAKE_CURRENT_LIST_DIR}/Capture_bench.cpp)
target_link_libraries(capture_bench PRIVATE collector_intake collector_capture pylo_forward jaeger_thrift ZLIB::ZLIB PkgConfig::LIBDEFLATE)
target_include_directories(capture_bench PRIVATE ${PYLO_INCLUDE_ROOT})
pylo_warnings(capture_bench)

# An OTLP body's answer waiting for the capture file, under each sync
# policy, against an answer that does not wait; see the header of
# CaptureSync_bench.cpp.
add_executable(capture_sync_bench ${CMAKE_CURRENT_LIST_DIR}/CaptureSync_bench.cpp)
target_link_libraries(capture_sync_bench PRIVATE otlp_intake otlp_proto jaeger_thrift)
target_include_directories(capture_sync_bench PRIVATE ${PYLO_INCLUDE_ROOT})
pylo_warnings(capture_sync_bench)
