# Data values, data definitions, the work deque and standard error values.
target_sources(sorn_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/TypeCode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DataValue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ValueText.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DataDefinition.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DefinitionText.cpp
  ${CMAKE_CURRENT_LIST_DIR}/StdError.cpp
)

if(PYLO_TESTS)
  pylo_add_test(sorn_data_test
    SOURCES ${PROJECT_SOURCE_DIR}/tests/sorn/core/DataValue_test.cpp
            ${PROJECT_SOURCE_DIR}/tests/sorn/core/DataDefinition_test.cpp
            ${PROJECT_SOURCE_DIR}/tests/sorn/core/Deque_test.cpp
    LIBS sorn_core)
endif()
