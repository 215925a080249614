# Value-to-native conversion, validation, the definition digest and the
# introspection form of definitions.
target_sources(sorn_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/DataValueHelper.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Validation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RawDefinitionAdapter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DefinitionDigest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/NativeToValueAdapter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ValueToNativeAdapter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/NativeToDefinitionAdapter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DefinitionToValue.cpp
)

if(PYLO_TESTS)
  pylo_add_test(sorn_validation_test
    SOURCES ${PROJECT_SOURCE_DIR}/tests/sorn/core/DataValueHelper_test.cpp
            ${PROJECT_SOURCE_DIR}/tests/sorn/core/Validation_test.cpp
            ${PROJECT_SOURCE_DIR}/tests/sorn/core/DefinitionDigest_test.cpp
            ${PROJECT_SOURCE_DIR}/tests/sorn/core/DefinitionToValue_test.cpp
    LIBS sorn_core)
endif()
