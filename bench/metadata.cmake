# Metamodel package get over the service's own statistics API metadata file,
# against the same get over a one-structure file, introspection's operation
# get and a bare call; the start-up driver (startup_time.py) is run by hand.
add_executable(metamodel_bench ${CMAKE_CURRENT_LIST_DIR}/Metamodel_bench.cpp)
target_link_libraries(metamodel_bench PRIVATE sorn_metadata sorn_metadata_services)
add_dependencies(metamodel_bench pylo_metadata_files)
target_compile_definitions(metamodel_bench PRIVATE
  PYLO_METADATA_BUILD_DIR="${PYLO_METADATA_BUILD_DIR}"
  PYLO_METADATA_FIXTURES="${PROJECT_SOURCE_DIR}/tests/sorn/metadata/store/fixtures")
pylo_warnings(metamodel_bench)
