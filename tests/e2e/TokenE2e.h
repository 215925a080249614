#pragma once

// Base of the end-to-end tests that call the API with SAML tokens: tokens
// signed by xmlsec1 (tests/auth/make-token-fixture.sh, once per suite), a
// Python stand-in for the reverse proxy that serves the token signer's
// certificate on "/edgerelay/httpPort", up before pylo so that its first
// certificate fetch succeeds, and pylo running until the certificate is
// cached and the API listens. The test target needs PYLO_JWKS_SERVER and
// PYLO_TOKEN_FIXTURE (see this folder's CMakeLists.txt).

#include <signal.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/auth/JwksServer.h"
#include "tests/auth/TokenFixture.h"
#include "tests/e2e/Harness.h"

namespace PyloE2e {

// The stand-in proxy's port, which pylo is configured to fetch from.
inline constexpr std::uint16_t kProxyPort = 18080;
// What a call without a valid token is refused with.
inline const std::string kUnauthenticated = "com.morvex.sorn.std.errors.unauthenticated";

// For tests of the service's resident memory: the sanitizer build's
// allocator otherwise keeps freed memory in a quarantine and hands pages back
// lazily, and resident memory would show the allocator, not what the
// service holds.
inline const std::vector<std::string> kResidentMemoryEnv{
    "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:quarantine_size_mb=0:"
    "allocator_release_to_os_interval_ms=50"};

class TokenE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fixture_ = std::make_unique<TokenFixture>(); }
  static void TearDownTestSuite() { fixture_.reset(); }

  void SetUp() override { Start(Config()); }
  void TearDown() override {
    pylo_.Signal(SIGTERM);
    EXPECT_EQ(pylo_.WaitExit(), 0);
  }

  // The harness's configuration with the proxy's port and statistics logged
  // every second.
  nlohmann::json Config() const {
    nlohmann::json config = pylo_.BaseConfig();
    config["edgerelay"]["httpPort"] = std::to_string(kProxyPort);
    config["logStats"]["intervalInSeconds"] = 1;
    return config;
  }

  // The proxy, then pylo with config (and env); returns once the API listens.
  void Start(const nlohmann::json& config, const std::vector<std::string>& env = {}) {
    proxy_ = std::make_unique<JwksServer>(
        true, std::vector<std::string>{"--cert", fixture_->Path("idp.pem"), "--port",
                                       std::to_string(kProxyPort)});
    pylo_.Start(config, env);
    ASSERT_TRUE(pylo_.WaitForLine(kRunning));
    ASSERT_TRUE(pylo_.WaitForLine("Cached 1 certificates"));
    ASSERT_TRUE(pylo_.WaitForLine("Listening on: [::]:" + std::to_string(kApiPort)));
  }

  // The security context of a bearer-token call.
  static nlohmann::json Bearer(const std::string& token) {
    return {{"schemeId", "com.morvex.sorn.std.security.saml_bearer_token"}, {"samlToken", token}};
  }
  // That of an administrator's bearer-token call.
  static nlohmann::json Admin() { return Bearer(fixture_->Token("admin-bearer")); }

  static inline std::unique_ptr<TokenFixture> fixture_;
  std::unique_ptr<JwksServer> proxy_;
  Harness pylo_;
};

}  // namespace PyloE2e
