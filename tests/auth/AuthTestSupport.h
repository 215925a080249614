#pragma once

// What the token-authentication tests share: a suite with real credentials
// and a reverse proxy serving their signing certificate, a provider that
// records what reached the end of the chain, and request-entry values.

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "collector/runtime/Service.h"
#include "sorn/core/call/AsyncApiProvider.h"
#include "sorn/core/common/ExecutionContext.h"
#include "tests/auth/JwksServer.h"
#include "tests/auth/TokenFixture.h"

namespace AuthTest {

// One fixture (~1 s to make) and one proxy for every test of a suite.
class TokenSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitProcessObjects();
    fixture_ = new TokenFixture();
    proxy_ = new JwksServer(true, {"--cert", fixture_->Path("idp.pem")});
  }
  static void TearDownTestSuite() {
    delete proxy_;
    delete fixture_;
    proxy_ = nullptr;
    fixture_ = nullptr;
  }
  static inline TokenFixture* fixture_ = nullptr;
  static inline JwksServer* proxy_ = nullptr;
};

// The end of the chain: records the activation of every call that reached it.
class RecordingProvider : public Sorn::Core::AsyncApiProvider {
 public:
  std::string GetName() const override { return "Recording"; }
  void Invoke(Sorn::Core::MethodIdentifierPtr, std::shared_ptr<const Sorn::Data::DataValue>,
              Sorn::Core::AsyncActivationPtr activation, Sorn::Core::ResultCallback) override {
    calls.push_back(std::move(activation));
  }
  std::vector<Sorn::Core::AsyncActivationPtr> calls;
};

inline Sorn::Core::SecurityContextValue Text(const std::string& text) {
  Sorn::Core::SecurityContextValue value;
  value = text;
  return value;
}

inline Sorn::Core::SecurityContextValue Map(std::map<std::string, std::string> map) {
  Sorn::Core::SecurityContextValue value;
  value.map = std::move(map);
  value.kind = Sorn::Core::SecurityContextValue::kMap;
  return value;
}

// A UTC timestamp as request entries carry it, e.g. "2026-12-14T10:00:00Z"
// (with ".000" before the zone when millis is set).
inline std::string Stamp(int64_t seconds, bool millis = false) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, millis ? "%Y-%m-%dT%H:%M:%S.000Z" : "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

}  // namespace AuthTest
