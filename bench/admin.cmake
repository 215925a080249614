# Admin listener: a scrape at 65,536 pairs (short names, and the worst case
# of 256-byte names a service each: bytes, time, CPU), and the intake's CPU
# per datagram with a scrape every second against none, with what was lost
# (through the end-to-end harness, so it needs the test targets).
# Run: tests/e2e/netns-run.sh <build>/bench/admin_scrape
if(TARGET pylo_e2e)
  add_executable(admin_scrape ${CMAKE_CURRENT_LIST_DIR}/AdminScrape.cpp)
  target_link_libraries(admin_scrape PRIVATE pylo_e2e admin farwind jaeger_thrift)
  target_include_directories(admin_scrape PRIVATE ${PYLO_INCLUDE_ROOT})
  add_dependencies(admin_scrape pylo)
  target_compile_definitions(admin_scrape PRIVATE PYLO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  pylo_warnings(admin_scrape)
endif()
