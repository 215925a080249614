# Span-capture files, the compressing file store and rotating log files.
target_sources(collector PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ScapErrorCategory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ScapCFile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ScapFileSink.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ScapFileSource.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CompressFile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ListDirectory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FileStore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SpanFileStoreService.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SpanFileSinkService.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LogCollector.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FileLog.cpp
)
if(PYLO_TESTS)
  pylo_add_test(collector_capture_test
    SOURCES ${PROJECT_SOURCE_DIR}/tests/collector/ScapFile_test.cpp
            ${PROJECT_SOURCE_DIR}/tests/collector/FileStore_test.cpp
            ${PROJECT_SOURCE_DIR}/tests/collector/SpanFileStoreService_test.cpp
            ${PROJECT_SOURCE_DIR}/tests/collector/SpanFileSinkService_test.cpp
            ${PROJECT_SOURCE_DIR}/tests/collector/FileLog_test.cpp
    LIBS collector)
  pylo_add_e2e_test(capture_e2e_test
    SOURCES ${PROJECT_SOURCE_DIR}/tests/e2e/Capture_e2e_test.cpp
    LIBS collector OpenSSL::Crypto)
endif()
