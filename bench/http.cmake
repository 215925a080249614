# API server transport against a bare picohttpparser responder.
add_executable(http_bench ${CMAKE_CURRENT_LIST_DIR}/Http_bench.cpp)
target_link_libraries(http_bench PRIVATE sorn_http sorn_metadata PkgConfig::H2O_EVLOOP)
pylo_warnings(http_bench)
