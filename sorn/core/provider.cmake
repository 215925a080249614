# Provider core: identifiers, execution context and activation, method results,
# the provider chain (local provider, authentication filter), the interface
# container and the method checks.
target_sources(sorn_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/InterfaceIdentifier.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MethodIdentifier.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MethodResult.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Enqueuer.cpp
)
# The enqueuer posts onto a collector Service loop.
target_link_libraries(sorn_core PUBLIC collector)
