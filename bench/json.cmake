# JSON-RPC codec: request reader and response writers against RapidJSON, by
# CPU time, interleaved and repeated (ratios with min/median/max).
add_executable(jsonrpc_bench ${CMAKE_CURRENT_LIST_DIR}/JsonRpc_bench.cpp)
target_link_libraries(jsonrpc_bench PRIVATE sorn_core)
pylo_warnings(jsonrpc_bench)
