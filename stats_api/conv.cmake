# Native statistics structures (header-only) and StatsConv.
target_sources(stats_api PRIVATE ${CMAKE_CURRENT_LIST_DIR}/StatsConv.cpp)
if(PYLO_TESTS)
  pylo_add_test(stats_api_conv_test
    SOURCES ${PROJECT_SOURCE_DIR}/tests/stats_api/StatsConv_test.cpp
    LIBS stats_api collector)
endif()
