# Base64, CRC-32, MD5 and the ISO 8601 date-time.
target_sources(sorn_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Base64.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Crc32.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MD5.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DateTime.cpp
)

if(PYLO_TESTS)
  pylo_add_test(sorn_codecs_test
    SOURCES ${PROJECT_SOURCE_DIR}/tests/sorn/core/Base64_test.cpp
            ${PROJECT_SOURCE_DIR}/tests/sorn/core/Crc32_test.cpp
            ${PROJECT_SOURCE_DIR}/tests/sorn/core/MD5_test.cpp
            ${PROJECT_SOURCE_DIR}/tests/sorn/core/DateTime_test.cpp
    LIBS sorn_core)
endif()

pylo_add_fuzzer(base64_fuzz ${PROJECT_SOURCE_DIR}/fuzz/Base64Fuzz.cpp
  ${PROJECT_SOURCE_DIR}/fuzz/corpus/base64 sorn_core)
pylo_add_fuzzer(datetime_fuzz ${PROJECT_SOURCE_DIR}/fuzz/DateTimeFuzz.cpp
  ${PROJECT_SOURCE_DIR}/fuzz/corpus/datetime sorn_core)
