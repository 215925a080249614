# Sampling streams: stream-thread CPU and batch-to-frame latency at 10,000
# spans/s over UDP into an in-process pipeline with 10 streams read over
# HTTP, and the statistics intake rate with the streams fed against not.
add_executable(stream_bench ${CMAKE_CURRENT_LIST_DIR}/Stream_bench.cpp)
target_link_libraries(stream_bench PRIVATE api sorn_http collector_decode jaeger_thrift
  nlohmann_json::nlohmann_json)
target_include_directories(stream_bench PRIVATE ${PYLO_INCLUDE_ROOT})
target_compile_definitions(stream_bench PRIVATE PYLO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
pylo_warnings(stream_bench)
