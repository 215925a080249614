# Localisation: locale lists, the localizer and typed, localizable messages.
target_sources(sorn_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/LanguagePreference.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LocaleSpec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Localizer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LocalizableMessage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MessageLocalization.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LocalizableMessageValue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/NativeError.cpp
)
if(PYLO_TESTS)
  pylo_add_test(sorn_l10n_test
    SOURCES ${PROJECT_SOURCE_DIR}/tests/sorn/core/LanguagePreference_test.cpp
            ${PROJECT_SOURCE_DIR}/tests/sorn/core/MessageLocalization_test.cpp
            ${PROJECT_SOURCE_DIR}/tests/sorn/core/LocalizableMessageValue_test.cpp
    LIBS sorn_core)
endif()

pylo_add_fuzzer(accept_language_fuzz ${PROJECT_SOURCE_DIR}/fuzz/AcceptLanguageFuzz.cpp
  ${PROJECT_SOURCE_DIR}/fuzz/corpus/accept_language sorn_core)
