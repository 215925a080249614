# Unit tests of the SAML library, the signed fixtures they verify (made at
# build time with openssl and xmlsec1, so certificates are always fresh; the
# tests also have xmlsec1 verify what the library signs) and
# the replay of the parser/canonicaliser fuzz corpus.
if(PYLO_TESTS OR PYLO_BENCH)
  set(SAML_FIXTURE_DIR ${CMAKE_BINARY_DIR}/saml-fixtures)
  add_custom_command(
    OUTPUT ${SAML_FIXTURE_DIR}/stamp
    COMMAND ${PROJECT_SOURCE_DIR}/tests/saml/make-fixtures.sh ${SAML_FIXTURE_DIR}
    DEPENDS ${PROJECT_SOURCE_DIR}/tests/saml/make-fixtures.sh
    COMMENT "Signing SAML test assertions with xmlsec1")
  add_custom_target(saml_fixtures DEPENDS ${SAML_FIXTURE_DIR}/stamp)
endif()

if(PYLO_TESTS)
  set(_saml_tests ${PROJECT_SOURCE_DIR}/tests/saml)
  pylo_add_test(saml_test
    SOURCES ${_saml_tests}/Base_test.cpp
            ${_saml_tests}/Dom_test.cpp
            ${_saml_tests}/XmlParser_test.cpp
            ${_saml_tests}/Canonicalizer_test.cpp
            ${_saml_tests}/Signature_test.cpp
            ${_saml_tests}/SamlToken_test.cpp
    LIBS saml OpenSSL::Crypto)
  # xmlsec1 is the independent judge of the signatures the library makes.
  find_program(SAML_XMLSEC1 xmlsec1 REQUIRED)
  target_compile_definitions(saml_test PRIVATE SAML_FIXTURE_DIR="${SAML_FIXTURE_DIR}"
                                               SAML_XMLSEC1="${SAML_XMLSEC1}")
  add_dependencies(saml_test saml_fixtures)
endif()

pylo_add_fuzzer(saml_xml_fuzz ${PROJECT_SOURCE_DIR}/fuzz/SamlXmlFuzz.cpp
  ${PROJECT_SOURCE_DIR}/fuzz/corpus/saml_xml saml)
pylo_add_fuzzer(saml_token_fuzz ${PROJECT_SOURCE_DIR}/fuzz/SamlTokenFuzz.cpp
  ${PROJECT_SOURCE_DIR}/fuzz/corpus/saml_token saml)
