# Introspection calls through the local provider against the lightest bound call.
add_executable(introspection_bench ${CMAKE_CURRENT_LIST_DIR}/Introspection_bench.cpp)
target_link_libraries(introspection_bench PRIVATE sorn_metadata)
pylo_warnings(introspection_bench)
