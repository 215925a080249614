# Capture writer records per second and the store's compression rate against gzip -9.
add_executable(capture_bench ${CMAKE_CURRENT_LIST_DIR}/Capture_bench.cpp)
target_link_libraries(capture_bench PRIVATE collector benchmark::benchmark)
pylo_warnings(capture_bench)
