#pragma once

// JSON-RPC calls to the real service without a token, for the end-to-end
// tests of the interfaces that need none (introspection, metadata): pylo
// started and stopped around a test, calls sent on one keep-alive connection,
// and every answer read by the independent reader of tests/sorn/http/
// HttpResponses.py (http.client and Python's json) before it is looked at.
// The test target needs PYLO_SOURCE_DIR.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/Harness.h"
#include "tests/sorn/http/HttpTestSupport.h"

namespace PyloE2e {

// Starts pylo with the base configuration (debug lines on) and returns once
// the API listens.
inline void StartPylo(Harness& pylo) {
  nlohmann::json config = pylo.BaseConfig();
  config["fileLog"]["level"] = "debug";
  pylo.Start(config);
  ASSERT_TRUE(pylo.WaitForLine(kRunning));
  ASSERT_TRUE(pylo.WaitForLine("Listening on: [::]:" + std::to_string(kApiPort)));
}

inline void StopPylo(Harness& pylo) {
  pylo.Signal(SIGTERM);
  EXPECT_EQ(pylo.WaitExit(), 0);
}

// The calls (HttpTest::Call texts) on one keep-alive connection, answered in
// order; each answer's body as Python's json read it (null when it could not).
inline std::vector<nlohmann::json> Rpc(const std::vector<std::string>& calls) {
  using namespace HttpTest;
  std::string bytes;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    bytes += Post(calls[i], i + 1 == calls.size() ? "Connection: close\r\n" : "");
  }
  const int fd = Connect(kApiPort);
  if (fd < 0) {
    ADD_FAILURE() << "no connection to " << kApiPort;
    return std::vector<nlohmann::json>(calls.size());
  }
  SendAll(fd, bytes);
  const Received received = ReadToClose(fd);
  ::close(fd);
  const nlohmann::json responses = Responses(received.bytes);
  std::vector<nlohmann::json> bodies;
  for (const auto& response : responses) {
    EXPECT_EQ(response["status"], 200);
    EXPECT_TRUE(response["json"]) << response.dump();
    bodies.push_back(response["json"] ? nlohmann::json::parse(response["body"].get<std::string>())
                                      : nlohmann::json());
  }
  EXPECT_EQ(bodies.size(), calls.size()) << received.bytes;
  bodies.resize(calls.size());
  return bodies;
}

// The output of a successful answer (null, and a failure, otherwise).
inline nlohmann::json Output(const nlohmann::json& body) {
  EXPECT_TRUE(body.contains("result") && body["result"].contains("output")) << body.dump();
  return body.contains("result") ? body["result"].value("output", nlohmann::json())
                                 : nlohmann::json();
}

}  // namespace PyloE2e
