// The execution context completed from request headers: operation checks,
// context entries, credentials, user agent and host.

#include <gtest/gtest.h>

#include <string>

#include "sorn/core/common/Base64.h"
#include "sorn/core/common/ErrorCategories.h"
#include "sorn/core/l10n/LocaleSpec.h"
#include "sorn/http/ContextFromHeaders.h"
#include "tests/sorn/http/HeadSupport.h"

namespace {

using namespace Sorn::Transport;
using Sorn::Core::ExecutionContext;

// Each test sends raw header lines through the head parser, lets HeadersToExecutionContext fill a
// context from the resulting range, and then reads back what landed there. kMethod stands for the
// method the body named, which the operation headers are held against. Apply returns the step's
// verdict together with the context, and App and Sec look up single entries in it. Parsing comes
// first because the step relies on its lower-cased, sorted names: that order decides which of two
// competing headers is written last.
const auto kMethod = Sorn::Core::MethodIdentifier(
    Sorn::Core::InterfaceIdentifier::Create("com.morvex.stats.provider.queries"), "get");

struct Outcome {
  bool accepted;
  ExecutionContext context;
};

// Runs the step on the headers of a parsed head, over a context that may
// already hold entries from the body.
Outcome Apply(const std::string& headers, ExecutionContext context = {},
              const std::vector<Http::RequestExtractor>& extractors = {}) {
  // The CRLF added at the end is the blank line that closes the head, so each line in headers must
  // bring its own CRLF.
  auto parsed = HttpTest::Parse("POST /api HTTP/1.1\r\n" + headers + "\r\n");
  // An ASSERT_ macro returns without a value and would not compile in a function that returns an
  // Outcome.
  EXPECT_EQ(parsed.check.verdict, PicoHttp::HeadVerdict::kAccept) << headers;
  auto range = PicoHttp::HttpRequest::Create(parsed.request)->Headers();
  // The step writes into Apply's own copy of the context, so a caller can pass the same starting
  // context to several runs.
  const bool accepted = Http::HeadersToExecutionContext(range, kMethod, context, extractors);
  return {accepted, context};
}

std::string App(const ExecutionContext& c, const std::string& key) {
  const auto it = c.GetApplicationContext().find(key);
  return it == c.GetApplicationContext().end() ? "<none>" : it->second.Get();
}

std::string Sec(const ExecutionContext& c, const std::string& key) {
  const auto it = c.GetSecurityContext().find(key);
  return it == c.GetSecurityContext().end() ? "<none>" : it->second.Get().text;
}

TEST(ContextFromHeaders, OperationAndServiceHeadersMustBothMatchTheBody) {
  struct Case {
    std::string headers;
    bool accepted;
  };
  // Either both headers are absent or both are present and equal to the body's method. Header
  // names match in any case but values do not, so "Get" fails against "get". The operation is the
  // short name; the qualified one is refused.
  const std::vector<Case> cases = {
      {"", true},
      {"Sorn-Operation: get\r\nSorn-Service: com.morvex.stats.provider.queries\r\n", true},
      {"sorn-operation: get\r\n", false},
      {"sorn-service: com.morvex.stats.provider.queries\r\n", false},
      {"sorn-operation: Get\r\nsorn-service: com.morvex.stats.provider.queries\r\n", false},
      {"sorn-operation: get\r\nsorn-service: com.morvex.stats.provider.counters\r\n", false},
      {"sorn-operation: com.morvex.stats.provider.queries.get\r\n"
       "sorn-service: com.morvex.stats.provider.queries\r\n",
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(Apply(c.headers).accepted, c.accepted) << c.headers;
  ExecutionContext context;
  // A null range counts as a request without headers and is accepted.
  EXPECT_TRUE(Http::HeadersToExecutionContext(nullptr, kMethod, context, {}));
}

TEST(ContextFromHeaders, ApplicationEntriesFromHeaders) {
  const auto out = Apply(
      "Accept-Language: de\r\nsorn-ctx-accept-language: fr\r\nsorn-ctx-OpId: op-1\r\n"
      "sorn-ctx-Foo: Bar\r\nsorn-ctx-: empty-key\r\nsorn-ctx-$useragent: from-ctx\r\n"
      "User-Agent: first\r\nUser-Agent: second\r\nHost: a:1\r\nHost: b:2\r\n");
  ASSERT_TRUE(out.accepted);
  EXPECT_EQ(App(out.context, "accept-language"), "fr");  // sorn-ctx- sorts after accept-language
  EXPECT_EQ(App(out.context, "opId"), "op-1");
  EXPECT_EQ(App(out.context, "foo"), "Bar");
  EXPECT_EQ(App(out.context, ""), "empty-key");
  // "user-agent" sorts after "sorn-ctx-$useragent", and equal names keep their line order, so
  // "second" is written last.
  EXPECT_EQ(App(out.context, "$userAgent"), "second");
  EXPECT_EQ(out.context.GetExtraContext().at("host").Get(), "b:2");

  // The last line decides even when it is empty: "first" does not survive it, and no empty entry
  // is left behind.
  const auto emptyAgent = Apply("User-Agent: first\r\nUser-Agent:\r\n");
  EXPECT_EQ(App(emptyAgent.context, "$userAgent"), "<none>");
}

TEST(ContextFromHeaders, MalformedAcceptLanguageNeverFailsTheCall) {
  const auto out = Apply("Accept-Language: ;;q=x,,\x01\r\n");
  ASSERT_TRUE(out.accepted);
  std::error_code ec;
  const auto locale = Sorn::L10n::MakeLocaleSpec(out.context, ec);
  ASSERT_NE(locale, nullptr);
  // The fallback is the language list of a default-constructed LocaleSpec.
  EXPECT_EQ(locale->languages.languages, Sorn::L10n::LocaleSpec().languages.languages);
}

TEST(ContextFromHeaders, CredentialsReplaceTheBodysSecurityContext) {
  ExecutionContext fromBody;
  Sorn::Core::SecurityContextValue old;
  old = std::string("from-body");
  fromBody.GetSecurityContext()["schemeId"] = old;

  // Only the first colon separates name from password, so "user:pa:ss" gives "user" and "pa:ss".
  const std::string basic = "Basic " + Sorn::Base64Encode(std::string_view("user:pa:ss"));
  auto out = Apply("Authorization: " + basic + "\r\n", fromBody);
  EXPECT_EQ(Sec(out.context, "schemeId"), "com.morvex.sorn.std.security.user_pass");
  EXPECT_EQ(Sec(out.context, "userName"), "user");
  EXPECT_EQ(Sec(out.context, "password"), "pa:ss");

  // A token and a session id can arrive together: both are stored, and the scheme is then the
  // session one.
  out = Apply("Authorization: Bearer tok en \r\nmorvex-api-session-id: s-1\r\n", fromBody);
  EXPECT_EQ(Sec(out.context, "schemeId"), "com.morvex.sorn.std.security.session_id");
  EXPECT_EQ(Sec(out.context, "accessToken"), "tok en ");  // unchanged, blanks kept
  EXPECT_EQ(Sec(out.context, "sessionId"), "s-1");

  // None of these gives usable credentials: no colon, an empty token, a scheme word in lower case,
  // an unknown scheme.
  for (const std::string& value :
       {"Basic " + Sorn::Base64Encode(std::string_view("nocolon")), std::string("Bearer "),
        std::string("basic dXNlcjpwdw=="), std::string("Digest x")}) {
    out = Apply("Authorization: " + value + "\r\n", fromBody);
    EXPECT_TRUE(out.accepted) << value;
    // The call goes on, but the body's schemeId is gone too: an unusable Authorization header does
    // not leave the body's credentials in force.
    EXPECT_TRUE(out.context.GetSecurityContext().empty()) << value;
  }
}

TEST(ContextFromHeaders, ExtractorsRunLastOnTheWholeRange) {
  int calls = 0;
  std::vector<Http::RequestExtractor> extractors = {
      [&calls](HeaderRange& range, ExecutionContext& context) {
        ++calls;
        ASSERT_FALSE(range.AtEnd());
        // The extractor gets a range standing at its first entry, the pseudo-header, not one
        // already walked to its end.
        EXPECT_EQ(range.Front().Name(), ":method");
        context.GetApplicationContext()["$userAgent"] = std::string("extractor");
      }};
  const auto out = Apply("User-Agent: ua\r\n", {}, extractors);
  EXPECT_EQ(calls, 1);
  // The extractor's value replaces the "ua" taken from the header, which shows that it ran
  // afterwards.
  EXPECT_EQ(App(out.context, "$userAgent"), "extractor");
  EXPECT_FALSE(Apply("sorn-operation: get\r\n", {}, extractors).accepted);
  // Still 1: the lone operation header is refused before the extractors get their turn.
  EXPECT_EQ(calls, 1);
}

}  // namespace
