# Statistics API: queries.execute to JSON against GetStats plus a direct
# RapidJSON writer; counters.list calls per second.
add_executable(stats_api_bench ${CMAKE_CURRENT_LIST_DIR}/StatsApi_bench.cpp)
target_link_libraries(stats_api_bench PRIVATE api_stats)
pylo_warnings(stats_api_bench)
