# Metrics export: span lines written per second, and the statistics intake
# rate with an export fed every batch against none.
add_executable(farwind_bench ${CMAKE_CURRENT_LIST_DIR}/Farwind_bench.cpp)
target_link_libraries(farwind_bench PRIVATE farwind)
pylo_warnings(farwind_bench)
