# UDP intake, buffer pool, Jaeger batch decoding and fan-out, span utilities.

# The Jaeger agent types and dispatch are generated from the project's own IDL
# at build time. They live in a library of their own so that the generated
# code is compiled without the project's -Werror, and their headers are
# included as system headers ("collector/thrift/jaeger_types.h").
set(PYLO_THRIFT_IDL_DIR ${CMAKE_CURRENT_SOURCE_DIR}/thrift)
set(PYLO_THRIFT_GEN_ROOT ${CMAKE_CURRENT_BINARY_DIR}/gen)
set(PYLO_THRIFT_GEN_DIR ${PYLO_THRIFT_GEN_ROOT}/collector/thrift)
set(PYLO_THRIFT_GEN_SOURCES
  ${PYLO_THRIFT_GEN_DIR}/jaeger_types.cpp
  ${PYLO_THRIFT_GEN_DIR}/zipkincore_types.cpp
  ${PYLO_THRIFT_GEN_DIR}/Agent.cpp)
set(PYLO_THRIFT_GEN_HEADERS
  ${PYLO_THRIFT_GEN_DIR}/jaeger_types.h
  ${PYLO_THRIFT_GEN_DIR}/zipkincore_types.h
  ${PYLO_THRIFT_GEN_DIR}/agent_types.h
  ${PYLO_THRIFT_GEN_DIR}/Agent.h)
add_custom_command(
  OUTPUT ${PYLO_THRIFT_GEN_SOURCES} ${PYLO_THRIFT_GEN_HEADERS}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PYLO_THRIFT_GEN_DIR}
  COMMAND ${THRIFT_COMPILER} --gen cpp:no_skeleton -r -out ${PYLO_THRIFT_GEN_DIR}
          ${PYLO_THRIFT_IDL_DIR}/agent.thrift
  DEPENDS ${PYLO_THRIFT_IDL_DIR}/agent.thrift ${PYLO_THRIFT_IDL_DIR}/jaeger.thrift
          ${PYLO_THRIFT_IDL_DIR}/zipkincore.thrift
  COMMENT "Generating the Jaeger agent Thrift code"
  VERBATIM)
add_library(jaeger_thrift STATIC ${PYLO_THRIFT_GEN_SOURCES} ${PYLO_THRIFT_GEN_HEADERS})
target_include_directories(jaeger_thrift SYSTEM PUBLIC ${PYLO_THRIFT_GEN_ROOT})
target_link_libraries(jaeger_thrift PUBLIC PkgConfig::THRIFT)
target_link_libraries(collector PUBLIC jaeger_thrift)

target_sources(collector PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/BufferPool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LineLimiter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LogStats.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SpanProcessorService.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SpanUtils.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UdpServer.cpp
)

if(PYLO_TESTS)
  pylo_add_test(collector_intake_test
    SOURCES ${PROJECT_SOURCE_DIR}/tests/collector/BufferPool_test.cpp
            ${PROJECT_SOURCE_DIR}/tests/collector/SpanProcessorService_test.cpp
            ${PROJECT_SOURCE_DIR}/tests/collector/SpanUtils_test.cpp
            ${PROJECT_SOURCE_DIR}/tests/collector/UdpServer_test.cpp
    LIBS collector)
endif()

pylo_add_fuzzer(datagram_fuzz ${PROJECT_SOURCE_DIR}/fuzz/DatagramFuzz.cpp
  ${PROJECT_SOURCE_DIR}/fuzz/corpus/datagram collector)

if(PYLO_TESTS)
  pylo_add_e2e_test(intake_e2e_test
    SOURCES ${PROJECT_SOURCE_DIR}/tests/e2e/Intake_e2e_test.cpp
    LIBS jaeger_thrift)
endif()
