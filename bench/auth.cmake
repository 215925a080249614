# Authenticated calls through the SAML links of the provider chain against
# calls without a token; needs python3, openssl and xmlsec1 when run.
add_executable(auth_chain_bench ${CMAKE_CURRENT_LIST_DIR}/AuthChain_bench.cpp)
target_link_libraries(auth_chain_bench PRIVATE api auth OpenSSL::Crypto)
target_compile_definitions(auth_chain_bench PRIVATE
  PYLO_JWKS_SERVER="${PROJECT_SOURCE_DIR}/tests/auth/jwks_server.py"
  PYLO_TOKEN_FIXTURE="${PROJECT_SOURCE_DIR}/tests/auth/make-token-fixture.sh")
pylo_warnings(auth_chain_bench)

# Heap of the signature replay store when full.
add_executable(replay_store_memory ${CMAKE_CURRENT_LIST_DIR}/ReplayStoreMemory.cpp)
target_link_libraries(replay_store_memory PRIVATE auth)
pylo_warnings(replay_store_memory)
