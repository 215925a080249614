# Statistics engine: ProcessBatch per span, ExecuteQuery over 1,000 pairs.
add_executable(stats_bench ${CMAKE_CURRENT_LIST_DIR}/StatsService_bench.cpp)
target_link_libraries(stats_bench PRIVATE stats_engine benchmark::benchmark)
pylo_warnings(stats_bench)

# Resident memory of the statistics store at its pair bound (worst-case names).
add_executable(stats_memory ${CMAKE_CURRENT_LIST_DIR}/StatsMemory.cpp)
target_link_libraries(stats_memory PRIVATE stats_engine)
pylo_warnings(stats_memory)
