// Request bodies on the real service that are not one UTF-8 JSON text, and
// the reading cost of a wide structure, with tokens and the stand-in proxy
// of tests/e2e/TokenE2e.h: an administrator's refused body stores nothing,
// and an anonymous wide body costs the API thread time in proportion to its
// members.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/Harness.h"
#include "tests/e2e/TokenE2e.h"
#include "tests/stats_api/StreamClient.h"

namespace {

using namespace StreamTest;
using PyloE2e::kApiPort;
using PyloE2e::kUnauthenticated;

class JsonRpcE2e : public PyloE2e::TokenE2e {};

// One call of the given body text on its own connection, its response read
// by tests/sorn/http/HttpResponses.py (fixed length or chunked).
Answer SendBody(const std::string& body, std::string* sornError = nullptr) {
  const int fd = Connect(kApiPort);
  if (fd < 0) return Answer{"no connection", "", nullptr, nullptr};
  HttpTest::SendAll(fd, HttpTest::Post(body, "Connection: close\r\n"));
  const HttpTest::Received r = HttpTest::ReadToClose(fd);
  ::close(fd);
  const json responses = HttpTest::Responses(r.bytes);
  if (responses.size() != 1) return Answer{"no response", "", nullptr, r.bytes};
  if (sornError) *sornError = HttpTest::HeaderOf(responses[0], "sorn-error");
  return ParseAnswer(responses[0]["body"].get<std::string>());
}

// A query create whose view is the given bytes, as a request text.
std::string CreateWithView(const std::string& view, const json& security) {
  json input = QueryCreate({{kInvocations}});
  auto& spec =
      input["STRUCTURE"]["operation-input"]["spec"]["STRUCTURE"][kQueries + ".create_spec"];
  spec["view"] = Opt("@VIEW@");
  std::string text = Request(kQueries, "create", input, security).dump();
  text.replace(text.find("@VIEW@"), 6, view);
  return text;
}

const std::string kParseError = R"(jsonrpc:{"code":-32700,"message":"Parse error."})";

TEST_F(JsonRpcE2e, BodiesThatAreNotOneUtf8JsonTextAreRefusedAndStoreNothing) {
  const std::string good = CreateWithView("v", Admin());
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"view of bytes ff fe c0 af", CreateWithView("\xff\xfe\xc0\xaf", Admin())},
      {"view of an encoded surrogate", CreateWithView("\xed\xa0\x80", Admin())},
      {"view of an overlong slash", CreateWithView("\xc0\xaf", Admin())},
      {"zero byte and garbage after the request", good + std::string("\0garbage", 8)},
      {"text after the request", good + " x"},
      {"two requests", good + good},
  };
  for (const auto& c : cases) {
    std::string header;
    const Answer a = SendBody(c.body, &header);
    EXPECT_EQ(a.error, kParseError) << c.name << ": " << a.raw.dump();
    EXPECT_EQ(header, "invalid_request") << c.name;
  }
  const Answer none = Send(kApiPort, Request(kQueries, "list", Input(), Admin()));
  ASSERT_EQ(none.error, "") << none.raw.dump();
  EXPECT_EQ(none.output, json::array()) << none.raw.dump();

  // UTF-8 texts, and white space after the request, are read as ever; the
  // view comes back as it was sent.
  const std::string view = "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9d\x84\x9e";
  const Answer created = SendBody(CreateWithView(view, Admin()) + " \r\n");
  ASSERT_EQ(created.error, "") << created.raw.dump();
  const std::string query = created.output.value("query", "");
  const Answer got = Send(kApiPort, Request(kQueries, "get", ById(query), Admin()));
  ASSERT_EQ(got.error, "") << got.raw.dump();
  EXPECT_EQ(got.output.value("view", ""), view);
}

// CPU time the daemon's API thread has used, in clock ticks.
long long ApiThreadNanoseconds(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "pylo-api") continue;
    // schedstat's first field: the time run on a processor, in ns. The
    // stat file's ticks are sampled, too coarse for a call of a few ms.
    std::ifstream stat(task.path() / "schedstat");
    long long ran = -1;
    stat >> ran;
    return ran;
  }
  return -1;
}

// An anonymous call whose input structure has `members` fields in
// descending order, each sorting before all that came before it.
std::string WideBody(int members) {
  std::string fields;
  fields.reserve(static_cast<std::size_t>(members) * 12);
  char name[16];
  for (int i = 0; i < members; ++i) {
    std::snprintf(name, sizeof name, "m%06d", members - i);
    fields += std::string(i == 0 ? "" : ",") + "\"" + name + "\":0";
  }
  return HttpTest::Call(kQueries, "create", fields);
}

// Reading a structure costs time in proportion to its members (a field
// placed in order one at a time would move the ones after it: quadratic).
TEST_F(JsonRpcE2e, AWideStructureCostsTimeInProportionToItsMembers) {
  const std::string small = WideBody(100'000);
  const std::string large = WideBody(200'000);
  ASSERT_LT(large.size(), 2'500'000u);
  // The least of a few interleaved rounds, so a busy machine only lengthens.
  std::optional<long long> smallNs, largeNs;
  for (int round = 0; round < 5; ++round) {
    for (const bool isLarge : {round % 2 == 0, round % 2 != 0}) {
      const long long before = ApiThreadNanoseconds(pylo_.Pid());
      ASSERT_GE(before, 0);
      const Answer a = SendBody(isLarge ? large : small);
      ASSERT_EQ(a.error, kUnauthenticated) << a.raw.dump().substr(0, 500);
      const long long used = ApiThreadNanoseconds(pylo_.Pid()) - before;
      auto& best = isLarge ? largeNs : smallNs;
      best = std::min(best.value_or(used), used);
    }
  }
  RecordProperty("us_100k", static_cast<int>(*smallNs / 1000));
  RecordProperty("us_200k", static_cast<int>(*largeNs / 1000));
  std::printf("API thread CPU: 100k members %.4f s, 200k members %.4f s\n", *smallNs / 1e9,
              *largeNs / 1e9);
  // Twice the members cost about twice the time; 3x leaves room for noise.
  EXPECT_LT(*largeNs, 3 * *smallNs);
}

}  // namespace
