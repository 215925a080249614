target_sources(collector PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Logger.cpp
  ${CMAKE_CURRENT_LIST_DIR}/JsonConfig.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Startup.cpp
)
if(PYLO_TESTS)
  pylo_add_test(collector_runtime_test
    SOURCES ${PROJECT_SOURCE_DIR}/tests/collector/Service_test.cpp
            ${PROJECT_SOURCE_DIR}/tests/collector/Logger_test.cpp
            ${PROJECT_SOURCE_DIR}/tests/collector/JsonConfig_test.cpp
    LIBS collector)
  pylo_add_e2e_test(startup_e2e_test
    SOURCES ${PROJECT_SOURCE_DIR}/tests/e2e/Startup_e2e_test.cpp
            ${PROJECT_SOURCE_DIR}/tests/e2e/Harness_test.cpp)
  target_compile_definitions(startup_e2e_test PRIVATE PYLO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
pylo_add_fuzzer(jsonconfig_fuzz ${PROJECT_SOURCE_DIR}/fuzz/JsonConfigFuzz.cpp
  ${PROJECT_SOURCE_DIR}/fuzz/corpus/jsonconfig collector)
