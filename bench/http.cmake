# API server transport against a bare picohttpparser responder.
add_executable(http_bench ${CMAKE_CURRENT_LIST_DIR}/Http_bench.cpp)
target_link_libraries(http_bench PRIVATE sorn_http sorn_metadata PkgConfig::H2O_EVLOOP)
pylo_warnings(http_bench)
# Small calls at 256 keep-alive connections: the daemon as shipped (run by
# hand in a namespace of its own) against the bare responder, p50/p99/max.
add_executable(api_tail ${CMAKE_CURRENT_LIST_DIR}/ApiTail.cpp)
target_link_libraries(api_tail PRIVATE sorn_http)
pylo_warnings(api_tail)
