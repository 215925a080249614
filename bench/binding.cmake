# Binding adapters: value -> native -> value against building values directly.
add_executable(binding_bench ${CMAKE_CURRENT_LIST_DIR}/Binding_bench.cpp)
target_link_libraries(binding_bench PRIVATE sorn_binding)
pylo_warnings(binding_bench)
