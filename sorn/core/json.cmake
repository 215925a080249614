# JSON-RPC codec: value encodings, response and request writers, request reader.
target_sources(sorn_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/JsonNames.cpp
  ${CMAKE_CURRENT_LIST_DIR}/JsonMessages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/JsonRpcError.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ValueToJsonAdapter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/JsonApiResponseSerializer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/JsonApiRequestSerializer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/JsonRequestHandler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/JsonApiRequestDeserializer.cpp
)

if(PYLO_TESTS)
  pylo_add_test(sorn_json_test
    SOURCES ${PROJECT_SOURCE_DIR}/tests/sorn/core/ValueToJsonAdapter_test.cpp
            ${PROJECT_SOURCE_DIR}/tests/sorn/core/JsonApiResponseSerializer_test.cpp
            ${PROJECT_SOURCE_DIR}/tests/sorn/core/JsonApiRequestSerializer_test.cpp
            ${PROJECT_SOURCE_DIR}/tests/sorn/core/JsonApiRequestDeserializer_test.cpp
            ${PROJECT_SOURCE_DIR}/tests/sorn/core/JsonOutputValidity_test.cpp
    LIBS sorn_core)
  target_compile_definitions(sorn_json_test PRIVATE PYLO_PYTHON3="python3")
endif()

pylo_add_fuzzer(jsonrpc_fuzz ${PROJECT_SOURCE_DIR}/fuzz/JsonRpcFuzz.cpp
  ${PROJECT_SOURCE_DIR}/fuzz/corpus/jsonrpc sorn_core)

# RapidJSON 1.1.0 adds to its still-null stack pointer before the first
# allocation (internal/stack.h, Reserve; fixed upstream after that release).
# The arithmetic is harmless, but clang's pointer-overflow check stops on it
# in every reader and writer, so that one check is left out for these files.
if((PYLO_SANITIZE OR PYLO_FUZZ) AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set_source_files_properties(
    ${CMAKE_CURRENT_LIST_DIR}/ValueToJsonAdapter.cpp
    ${CMAKE_CURRENT_LIST_DIR}/JsonApiResponseSerializer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/JsonApiRequestSerializer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/JsonApiRequestDeserializer.cpp
    ${PROJECT_SOURCE_DIR}/fuzz/JsonRpcFuzz.cpp
    PROPERTIES COMPILE_OPTIONS -fno-sanitize=pointer-overflow)
endif()
