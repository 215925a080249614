# Statistics engine: counters per (service, operation), the pair registry and
# the statistics queries.
target_sources(collector PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ResourceIdRegistry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/StatsService.cpp
)
target_link_libraries(collector PUBLIC stats_api)
if(PYLO_TESTS)
  pylo_add_test(collector_stats_test
    SOURCES ${PROJECT_SOURCE_DIR}/tests/collector/ResourceIdRegistry_test.cpp
            ${PROJECT_SOURCE_DIR}/tests/collector/StatsService_test.cpp
            ${PROJECT_SOURCE_DIR}/tests/collector/StatsQuery_test.cpp
            ${PROJECT_SOURCE_DIR}/tests/collector/StatsIntake_test.cpp
    LIBS collector)
endif()
