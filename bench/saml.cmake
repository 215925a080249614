# SAML token verification against a bare RSA-2048 verify of the same digest.
add_executable(saml_bench ${CMAKE_CURRENT_LIST_DIR}/SamlVerify_bench.cpp)
target_link_libraries(saml_bench PRIVATE saml OpenSSL::Crypto)
target_compile_definitions(saml_bench PRIVATE SAML_FIXTURE_DIR="${CMAKE_BINARY_DIR}/saml-fixtures")
add_dependencies(saml_bench saml_fixtures)
pylo_warnings(saml_bench)

# Tokens validated per second and the split between parse, canonicalisation
# and verification.
add_executable(saml_token_bench ${CMAKE_CURRENT_LIST_DIR}/SamlToken_bench.cpp)
target_link_libraries(saml_token_bench PRIVATE saml)
target_compile_definitions(saml_token_bench PRIVATE
  SAML_FIXTURE_DIR="${CMAKE_BINARY_DIR}/saml-fixtures")
add_dependencies(saml_token_bench saml_fixtures)
pylo_warnings(saml_token_bench)
