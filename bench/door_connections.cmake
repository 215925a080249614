# What idle connections and a fleet of connected exporters cost the OTLP
# doors' exporters; see the header of DoorConnections_bench.cpp.
add_executable(door_connections_bench ${CMAKE_CURRENT_LIST_DIR}/DoorConnections_bench.cpp)
target_link_libraries(door_connections_bench PRIVATE otlp_intake otlp_grpc otlp_proto
                      collector_decode PkgConfig::GRPCPP)
target_include_directories(door_connections_bench PRIVATE ${PYLO_INCLUDE_ROOT})
pylo_warnings(door_connections_bench)
