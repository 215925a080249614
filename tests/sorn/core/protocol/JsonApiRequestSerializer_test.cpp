/*
 * Pins the request text byte for byte against literals, then feeds one written request to the
 * deserializer and serializes the result again. Write runs one serializer over a string buffer, so
 * a test states just the call and the text it expects. SampleContext supplies the nested security
 * data shared by the exact-text test and the round trip. Since bytes are compared, member order
 * counts, not just JSON meaning.
 */
#include "sorn/core/protocol/JsonApiRequestSerializer.h"

#include <string>

#include <gtest/gtest.h>

#include "sorn/core/protocol/JsonApiRequestDeserializer.h"
#include "tests/sorn/core/protocol/JsonTestSupport.h"

namespace {

using namespace JsonTest;
using Sorn::Core::ExecutionContext;
using Sorn::Core::InterfaceIdentifier;
using Sorn::Core::MethodIdentifier;
using Sorn::Protocol::Json::JsonApiRequestSerializer;
using Sorn::Protocol::Json::Masked;
using Sorn::Protocol::Json::Secure;

template <typename Policy = Secure>
std::string Write(const std::string& id, const std::string& service, const std::string& operation,
                  const DataValuePtr& input, const ExecutionContext& context) {
  // Failures here are recorded with EXPECT and the text is still returned, so the caller's
  // comparison also shows what was written.
  JsonApiRequestSerializer<Policy> serializer;
  Output out;
  std::shared_ptr<const Sorn::Data::ErrorValue> error;
  EXPECT_TRUE(serializer.Serialize(
      id, MethodIdentifier::Create(InterfaceIdentifier::Create(service), operation), input,
      std::make_shared<ExecutionContext>(context), out.Range(), error));
  EXPECT_EQ(error, nullptr);
  return out.Text();
}

ExecutionContext SampleContext() {
  ExecutionContext context;
  context.GetApplicationContext()["request_id"] = std::string("r1");
  context.GetSecurityContext()["schemeId"].value = std::string("x");
  auto& timestamp = context.GetSecurityContext()["timestamp"].value;
  // The string above is assigned directly; for a map the kind is set by hand beside the entries.
  timestamp.kind = Sorn::Core::SecurityContextValue::kMap;
  // "expires" goes in before "created", yet the expected text has "created" first: output follows
  // key order, not insertion order.
  timestamp.map = {{"expires", "e"}, {"created", "c"}};
  return context;
}

TEST(JsonApiRequestSerializerTest, CanonicalText) {
  // Names are alphabetical at each level. The JSON-RPC method is the fixed "invoke"; the real
  // target travels in operationId and serviceId.
  EXPECT_EQ(
      Write("r1", "demo.service", "get", Struct("demo.point", {{"x", Int(3)}}), SampleContext()),
      R"({"id":"r1","jsonrpc":"2.0","method":"invoke","params":{"ctx":{"appCtx":{"request_id":"r1"},)"
      R"("securityCtx":{"schemeId":"x","timestamp":{"created":"c","expires":"e"}}},)"
      R"("input":{"STRUCTURE":{"demo.point":{"x":3}}},"operationId":"get","serviceId":"demo.service"}})");
}

TEST(JsonApiRequestSerializerTest, ContextEntriesWithSecondValues) {
  // An empty context still writes an empty appCtx object, while securityCtx is left out
  // altogether.
  ExecutionContext empty;
  EXPECT_EQ(
      Write("1", "s", "o", Void(), empty),
      R"({"id":"1","jsonrpc":"2.0","method":"invoke","params":{"ctx":{"appCtx":{}},"input":null,)"
      R"("operationId":"o","serviceId":"s"}})");

  ExecutionContext context;
  auto& app = context.GetApplicationContext();
  app["a"].value = "t";
  app["a"].wrapped = "o";  // the second text wins
  app["b"].wrapped = "o";  // no text of its own: left out
  app["c"].value = "plain";
  auto& security = context.GetSecurityContext();
  // Both values are set and the wrapped one decides: "m" vanishes although its own text is not
  // empty, while "t" comes out as "second".
  security["m"].value = std::string("own");
  security["m"].wrapped.emplace();
  security["m"].wrapped->kind = Sorn::Core::SecurityContextValue::kMap;  // own map empty: left out
  security["t"].value = std::string("own");
  security["t"].wrapped.emplace() = std::string("second");
  const std::string text = Write("1", "s", "o", Void(), context);
  // The match spans ctx from opening to closing brace, so it also proves that "b" and "m" are
  // absent.
  EXPECT_NE(text.find(R"("ctx":{"appCtx":{"a":"o","c":"plain"},"securityCtx":{"t":"second"}})"),
            std::string::npos)
      << text;
}

TEST(JsonApiRequestSerializerTest, MaskedFormForLogLines) {
  const std::string text =
      Write<Masked>("1", "s", "o", Struct("login", {{"password", Secret("pw")}}), {});
  EXPECT_NE(text.find(R"("input":{"STRUCTURE":{"login":{"password":{"SECRET":"<secret>"}}}})"),
            std::string::npos)
      << text;
  // A leaked value would end in pw and a quote; the member name "password" does not contain that.
  EXPECT_EQ(text.find("pw\""), std::string::npos);
}

TEST(JsonApiRequestSerializerTest, WrittenRequestReadsBackAsTheSameCall) {
  // The blob needs its explicit length 2, because a plain literal would end at the leading zero
  // byte.
  const auto input = Struct("demo.all", {{"blob", Blob(std::string("\0\xff", 2))},
                                         {"d", Dbl(0.1)},
                                         {"e", Error("demo.err", {{"n", Int(-1)}})},
                                         {"l", List({Int(1), Str("a"), Void(), List({})})},
                                         {"o", Opt(Opt(Bool(true)))},
                                         {"secret", Secret("s")},
                                         {"u", Unset()}});
  const ExecutionContext context = SampleContext();
  const std::string first = Write("r1", "demo.service", "get", input, context);

  RecordingVisitor visitor;
  std::shared_ptr<const Sorn::Data::ErrorValue> error;
  Sorn::Protocol::Json::JsonApiRequestDeserializer reader;
  ASSERT_TRUE(reader.Deserialize(std::string_view(first), visitor, error))
      << (error ? error->ToString() : "");
  // The visitor's pointers stay null until Visit runs, so the test has to stop here before they
  // are dereferenced.
  ASSERT_EQ(visitor.calls, 1);
  EXPECT_EQ(visitor.id, "r1");
  EXPECT_EQ(visitor.method->GetFullName(), "demo.service.get");
  EXPECT_EQ(visitor.input->ToString(), input->ToString());
  // Writing what was read gives the same bytes, so every kind survived.
  EXPECT_EQ(Write("r1", "demo.service", "get", visitor.input, *visitor.context), first);
}

}  // namespace
