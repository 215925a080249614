# UDP intake load driver: the daemon (capture on disk and on tmpfs) against
# bare recv()/recvmmsg() loops, interleaved and repeated; see the header of
# IntakeLoad.cpp. It starts pylo through the end-to-end harness, so it needs
# the test targets. Run: tests/e2e/netns-run.sh <build>/bench/intake_load
if(TARGET pylo_e2e)
  find_package(absl REQUIRED)
  add_executable(intake_load ${CMAKE_CURRENT_LIST_DIR}/IntakeLoad.cpp)
  target_link_libraries(intake_load PRIVATE pylo_e2e jaeger_thrift collector_decode ZLIB::ZLIB PkgConfig::LIBDEFLATE absl::flat_hash_map)
  target_include_directories(intake_load PRIVATE ${PYLO_INCLUDE_ROOT})
  add_dependencies(intake_load pylo)
  pylo_warnings(intake_load)
endif()
