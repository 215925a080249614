# Start-up to ready: the daemon against a bare listener (startup_bare), both
# started by bench/startup_bench.py, run by hand as root.
add_executable(startup_bare ${CMAKE_CURRENT_LIST_DIR}/StartupBare.cpp)
pylo_warnings(startup_bare)
