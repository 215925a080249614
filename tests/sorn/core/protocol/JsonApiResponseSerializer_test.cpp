/*
 * Runs the same results, progress reports and protocol errors through two response serializers and
 * compares each text with a literal. The tagged form wraps structures and errors in their kind and
 * type name, while the clean form writes just the fields. Rows in the tables carry one input with
 * its expected texts, and every row goes through both serializers. The envelope order is jsonrpc,
 * id, then result or error, and a missing request id is written as null.
 */
#include "sorn/core/protocol/JsonApiResponseSerializer.h"

#include <string>

#include <gtest/gtest.h>

#include "sorn/core/call/MethodResult.h"
#include "sorn/core/protocol/detail/JsonRpcError.h"
#include "tests/sorn/core/protocol/JsonTestSupport.h"

namespace {

using namespace JsonTest;
using Sorn::Core::MethodResult;
using Sorn::Protocol::Json::JsonApiDirectResponseSerializer;
using Sorn::Protocol::Json::JsonApiResponseSerializer;
using Sorn::Protocol::Json::Secure;

// One instance of each form serves all rows of a test, so the tables also cover serializers that
// have already written other responses.
struct Forms {
  JsonApiResponseSerializer<Secure> tagged;
  JsonApiDirectResponseSerializer<Secure> clean;
};

// A template, because the two forms are different types. The id is a pointer so that a row can
// pass null for a response without a request id.
template <typename Serializer>
std::string Result(Serializer& s, const std::string* id, const Sorn::Core::MethodResultPtr& result,
                   bool streaming = false) {
  Output out;
  EXPECT_TRUE(s.SerializeResult(id, result, out.Range(), streaming));
  return out.Text();
}

TEST(JsonApiResponseSerializerTest, ResultTexts) {
  Forms forms;
  const std::string id = "7";
  const auto notFound = Error("com.morvex.sorn.std.errors.not_found", {{"messages", List({})}});
  // Scalars look the same in both forms; structures and errors differ. When a result holds both an
  // output and an error, only the error is written. With neither, the streaming flag decides:
  // streamed gives an empty result object, not streamed gives "error":null.
  const struct {
    const char* name;
    const std::string* id;
    Sorn::Core::MethodResultPtr result;
    bool streaming;
    std::string tagged;
    std::string clean;
  } cases[] = {
      {"integer output", &id, MethodResult::CreateOutput(Int(5)), false,
       R"({"jsonrpc":"2.0","id":"7","result":{"output":5}})",
       R"({"jsonrpc":"2.0","id":"7","result":{"output":5}})"},
      {"void output", &id, MethodResult::CreateOutput(Void()), false,
       R"({"jsonrpc":"2.0","id":"7","result":{"output":null}})",
       R"({"jsonrpc":"2.0","id":"7","result":{"output":null}})"},
      {"structure output", &id, MethodResult::CreateOutput(Struct("p", {{"x", Int(1)}})), false,
       R"({"jsonrpc":"2.0","id":"7","result":{"output":{"STRUCTURE":{"p":{"x":1}}}}})",
       R"({"jsonrpc":"2.0","id":"7","result":{"output":{"x":1}}})"},
      {"error wins over output", &id, std::make_shared<MethodResult>(Int(5), notFound, true), false,
       R"({"jsonrpc":"2.0","id":"7","result":{"error":{"ERROR":{"com.morvex.sorn.std.errors.not_found":{"messages":[]}}}}})",
       R"({"jsonrpc":"2.0","id":"7","result":{"error":{"messages":[]}}})"},
      {"empty error result, streamed", &id, std::make_shared<MethodResult>(nullptr, nullptr, true),
       true, R"({"jsonrpc":"2.0","id":"7","result":{}})",
       R"({"jsonrpc":"2.0","id":"7","result":{}})"},
      {"empty error result, not streamed", &id,
       std::make_shared<MethodResult>(nullptr, nullptr, true), false,
       R"({"jsonrpc":"2.0","id":"7","result":{"error":null}})",
       R"({"jsonrpc":"2.0","id":"7","result":{"error":null}})"},
      {"no request id", nullptr, MethodResult::CreateOutput(Str("x")), false,
       R"({"jsonrpc":"2.0","id":null,"result":{"output":"x"}})",
       R"({"jsonrpc":"2.0","id":null,"result":{"output":"x"}})"},
  };
  // The row name is attached to each failure, since the loop would otherwise report the same
  // source line for every row.
  for (const auto& c : cases) {
    EXPECT_EQ(Result(forms.tagged, c.id, c.result, c.streaming), c.tagged) << c.name;
    EXPECT_EQ(Result(forms.clean, c.id, c.result, c.streaming), c.clean) << c.name;
  }
}

TEST(JsonApiResponseSerializerTest, ProgressTexts) {
  Forms forms;
  const std::string id = "7";
  Output tagged;
  Output clean;
  Output wrapped;
  Output noId;
  EXPECT_TRUE(forms.tagged.SerializeProgress(&id, Sorn::Progress{0, 100, 42}, tagged.Range()));
  EXPECT_TRUE(forms.clean.SerializeProgress(&id, Sorn::Progress{0, 100, 42}, clean.Range()));
  // Progress numbers keep their low 32 bits, read as signed: 1 << 31 is 2147483648 and comes out
  // as -2147483648, (1 << 32) + 5 comes out as 5, and -1 stays -1.
  EXPECT_TRUE(forms.clean.SerializeProgress(&id, Sorn::Progress{-1, 1LL << 31, (1LL << 32) + 5},
                                            wrapped.Range()));
  EXPECT_TRUE(forms.clean.SerializeProgress(nullptr, Sorn::Progress{0, 1, 1}, noId.Range()));
  EXPECT_EQ(
      tagged.Text(),
      R"({"jsonrpc":"2.0","id":"7","result":{"progress":{"STRUCTURE":{"com.morvex.sorn.std.progress":{"min":0,"max":100,"current":42}}}}})");
  EXPECT_EQ(clean.Text(),
            R"({"jsonrpc":"2.0","id":"7","result":{"progress":{"min":0,"max":100,"current":42}}})");
  EXPECT_EQ(
      wrapped.Text(),
      R"({"jsonrpc":"2.0","id":"7","result":{"progress":{"min":-1,"max":-2147483648,"current":5}}})");
  EXPECT_EQ(noId.Text(),
            R"({"jsonrpc":"2.0","id":null,"result":{"progress":{"min":0,"max":1,"current":1}}})");
}

TEST(JsonApiResponseSerializerTest, ProtocolErrorTexts) {
  Forms forms;
  // The expected text for this error holds just code and message; the list passed in does not
  // appear in it.
  const Sorn::BaseMessageList messages = {Sorn::BaseMessage("a.b", "text", {})};
  // SerializeError takes no id argument, so the id comes from the error value: "7" for the first
  // row, null for the parse error, which was made without one. The quote in r"1 must come out
  // escaped.
  const struct {
    std::shared_ptr<const Sorn::Data::ErrorValue> error;
    std::string text;
  } cases[] = {
      {Sorn::Protocol::Json::MakeMethodNotFoundError(messages, "7"),
       R"({"jsonrpc":"2.0","id":"7","error":{"code":-32601,"message":"Method not found."}})"},
      {Sorn::Protocol::Json::MakeParseError({}),
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error."}})"},
      {Sorn::Protocol::Json::MakeOperationIdMismatchError({}, "r\"1"),
       R"({"jsonrpc":"2.0","id":"r\"1","error":{"code":-31001,"message":"Mismatching operation identifier in HTTP header and payload."}})"},
      // Not a protocol error value: still one valid JSON text.
      {Error("other", {}), R"({"jsonrpc":"2.0","id":null,"error":{"code":null,"message":null}})"},
  };
  // Both forms share one expected text, because a protocol error has no type wrapper to drop. Each
  // row takes new outputs, so texts do not run together.
  for (const auto& c : cases) {
    Output tagged;
    Output clean;
    EXPECT_TRUE(forms.tagged.SerializeError(c.error, tagged.Range()));
    EXPECT_TRUE(forms.clean.SerializeError(c.error, clean.Range()));
    EXPECT_EQ(tagged.Text(), c.text);
    EXPECT_EQ(clean.Text(), c.text);
  }
}

}  // namespace
