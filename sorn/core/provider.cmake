# Provider core: identifiers, execution context and activation, method results,
# the provider chain (local provider, authentication filter), the interface
# container and the method checks.
target_sources(sorn_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/InterfaceIdentifier.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MethodIdentifier.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MethodResult.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Enqueuer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RequestId.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LockFreeAsyncApiInterface.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AsyncApiInterfaceConcurrentContainer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AsyncLocalProvider.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AsyncAuthnFilter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MethodChecks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/OperationInput.cpp
)
# The enqueuer posts onto a collector Service loop.
target_link_libraries(sorn_core PUBLIC collector)

if(PYLO_TESTS)
  pylo_add_test(sorn_provider_test
    SOURCES ${PROJECT_SOURCE_DIR}/tests/sorn/core/AsyncLocalProvider_test.cpp
            ${PROJECT_SOURCE_DIR}/tests/sorn/core/AsyncApiInterfaceContainer_test.cpp
            ${PROJECT_SOURCE_DIR}/tests/sorn/core/MethodChecks_test.cpp
    # The chain runs through the real method entries of the bindings.
    LIBS sorn_binding)
endif()
