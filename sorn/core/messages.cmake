# Message records, the built-in catalog, error categories and the template formatter.
target_sources(sorn_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Format.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ErrorCategories.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MessageCatalog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/BaseMessage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SystemError.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MessageValue.cpp
)

if(PYLO_TESTS)
  pylo_add_test(sorn_messages_test
    SOURCES ${PROJECT_SOURCE_DIR}/tests/sorn/core/Format_test.cpp
            ${PROJECT_SOURCE_DIR}/tests/sorn/core/BaseMessage_test.cpp
            ${PROJECT_SOURCE_DIR}/tests/sorn/core/ErrorCategories_test.cpp
            ${PROJECT_SOURCE_DIR}/tests/sorn/core/SystemError_test.cpp
            ${PROJECT_SOURCE_DIR}/tests/sorn/core/MessageValue_test.cpp
    LIBS sorn_core)
endif()

pylo_add_fuzzer(template_fuzz ${PROJECT_SOURCE_DIR}/fuzz/TemplateFuzz.cpp
  ${PROJECT_SOURCE_DIR}/fuzz/corpus/template sorn_core)
