/*
 * Feeds JSON-RPC request bodies to the deserializer and checks what reaches the visitor or what
 * the returned error says. Most tests build a body with Request, run it through Read and then
 * inspect the recorded visitor and the error; the input value is compared as tagged JSON text
 * written back from it. The tables cover accepted requests, refused ones with their codes,
 * messages and request id, and texts that are not valid UTF-8. Further tests cover the lifetime of
 * values kept after the request, reading time, the cap on messages, the visitor's own answer and
 * the stream and buffer overloads.
 */
#include "sorn/core/protocol/JsonApiRequestDeserializer.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/streambuf.hpp>

#include "sorn/core/call/RequestId.h"
#include "sorn/core/common/ErrorCategories.h"
#include "sorn/core/protocol/ValueToJsonAdapter.h"
#include "tests/sorn/core/protocol/JsonTestSupport.h"

namespace {

using namespace JsonTest;
using Sorn::Protocol::Json::JsonApiRequestDeserializer;

using ErrorPtr = std::shared_ptr<const Sorn::Data::ErrorValue>;

// Counts only the CPU time of the calling thread, so both readings of an interval must be taken on
// the same thread. Seconds and nanoseconds are added: 2 s and 500000000 ns give 2.5.
double ThreadCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A well-formed request around the given members of "params".
std::string Request(const std::string& params) {
  return R"({"jsonrpc":"2.0","id":"1","method":"invoke","params":{)" + params + "}}";
}
const std::string kGoodParams =
    R"("serviceId":"s","operationId":"o","input":{"STRUCTURE":{"demo.point":{"x":3}}},)"
    R"("ctx":{"appCtx":{"request_id":"1"}})";
// Ends in a comma, so at least one more member has to be appended for the body to stay valid JSON.
const std::string kServiceAndOp = R"("serviceId":"s","operationId":"o",)";

// Turns a value back into JSON with its type tags, so that a whole tree can be compared as one
// string. Secrets are written out in this form, which lets a test see that their text was read
// correctly.
std::string TaggedText(const DataValuePtr& value) {
  Output out;
  Sorn::Protocol::Json::StreamSink<Sorn::ORange> sink(out.Range());
  Sorn::Protocol::Json::RapidjsonWriter writer(sink);
  Sorn::Protocol::Json::ValueToJsonAdapter<
      Sorn::Protocol::Json::Secure, Sorn::Protocol::Json::ValueToJsonAdapterHelper>::Adapt(value,
                                                                                           writer);
  return out.Text();
}

// Gives 0 both for a null error and for one without a "code" field, so 0 stands for no error in
// the tables. The cast is unchecked: a "code" field has to be an integer value.
std::int64_t Code(const ErrorPtr& error) {
  DataValuePtr code;
  Sorn::BaseMessageList ignored;
  if (!error || !error->GetField("code", code, ignored)) return 0;
  return static_cast<const Sorn::Data::IntegerValue&>(*code).GetValue();
}

// The default texts of the error's messages, in order.
std::vector<std::string> Messages(const ErrorPtr& error) {
  std::vector<std::string> texts;
  DataValuePtr list;
  Sorn::BaseMessageList ignored;
  if (!error || !error->GetField("messages", list, ignored)) return texts;
  // The casts are unchecked, so every element has to be a structure with a "default_message"
  // string field. A null error, or one without "messages", has already returned an empty list
  // above.
  for (const auto& element : static_cast<const Sorn::Data::ListValue&>(*list)) {
    DataValuePtr text;
    static_cast<const Sorn::Data::StructValue&>(*element).GetField("default_message", text,
                                                                   ignored);
    texts.push_back(static_cast<const Sorn::Data::StringValue&>(*text).GetValue());
  }
  return texts;
}

// Stays empty for a null error, and also when the error carries no request id.
std::string RequestIdOf(const ErrorPtr& error) {
  std::string id;
  if (error) Sorn::Core::GetRequestIdValue(error->GetFields(), id);
  return id;
}

// Runs one body through a fresh deserializer and keeps the outcome. The deserializer is a
// temporary and so, in many tests, is the body string; both are gone by the time the members are
// looked at, so nothing recorded may point into them. The answer is the code the visitor returns,
// by default success.
struct Read {
  RecordingVisitor visitor;
  ErrorPtr error;
  bool accepted = false;

  explicit Read(std::string_view body, std::error_code answer = {}) : visitor(answer) {
    accepted = JsonApiRequestDeserializer().Deserialize(body, visitor, error);
  }
};

// Every row uses id "1", service "s" and operation "o", because the loop compares those with fixed
// texts. The rows show which repeats replace and which merge: a second "ctx" drops the first,
// while a second "appCtx" inside one "ctx" adds to it, so a=1, b=2 followed by b=3 gives
// "a=1;b=3;". "jsonrpc" has to be a string, but its content is not compared.
TEST(JsonApiRequestDeserializerTest, CompleteRequestReachesTheVisitor) {
  const struct {
    const char* name;
    std::string body;
    // Fields come back sorted by name, whatever order they were sent in. Numbers keep their kind:
    // 1.0 stays a double and is written 1.0E0, 1 stays an integer, and 18446744073709551615, which
    // is 2^64-1, wraps to -1 in a signed 64-bit value.
    std::string input;   // tagged text of the input read
    std::string appCtx;  // "key=value;" per application-context entry
  } cases[] = {
      {"plain", Request(kGoodParams), R"({"STRUCTURE":{"demo.point":{"x":3}}})", "request_id=1;"},
      {"params first, ctx before input",
       R"({"params":{"ctx":{"appCtx":{"request_id":"1"}},"input":{"STRUCTURE":{"demo.point":{"x":3}}},)"
       R"("operationId":"o","serviceId":"s"},"method":"invoke","id":"1","jsonrpc":"2.0"})",
       R"({"STRUCTURE":{"demo.point":{"x":3}}})", "request_id=1;"},
      {"jsonrpc text not compared",
       R"({"jsonrpc":"1.0","id":"1","method":"invoke","params":{"serviceId":"s","operationId":"o","input":1,"ctx":{}}})",
       "1", ""},
      {"later id replaces earlier",
       R"({"jsonrpc":"2.0","id":"9","id":"1","method":"invoke","params":{"serviceId":"s","operationId":"o","input":1,"ctx":{}}})",
       "1", ""},
      {"second ctx replaces, second appCtx adds",
       Request(kServiceAndOp + R"("input":null,"ctx":{"appCtx":{"gone":"x"}},)"
                               R"("ctx":{"appCtx":{"a":"1","b":"2"},"appCtx":{"b":"3"}})"),
       "null", "a=1;b=3;"},
      {"unset optional", Request(kServiceAndOp + R"("input":{"OPTIONAL":null},"ctx":{})"),
       R"({"OPTIONAL":null})", ""},
      {"optional blob",
       Request(kServiceAndOp + R"("input":{"OPTIONAL":{"BINARY":"YWJj"}},"ctx":{})"),
       R"({"OPTIONAL":{"BINARY":"YWJj"}})", ""},
      {"list of plain values", Request(kServiceAndOp + R"("input":[1,"a",null,[],true],"ctx":{})"),
       R"([1,"a",null,[],true])", ""},
      {"numbers",
       Request(kServiceAndOp + R"("input":[1.0,1,18446744073709551615,-5,1e300],"ctx":{})"),
       R"([1.0E0,1,-1,-5,1.0E300])", ""},
      {"error and secret",
       Request(kServiceAndOp + R"("input":{"ERROR":{"e":{"m":{"SECRET":"pw"}}}},"ctx":{})"),
       R"({"ERROR":{"e":{"m":{"SECRET":"pw"}}}})", ""},
      {"empty structure", Request(kServiceAndOp + R"("input":{"STRUCTURE":{"s":{}}},"ctx":{})"),
       R"({"STRUCTURE":{"s":{}}})", ""},
      {"fields in any order, a repeated name keeping its last value",
       Request(kServiceAndOp +
               R"("input":{"STRUCTURE":{"s":{"b":1,"a":2,"c":[1],"a":{"STRUCTURE":{"t":)"
               R"({"z":1,"y":2,"z":3}}},"b":5}}},"ctx":{})"),
       R"({"STRUCTURE":{"s":{"a":{"STRUCTURE":{"t":{"y":2,"z":3}}},"b":5,"c":[1]}}})", ""},
      {"white space after the request", Request(kGoodParams) + " \r\n\t ",
       R"({"STRUCTURE":{"demo.point":{"x":3}}})", "request_id=1;"},
  };
  for (const auto& c : cases) {
    Read read(c.body);
    // This has to be an ASSERT: after a refused request the visitor holds no method, input or
    // context, and the checks below dereference all three.
    ASSERT_TRUE(read.accepted) << c.name << ": " << (read.error ? read.error->ToString() : "");
    ASSERT_EQ(read.visitor.calls, 1) << c.name;
    EXPECT_EQ(read.visitor.id, "1") << c.name;
    EXPECT_EQ(read.visitor.method->GetFullName(), "s.o") << c.name;
    EXPECT_EQ(TaggedText(read.visitor.input), c.input) << c.name;
    std::string app;
    // The entries are joined in the order the context yields them, so the expected texts rely on
    // "a" coming before "b".
    for (const auto& [key, entry] : read.visitor.context->GetApplicationContext())
      app += key + "=" + entry.Get() + ";";
    EXPECT_EQ(app, c.appCtx) << c.name;
  }
}

// The values of a request live in one arena. Parts of the input kept after
// the request, its reader and the rest of its input are gone stay valid, on
// whichever thread they are released.
TEST(JsonApiRequestDeserializerTest, KeptPartsOfTheInputOutliveTheRequest) {
  // Each of the 2000 elements ends with a comma, and the structure appended after them closes the
  // list without one, which makes 2001 elements.
  std::string elements;
  for (int i = 0; i < 2000; ++i)
    elements += R"("a long element text number )" + std::to_string(i) + R"(",)";
  const std::string body = Request(
      kServiceAndOp + R"("input":{"STRUCTURE":{"s":{"list":[)" + elements +
      R"({"STRUCTURE":{"t":{"x":1.5}}}],"name":"a name longer than the small-string size"}}},"ctx":{})");
  DataValuePtr list;
  DataValuePtr name;
  {
    Read read(body);
    ASSERT_TRUE(read.accepted);
    // This reference points into the input and dies with read at the end of the block; only the
    // two pointers copied from it live on.
    const auto& fields =
        static_cast<const Sorn::Data::StructValue&>(*read.visitor.input).GetFields();
    list = fields.at("list");
    name = fields.at("name");
  }
  EXPECT_EQ(static_cast<const Sorn::Data::StringValue&>(*name).GetValue(),
            "a name longer than the small-string size");
  // The value is moved into the lambda, so its last use on this thread is the check above. The
  // lambda is mutable because reset changes the captured pointer. The list is read only after the
  // join, which shows that releasing one part on another thread leaves the other part intact.
  std::thread other([held = std::move(name)]() mutable { held.reset(); });
  other.join();
  const auto& elementsRead = static_cast<const Sorn::Data::ListValue&>(*list);
  ASSERT_EQ(elementsRead.size(), 2001U);
  EXPECT_EQ(static_cast<const Sorn::Data::StringValue&>(*elementsRead.front()).GetValue(),
            "a long element text number 0");
  EXPECT_EQ(TaggedText(elementsRead.back()), R"({"STRUCTURE":{"t":{"x":1.5E0}}})");
}

TEST(JsonApiRequestDeserializerTest, SecurityContextTextsAndMaps) {
  Read read(Request(kServiceAndOp +
                    R"("input":1,"ctx":{"securityCtx":{"t":"x","m":{"a":"1","b":"2"}}})"));
  ASSERT_TRUE(read.accepted);
  const auto& security = read.visitor.context->GetSecurityContext();
  ASSERT_EQ(security.size(), 2u);
  // An entry is either a plain text or a map of texts, and kind tells which of the two members was
  // filled.
  EXPECT_EQ(security.at("t").value.kind, Sorn::Core::SecurityContextValue::kText);
  EXPECT_EQ(security.at("t").value.text, "x");
  EXPECT_EQ(security.at("m").value.kind, Sorn::Core::SecurityContextValue::kMap);
  EXPECT_EQ(security.at("m").value.map,
            (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
}

// In this table -32602 and the request id appear only where "jsonrpc", "id", "method" and at least
// one member of "params" had been read before the failure; with "params":{} the answer is still
// -32600 without an id. The place of a member therefore matters: "extra" put first gives -32600,
// and the same member put last gives -32602 with id "1". A syntax error overrides both with -32700
// and drops the id, but keeps messages recorded before it.
TEST(JsonApiRequestDeserializerTest, MalformedBodies) {
  // 1100 levels pass the limit of 1000 named in the expected message. Each bracket is closed
  // again, so depth is the only thing wrong with the body.
  const std::string deep = std::string(1100, '[') + std::string(1100, ']');
  // Serves as the base for the rows that cut a request short or add text after it. Without its
  // last three characters, three objects stay open.
  const std::string good = Request(kGoodParams);
  const struct {
    const char* name;
    // Bodies with a zero byte give their length explicitly, such as 18 for the first one, because
    // building a string from a plain literal would stop at that byte.
    std::string body;
    std::int64_t code;
    // Compared as a prefix, so further messages may follow unnoticed. For a parse error an empty
    // list is stricter: it means that no message at all may be present.
    std::vector<std::string> first;  // the leading messages
    // Left empty, it means the last message is not checked. A row that sets it needs a non-empty
    // "first" too, since that is what guarantees there is a last message to look at.
    std::string last;                // the last message, when any
    std::string id;                  // "request_id" of the error
  } cases[] = {
      {"empty", "", -32700, {}, "", ""},
      {"white space only", " \t\r\n", -32700, {}, "", ""},
      {"truncated", good.substr(0, good.size() - 3), -32700, {}, "", ""},
      {"zero byte", std::string("{\"jsonrpc\"\0:\"2.0\"}", 18), -32700, {}, "", ""},
      {"text after the request", good + " garbage {", -32700, {}, "", ""},
      {"zero byte and text after the request",
       good + std::string("\0garbage", 8),
       -32700,
       {},
       "",
       ""},
      {"zero byte after the request", good + std::string(1, '\0'), -32700, {}, "", ""},
      {"two requests", good + good, -32700, {}, "", ""},
      {"a request and an array", good + "\n[]", -32700, {}, "", ""},
      {"not JSON", "{jsonrpc:1}", -32700, {}, "", ""},
      {"syntax error after a failure", R"({"jsonrpc":5,)", -32700, {"Invalid token: long"}, "", ""},
      {"top-level array",
       R"([1,"a"])",
       -32600,
       {"Invalid token: startArray", "Invalid token: long", "Invalid token: string",
        "Invalid token: endArray", "Incomplete request"},
       "Incomplete request",
       ""},
      {"top-level string",
       R"("invoke")",
       -32600,
       {"Invalid token: string", "Incomplete request"},
       "",
       ""},
      {"numeric id",
       R"({"jsonrpc":"2.0","id":1,"method":"invoke","params":{"serviceId":"s"}})",
       -32600,
       {"Invalid token: long", "Invalid token: string"},
       "Incomplete request",
       ""},
      {"id null",
       R"({"jsonrpc":"2.0","id":null,"method":"invoke","params":{"serviceId":"s"}})",
       -32600,
       {"Invalid token: null"},
       "Incomplete request",
       ""},
      {"missing jsonrpc",
       R"({"id":"1","method":"invoke","params":{"serviceId":"s"}})",
       -32600,
       {"Incomplete request"},
       "Incomplete request",
       ""},
      {"jsonrpc a number",
       R"({"jsonrpc":2,"id":"1","method":"invoke","params":{"serviceId":"s"}})",
       -32600,
       {"Invalid token: long"},
       "Incomplete request",
       ""},
      {"nothing of params",
       R"({"jsonrpc":"2.0","id":"1","method":"invoke","params":{}})",
       -32600,
       {"Incomplete request"},
       "",
       ""},
      {"params an array",
       R"({"jsonrpc":"2.0","id":"1","method":"invoke","params":[]})",
       -32600,
       {"Invalid token: startArray"},
       "Incomplete request",
       ""},
      {"member names compared exactly",
       R"({"jsonrpc":"2.0","id":"1","method":"invoke","Params":{"serviceId":"s"}})",
       -32600,
       {"Invalid request field: Params"},
       "Incomplete request",
       ""},
      {"other method",
       R"({"jsonrpc":"2.0","id":"1","method":"call","params":{"serviceId":"s"}})",
       -32601,
       {"Unknown method: call"},
       "",
       "1"},
      {"no ctx", Request(kServiceAndOp + R"("input":1)"), -32602, {"Invalid parameters"}, "", "1"},
      {"no input", Request(kServiceAndOp + R"("ctx":{})"), -32602, {"Invalid parameters"}, "", "1"},
      {"input without tag",
       Request(kServiceAndOp + R"("input":{},"ctx":{})"),
       -32602,
       {"Invalid parameters"},
       "",
       "1"},
      {"serviceId a number",
       Request(R"("operationId":"o","serviceId":5,"input":1,"ctx":{})"),
       -32602,
       {"Invalid token: long"},
       "Invalid parameters",
       "1"},
      {"extra request member",
       Request(kGoodParams).insert(1, R"("extra":1,)"),
       -32600,
       {"Invalid request field: extra"},
       "Incomplete request",
       ""},
      {"extra member last",
       Request(kGoodParams).insert(good.size() - 1, R"(,"extra":1)"),
       -32602,
       {"Invalid request field: extra", "Invalid token: long"},
       "Invalid token: endObj",
       "1"},
      {"extra params member",
       Request(kGoodParams + R"(,"x":1)"),
       -32602,
       {"Invalid request field: x"},
       "",
       "1"},
      {"extra ctx member",
       Request(kServiceAndOp + R"("input":1,"ctx":{"other":{}})"),
       -32602,
       {"Invalid request field: other"},
       "",
       "1"},
      {"ctx a string",
       Request(kServiceAndOp + R"("input":1,"ctx":"x")"),
       -32602,
       {"Invalid token: string"},
       "",
       "1"},
      {"appCtx entry a number",
       Request(kServiceAndOp + R"("input":1,"ctx":{"appCtx":{"k":1}})"),
       -32602,
       {"Invalid token: long"},
       "",
       "1"},
      {"securityCtx entry a number",
       Request(kServiceAndOp + R"("input":1,"ctx":{"securityCtx":{"k":1}})"),
       -32602,
       {"Invalid token: long"},
       "",
       "1"},
      {"tag without a value kind",
       Request(kServiceAndOp + R"("input":{"BOOLEAN":true},"ctx":{})"),
       -32602,
       {"Invalid type: BOOLEAN"},
       "Invalid parameters",
       "1"},
      {"tags compared exactly",
       Request(kServiceAndOp + R"("input":{"structure":{"s":{}}},"ctx":{})"),
       -32602,
       {"Invalid type: structure"},
       "Invalid parameters",
       "1"},
      {"two tags",
       Request(kServiceAndOp + R"("input":{"BINARY":"YWJj","BINARY":"YWJj"},"ctx":{})"),
       -32602,
       {"Invalid token: string"},
       "",
       "1"},
      {"bad base64",
       Request(kServiceAndOp + R"("input":{"BINARY":"%%%"},"ctx":{})"),
       -32602,
       {"Invalid Base64: Non-Valid Character in Base 64!"},
       "Invalid parameters",
       "1"},
      {"structure without a name",
       Request(kServiceAndOp + R"("input":{"STRUCTURE":{}},"ctx":{})"),
       -32602,
       {"Invalid token: endObj"},
       "Invalid parameters",
       "1"},
      {"structure with two names",
       Request(kServiceAndOp + R"("input":{"STRUCTURE":{"a":{},"b":{}}},"ctx":{})"),
       -32602,
       {"Invalid token: string"},
       "",
       "1"},
      {"structure fields not an object",
       Request(kServiceAndOp + R"("input":{"ERROR":{"e":5}},"ctx":{})"),
       -32602,
       {"Invalid token: long"},
       "Invalid parameters",
       "1"},
      {"untagged object in a list",
       Request(kServiceAndOp + R"("input":[{}],"ctx":{})"),
       -32602,
       {"Invalid token: endObj"},
       "Invalid parameters",
       "1"},
      {"untagged object as a field",
       Request(kServiceAndOp + R"("input":{"STRUCTURE":{"s":{"f":{}}}},"ctx":{})"),
       -32602,
       {"Invalid token: endObj"},
       "Invalid parameters",
       "1"},
      {"untagged object in an optional",
       Request(kServiceAndOp + R"("input":{"OPTIONAL":{}},"ctx":{})"),
       -32602,
       {"Invalid token: endObj"},
       "Invalid parameters",
       "1"},
      {"member after an optional's value",
       Request(kServiceAndOp + R"("input":{"OPTIONAL":null,"x":1},"ctx":{})"),
       -32602,
       {"Invalid token: string"},
       "Invalid parameters",
       "1"},
      {"too deep",
       Request(kServiceAndOp + R"("ctx":{},"input":)" + deep),
       -32700,
       {"Failed to deserialize DataValue: 'nesting deeper than 1000 levels'"},
       "",
       ""},
  };
  for (const auto& c : cases) {
    Read read(c.body);
    EXPECT_FALSE(read.accepted) << c.name;
    EXPECT_EQ(read.visitor.calls, 0) << c.name;
    ASSERT_NE(read.error, nullptr) << c.name;
    EXPECT_EQ(read.error->GetName(), "invalid_request") << c.name;
    EXPECT_EQ(Code(read.error), c.code) << c.name;
    const auto messages = Messages(read.error);
    // Guards the iterator arithmetic below, which would run past the end if there were fewer
    // messages than expected.
    ASSERT_GE(messages.size(), c.first.size()) << c.name;
    EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + c.first.size()),
              c.first)
        << c.name;
    if (c.first.empty() && c.code == -32700) {
      EXPECT_TRUE(messages.empty()) << c.name;
    }
    if (!c.last.empty()) {
      EXPECT_EQ(messages.back(), c.last) << c.name;
    }
    EXPECT_EQ(RequestIdOf(read.error), c.id) << c.name;
  }
}

// Texts read are stored and written back unchanged, so every one must be
// UTF-8: a sequence that is no UTF-8 anywhere in a text makes the body no
// JSON text at all, and so do escapes of surrogates that make no pair.
TEST(JsonApiRequestDeserializerTest, TextsThatAreNotUtf8AreAParseError) {
  // Rows with a doubled backslash put a JSON escape into the body, so the reader has to reject it
  // while decoding; the others put the raw bytes there. For instance, f4 90 80 80 would decode to
  // 0x110000, one past the last code point.
  const struct {
    const char* name;
    std::string bytes;
  } bad[] = {
      {"bytes ff fe c0 af", "\xff\xfe\xc0\xaf"},  {"overlong slash", "a\xc0\xaf"},
      {"overlong three bytes", "\xe0\x80\xaf"},   {"encoded surrogate", "\xed\xa0\x80"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80"},    {"lone continuation", "\x80"},
      {"sequence cut by the quote", "x\xe2\x82"}, {"latin-1 text", "caf\xe9"},
      {"lone low surrogate escape", "\\udd1e"},   {"lone high surrogate escape", "\\ud834x"},
      {"two low surrogates", "\\udc00\\udc00"},   {"pair reversed", "\\udd1e\\ud834"},
      {"two high surrogates", "\\ud800\\udbff"},
  };
  // Where a text can stand in a request.
  const struct {
    const char* name;
    // A plain function pointer, so the lambdas below cannot capture anything and use only the
    // constants and Request from this namespace.
    std::string (*body)(const std::string& text);
  } places[] = {
      {"string value",
       [](const std::string& t) {
         return Request(kServiceAndOp + R"("input":{"STRUCTURE":{"q":{"view":")" + t +
                        R"("}}},"ctx":{})");
       }},
      {"field name",
       [](const std::string& t) {
         return Request(kServiceAndOp + R"("input":{"STRUCTURE":{"q":{")" + t +
                        R"(":1}}},"ctx":{})");
       }},
      {"structure name",
       [](const std::string& t) {
         return Request(kServiceAndOp + R"("input":{"STRUCTURE":{")" + t + R"(":{}}},"ctx":{})");
       }},
      {"list element",
       [](const std::string& t) {
         return Request(kServiceAndOp + R"("input":[")" + t + R"("],"ctx":{})");
       }},
      {"secret",
       [](const std::string& t) {
         return Request(kServiceAndOp + R"("input":{"SECRET":")" + t + R"("},"ctx":{})");
       }},
      {"id",
       [](const std::string& t) {
         return R"({"jsonrpc":"2.0","id":")" + t +
                R"(","method":"invoke","params":{"serviceId":"s","operationId":"o","input":1,"ctx":{}}})";
       }},
      {"application context",
       [](const std::string& t) {
         // The same text serves as key and as value of the entry, so this place has the bad bytes
         // twice.
         return Request(kServiceAndOp + R"("input":1,"ctx":{"appCtx":{")" + t + R"(":")" + t +
                        R"("}})");
       }},
      {"security context map",
       [](const std::string& t) {
         return Request(kServiceAndOp + R"("input":1,"ctx":{"securityCtx":{"m":{"k":")" + t +
                        R"("}}})");
       }},
      {"unknown member name",
       [](const std::string& t) { return Request(kGoodParams + R"(,")" + t + R"(":1)"); }},
  };
  for (const auto& place : places) {
    // The same body with a good text is read (or refused for another reason).
    EXPECT_NE(Code(Read(place.body("\xe2\x82\xac\xf0\x9d\x84\x9e")).error), -32700) << place.name;
    for (const auto& b : bad) {
      Read read(place.body(b.bytes));
      EXPECT_FALSE(read.accepted) << place.name << ", " << b.name;
      EXPECT_EQ(read.visitor.calls, 0) << place.name << ", " << b.name;
      EXPECT_EQ(Code(read.error), -32700) << place.name << ", " << b.name;
      // Except where the bad text is the id itself, a valid id "1" had been read before it; the
      // parse error still carries none.
      EXPECT_EQ(RequestIdOf(read.error), "") << place.name << ", " << b.name;
    }
  }
  // UTF-8 of every length, and escapes, arrive unchanged.
  const std::string text = "\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e\xf4\x8f\xbf\xbf";
  // The escapes name the same characters as the raw bytes after the space, so both halves of the
  // result must be equal. A surrogate pair is joined into one character: d834 dd1e gives 0x10000 +
  // (0x34 << 10) + 0x11e = U+1D11E, which takes four bytes.
  Read read(Request(kServiceAndOp + R"("input":"\u00e9\u20ac\ud834\udd1e\udbff\udfff )" + text +
                    R"(","ctx":{})"));
  ASSERT_TRUE(read.accepted);
  EXPECT_EQ(static_cast<const Sorn::Data::StringValue&>(*read.visitor.input).GetValue(),
            text + " " + text);
}

// The reader copies a string's plain bytes and checks its UTF-8 a word of
// eight bytes at a time: what ends a run (a quote, an escape, a control
// byte) or breaks the UTF-8 is found at every offset of the first two words
// and of the tail, and characters of every length straddle the words.
TEST(JsonApiRequestDeserializerTest, TextsAreReadAlikeAtEveryOffsetOfAWord) {
  const auto body = [](const std::string& text) {
    return Request(kServiceAndOp + R"("input":")" + text + R"(","ctx":{})");
  };
  // Filler of changing letters, a to z and round again, so that a run copied to the wrong place or
  // with the wrong length changes the text.
  const auto ascii = [](std::size_t size) {
    std::string text;
    for (std::size_t i = 0; i < size; ++i) text += static_cast<char>('a' + i % 26);
    return text;
  };
  // What stands in the body, what the text then holds (refused: -32700).
  const struct {
    const char* name;
    std::string raw;
    std::string decoded;
    bool refused;
  } cases[] = {
      {"byte ff", "\xff", "", true},
      {"lone continuation", "\x80", "", true},
      {"control byte", "\x01", "", true},
      {"tab", "\t", "", true},
      {"encoded surrogate", "\xed\xa0\x80", "", true},
      {"overlong", "\xc0\xaf", "", true},
      {"cut sequence", "\xe2\x82", "", true},
      {"escaped quote", "\\\"", "\"", false},
      {"escaped backslash", "\\\\", "\\", false},
      {"escaped newline", "\\n", "\n", false},
      {"escaped e-acute", "\\u00e9", "\xc3\xa9", false},
      {"escaped pair", "\\ud834\\udd1e", "\xf0\x9d\x84\x9e", false},
      {"lone low surrogate escape", "\\udd1e", "", true},
      {"two bytes", "\xc3\xa9", "\xc3\xa9", false},
      {"three bytes", "\xe2\x82\xac", "\xe2\x82\xac", false},
      {"four bytes", "\xf0\x9d\x84\x9e", "\xf0\x9d\x84\x9e", false},
  };
  for (const auto& c : cases) {
    // 16 and 24 are two and three whole words of eight bytes; 29 is three words and a tail of
    // five.
    for (std::size_t size : {16u, 24u, 29u}) {
      // At least four letters always follow the inserted bytes: for size 16 the offset runs from 0
      // to 12. A sequence that is cut short is thus broken by a letter, not by the closing quote.
      for (std::size_t at = 0; at + 4 <= size; ++at) {
        std::string raw = ascii(size);
        std::string decoded = raw;
        raw.insert(at, c.raw);
        decoded.insert(at, c.decoded);
        Read read(body(raw));
        const std::string where =
            std::string(c.name) + " at " + std::to_string(at) + " of " + std::to_string(size);
        if (c.refused) {
          EXPECT_FALSE(read.accepted) << where;
          EXPECT_EQ(Code(read.error), -32700) << where;
          // A refused request leaves no input to compare.
          continue;
        }
        ASSERT_TRUE(read.accepted) << where;
        EXPECT_EQ(static_cast<const Sorn::Data::StringValue&>(*read.visitor.input).GetValue(),
                  decoded)
            << where;
      }
    }
  }
  // A body that ends inside a string's plain run, at every offset.
  for (std::size_t cut = 1; cut <= 20; ++cut) {
    const std::string whole = body(ascii(20));
    // The search finds where the text begins, and cut letters of it are kept. At 20 the whole text
    // is there and only its closing quote and the rest are missing.
    Read read(whole.substr(0, whole.find(ascii(20)) + cut));
    EXPECT_EQ(Code(read.error), -32700) << "cut after " << cut;
  }
}

// A structure's fields come in the client's order; placing each in turn
// would move the ones after it, so four times the fields would cost sixteen
// times the time. One name in ten here sorts before all the others. The
// sizes differ fourfold so that a busy machine's noise (a few tens of
// percent) stays far from both 4 and 16.
TEST(JsonApiRequestDeserializerTest, AWideStructureIsReadInTimeProportionalToItsFields) {
  const auto body = [](int fields) {
    std::string text;
    char field[24];
    for (int i = 0; i < fields; ++i) {
      // snprintf fills the buffer and returns the length without the terminator, which is just
      // what append needs; the pointer argument is the same whether it is evaluated before or
      // after that call. An entry such as ,"a000010":0 takes 12 characters, so 24 are enough. The
      // number makes every name unique, so the field count checked later equals the number sent.
      text.append(field, static_cast<std::size_t>(std::snprintf(
                             field, sizeof field, ",\"%c%06d\":0", i % 10 == 0 ? 'a' : 'b', i)));
    }
    // Drops the comma in front of the first field, so there has to be at least one field.
    text.erase(0, 1);
    return Request(kServiceAndOp + R"("input":{"STRUCTURE":{"s":{)" + text + "}}},\"ctx\":{}");
  };
  const std::string small = body(50'000);
  const std::string large = body(200'000);
  // The least of interleaved rounds, on this thread's CPU clock.
  double best[2] = {1e9, 1e9};
  for (int round = 0; round < 10; ++round) {
    // Gives the order large, small, small, large, large, small, small, large, large, small: five
    // rounds of each size, with the size that goes first in a pair changing. A slow drift in
    // machine speed then touches both sizes.
    const bool isLarge = round % 2 == (round / 2) % 2;
    const double start = ThreadCpuSeconds();
    Read read(isLarge ? large : small);
    // Taken before the checks, and read is destroyed only at the end of the round, so neither the
    // checks nor the release of the values count as reading time.
    const double used = ThreadCpuSeconds() - start;
    ASSERT_TRUE(read.accepted);
    ASSERT_EQ(static_cast<const Sorn::Data::StructValue&>(*read.visitor.input).GetFields().size(),
              isLarge ? 200'000u : 50'000u);
    best[isLarge] = std::min(best[isLarge], used);
  }
  // Four times the fields should cost about 4 times the time, and quadratic work about 16 times; 8
  // is a factor of two away from both. If the small body takes 0.01 s, the large one must stay
  // under 0.08 s.
  EXPECT_LT(best[1], 8 * best[0]) << "50k: " << best[0] << " s, 200k: " << best[1] << " s";
}

TEST(JsonApiRequestDeserializerTest, MessagesAfterAFailureAreBounded) {
  // The number in "jsonrpc" is the first failure, and the zeros in the unknown member "x" then
  // offer 100001 more tokens to complain about. The closing 0 has no comma after it, so the body
  // stays valid JSON and the code is -32600, not a parse error.
  std::string body = R"({"jsonrpc":1,"x":[)";
  for (int i = 0; i < 100000; ++i) body += "0,";
  body += R"(0]})";
  Read read(body);
  EXPECT_EQ(Code(read.error), -32600);
  const auto messages = Messages(read.error);
  // The closing "Incomplete request" is added on top of the cap, hence the one extra message.
  EXPECT_EQ(messages.size(), Sorn::Protocol::Json::kMaxRecordedMessages + 1);
  EXPECT_EQ(messages.back(), "Incomplete request");
}

// The body is the same good request in every row, so only the visitor's answer decides the
// outcome. A bad locale header is the one answer here reported as -32600 without an id; another
// code of the same category gives -31001 with id "1", so it is the exact code that is compared and
// not the category.
TEST(JsonApiRequestDeserializerTest, VisitorCodes) {
  const auto mismatch =
      Sorn::Provider::MakeProtocolError(Sorn::Provider::ProtocolCategory::kOperationIdMismatch);
  const struct {
    const char* name;
    std::error_code answer;
    bool accepted;
    std::int64_t code;
    std::string id;
  } cases[] = {
      {"taken over", {}, true, 0, ""},
      {"operation mismatch", mismatch, false, -31001, "1"},
      {"bad language header", Sorn::L10n::MakeL10nError(Sorn::L10n::L10nCategory::kBadLocaleHeader),
       false, -32600, ""},
      {"other localisation code",
       Sorn::L10n::MakeL10nError(Sorn::L10n::L10nCategory::kLocaleNotSupported), false, -31001,
       "1"},
      {"other category", std::make_error_code(std::errc::io_error), false, -31001, "1"},
  };
  for (const auto& c : cases) {
    Read read(Request(kGoodParams), c.answer);
    EXPECT_EQ(read.accepted, c.accepted) << c.name;
    // The visitor is called once even when it refuses, unlike for malformed bodies, which never
    // reach it.
    EXPECT_EQ(read.visitor.calls, 1) << c.name;
    EXPECT_EQ(Code(read.error), c.code) << c.name;
    EXPECT_EQ(RequestIdOf(read.error), c.id) << c.name;
  }
}

TEST(JsonApiRequestDeserializerTest, StreamAndBufferForms) {
  const std::string body = Request(kGoodParams);
  // One deserializer reads both forms in turn, so nothing from the first request may carry over
  // into the second.
  JsonApiRequestDeserializer reader;
  {
    std::istringstream in(body);
    RecordingVisitor visitor;
    ErrorPtr error;
    EXPECT_TRUE(reader.Deserialize(in, visitor, error));
    EXPECT_EQ(visitor.calls, 1);
  }
  {
    boost::asio::streambuf buffer;
    // The temporary stream only serves to write into the buffer; the bytes belong to the buffer
    // and stay there when the stream is gone.
    std::ostream(&buffer) << body;
    RecordingVisitor visitor;
    ErrorPtr error;
    // The cast makes this call go through a const buffer, whose bytes are read in place; removing
    // them afterwards is left to the caller.
    EXPECT_TRUE(
        reader.Deserialize(static_cast<const boost::asio::streambuf&>(buffer), visitor, error));
    EXPECT_EQ(visitor.calls, 1);
    EXPECT_EQ(buffer.size(), body.size());  // not consumed
  }
}

}  // namespace
