# The stream service over HTTP in process: the real services, bindings and
# server on a loopback port (tests/stats_api/StreamHttp_test.cpp).
pylo_add_test(stats_api_stream_http_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/StreamHttp_test.cpp
  LIBS api_stats sorn_http collector_decode nlohmann_json::nlohmann_json)
target_compile_definitions(stats_api_stream_http_test PRIVATE PYLO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
