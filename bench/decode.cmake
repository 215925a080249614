# Decoding and counting per datagram against their floor programs (a minimal
# compact-protocol walker, a flat hash map), interleaved; see the header of
# Decode_bench.cpp.
find_package(absl REQUIRED)
add_executable(decode_bench ${CMAKE_CURRENT_LIST_DIR}/Decode_bench.cpp)
target_link_libraries(decode_bench PRIVATE collector_decode stats_engine stats_api api_stats
  absl::flat_hash_map)
target_include_directories(decode_bench PRIVATE ${PYLO_INCLUDE_ROOT})
pylo_warnings(decode_bench)
