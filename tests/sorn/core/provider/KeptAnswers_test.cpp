#include "sorn/core/provider/KeptAnswers.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sorn/core/data/DataValue.h"
#include "sorn/core/protocol/JsonApiResponseSerializer.h"
#include "tests/sorn/core/provider/ProviderTestSupport.h"

namespace KeptAnswersCases {
namespace {

using Sorn::Core::MethodResultPtr;
using Sorn::Data::DataValuePtr;
namespace Data = Sorn::Data;
namespace Provider = Sorn::Provider;
namespace Json = Sorn::Protocol::Json;

// "demo.records": get(id) answers a record naming the id, with `size_`
// bytes of text in it, or the declared not_found for the id "missing";
// lookup(n) answers twice n.
class KeptAnswersTest : public ::testing::Test {
 protected:
  KeptAnswersTest() {
    const auto notFound = Data::ErrorDefinition::Create("demo.errors.not_found", {});
    const auto record = Data::StructDefinition::Create(
        "demo.record", {{"id", Data::StringDefinition::Create()},
                        {"body", Data::StringDefinition::Create()},
                        {"tags", Data::ListDefinition::Create(Data::StringDefinition::Create())}});
    get_ = Provider::Testing::MakeMethod(
        "get",
        Data::StructDefinition::Create("operation-input",
                                       {{"id", Data::StringDefinition::Create()}}),
        record, Provider::ErrorDefinitionList{notFound},
        [this, notFound](const DataValuePtr& input) {
          const auto& id = static_cast<const Data::StringValue&>(
                               *static_cast<const Data::StructValue&>(*input).GetFields().at("id"))
                               .GetValue();
          if (id == "missing") {
            return Provider::Testing::Answer{nullptr,
                                             Data::ErrorValue::Create("demo.errors.not_found")};
          }
          auto value = Data::StructValue::Create("demo.record");
          value->SetField("id", Data::StringValue::Create(id));
          value->SetField("body", Data::StringValue::Create(std::string(size_, 'x')));
          auto tags = Data::ListValue::Create(Data::ListValue::kList);
          tags->push_back(Data::StringValue::Create("a\"b"));
          value->SetField("tags", tags);
          return Provider::Testing::Answer{value, nullptr};
        },
        &getCalls_);
    lookup_ = Provider::Testing::MakeMethod(
        "lookup",
        Data::StructDefinition::Create("operation-input",
                                       {{"n", Data::IntegerDefinition::Create()}}),
        Data::IntegerDefinition::Create(), Provider::ErrorDefinitionList{},
        [](const DataValuePtr& input) {
          const auto n = static_cast<const Data::IntegerValue&>(
                             *static_cast<const Data::StructValue&>(*input).GetFields().at("n"))
                             .GetValue();
          return Provider::Testing::Answer{Data::IntegerValue::Create(n * 2), nullptr};
        },
        &lookupCalls_);
    plain_ = Provider::LockFreeAsyncApiInterface::Create(
        Sorn::Core::InterfaceIdentifier::Create("demo.records"), {get_, lookup_});
  }

  Provider::AsyncApiInterfacePtr Kept(Provider::AnswerCache::Limits limits = {},
                                      std::function<std::string()> version = {}) {
    cache_ = std::make_shared<Provider::AnswerCache>(limits);
    return Provider::KeepAnswers(plain_, cache_, std::move(version));
  }

  static MethodResultPtr Call(const Provider::AsyncApiInterfacePtr& iface, const std::string& name,
                              const DataValuePtr& input) {
    Provider::AsyncApiMethodPtr method;
    Sorn::BaseMessageList messages;
    EXPECT_TRUE(iface->GetMethod(name, method, messages));
    MethodResultPtr answer;
    int answers = 0;
    method->Invoke(
        input,
        Sorn::Core::AsyncActivation::Create(std::make_shared<Sorn::Core::ExecutionContext>()),
        [&](MethodResultPtr result, Sorn::Progress, Sorn::Core::ResultContinuation) {
          ++answers;
          answer = std::move(result);
        });
    EXPECT_EQ(answers, 1);
    return answer;
  }

  static DataValuePtr Id(const std::string& id) {
    return Provider::Testing::Input({{"id", Data::StringValue::Create(id)}});
  }

  // The whole response text in the tagged or the clean form.
  static std::string Response(const MethodResultPtr& result, bool tagged,
                              const std::string& requestId = "7") {
    auto buffer = std::make_shared<std::stringbuf>();
    if (tagged) {
      Json::JsonApiResponseSerializer<Json::Secure>().SerializeResult(&requestId, result,
                                                                      Sorn::ORange(buffer), false);
    } else {
      Json::JsonApiDirectResponseSerializer<Json::Secure>().SerializeResult(
          &requestId, result, Sorn::ORange(buffer), false);
    }
    return buffer->str();
  }

  std::shared_ptr<Provider::AsyncApiMethodSignal> get_;
  std::shared_ptr<Provider::AsyncApiMethodSignal> lookup_;
  Provider::AsyncApiInterfacePtr plain_;
  std::shared_ptr<Provider::AnswerCache> cache_;
  std::atomic<int> getCalls_{0};
  std::atomic<int> lookupCalls_{0};
  std::size_t size_ = 5000;
};

// The second call of an input is answered from the cache, in either form
// with the very bytes of an answer written afresh; the texts are written
// once per form.
TEST_F(KeptAnswersTest, ARepeatedCallIsAnsweredFromTheCacheWithTheSameBytes) {
  const auto kept = Kept();
  for (const bool tagged : {true, false}) {
    const std::string fresh = Response(Call(plain_, "get", Id("pkg.a")), tagged);
    const auto first = Call(kept, "get", Id("pkg.a"));
    ASSERT_TRUE(first->GetKeptTexts());
    EXPECT_EQ(Response(first, tagged), fresh);
    const int calls = getCalls_;
    const auto again = Call(kept, "get", Id("pkg.a"));
    EXPECT_EQ(getCalls_, calls) << "the operation ran again";
    ASSERT_TRUE(again->GetKeptTexts());
    EXPECT_EQ(Response(again, tagged), fresh);
    // The request id is each call's own.
    const std::string other = Response(again, tagged, "other-id");
    EXPECT_NE(other.find("\"id\":\"other-id\""), std::string::npos);
    EXPECT_EQ(other.substr(other.find("\"result\"")), fresh.substr(fresh.find("\"result\"")));
  }
  EXPECT_EQ(cache_->Entries(), 1u);
  // Each form's text written once: the output's tree is not walked again.
  int writes = 0;
  const auto texts = Call(kept, "get", Id("pkg.a"))->GetKeptTexts();
  for (const auto form : {Sorn::Core::KeptTexts::kTagged, Sorn::Core::KeptTexts::kClean}) {
    texts->Text(form, [&writes] {
      ++writes;
      return std::string("written again");
    });
  }
  EXPECT_EQ(writes, 0);
}

// Inputs that differ in any way, operations, forms and versions never share
// an answer; errors are never kept.
TEST_F(KeptAnswersTest, DifferentInputsFormsAndVersionsDoNotCollide) {
  std::string version = "v1";
  const auto kept = Kept({}, [&version] { return version; });
  const std::vector<std::string> ids = {
      "a", "b", "a ", "", "A", "\"a\"", "a\nb", "\xc3\xa9", "demo.records.get"};
  for (int round = 0; round < 2; ++round) {
    for (const auto& id : ids) {
      for (const bool tagged : {true, false}) {
        EXPECT_EQ(Response(Call(kept, "get", Id(id)), tagged),
                  Response(Call(plain_, "get", Id(id)), tagged))
            << id << (tagged ? " tagged" : " clean");
      }
    }
  }
  EXPECT_EQ(cache_->Entries(), ids.size());
  // The same number under another operation, and an integer input.
  const auto lookup =
      Call(kept, "lookup", Provider::Testing::Input({{"n", Data::IntegerValue::Create(21)}}));
  EXPECT_EQ(Response(lookup, true),
            Response(Call(plain_, "lookup",
                          Provider::Testing::Input({{"n", Data::IntegerValue::Create(21)}})),
                     true));
  EXPECT_EQ(cache_->Entries(), ids.size() + 1);
  // The tagged and the clean text of one answer differ, each its own.
  const auto answer = Call(kept, "get", Id("a"));
  EXPECT_NE(Response(answer, true), Response(answer, false));
  // An error goes through every time and stays out.
  const int calls = getCalls_;
  EXPECT_TRUE(Call(kept, "get", Id("missing"))->IsError());
  EXPECT_TRUE(Call(kept, "get", Id("missing"))->IsError());
  EXPECT_EQ(getCalls_, calls + 2);
  EXPECT_EQ(cache_->Entries(), ids.size() + 1);
  // A new version makes new keys: the operation runs again.
  version = "v2";
  Call(kept, "get", Id("a"));
  EXPECT_EQ(getCalls_, calls + 3);
}

// Many distinct inputs keep the cache within its entries and its bytes;
// the answer used last stays, an answer too large or an input too long is
// answered but not kept.
TEST_F(KeptAnswersTest, TheBoundHoldsUnderManyDistinctInputs) {
  const Provider::AnswerCache::Limits limits{16, 256 * 1024};
  const auto kept = Kept(limits);
  size_ = 100;
  for (int i = 0; i < 2000; ++i) {
    const auto result = Call(kept, "get", Id("id-" + std::to_string(i)));
    Response(result, i % 2 == 0);
    ASSERT_LE(cache_->Entries(), limits.entries);
    ASSERT_LE(cache_->Bytes(), limits.bytes);
  }
  EXPECT_EQ(cache_->Entries(), limits.entries);
  const int calls = getCalls_;
  Call(kept, "get", Id("id-1999"));
  EXPECT_EQ(getCalls_, calls);
  Call(kept, "get", Id("id-0"));
  EXPECT_EQ(getCalls_, calls + 1);
  // Bytes bind before entries: answers of 20 kB, a few fit in 256 KiB.
  size_ = 20'000;
  for (int i = 0; i < 200; ++i) {
    const auto result = Call(kept, "get", Id("big-" + std::to_string(i)));
    Response(result, true);
    Response(result, false);
    ASSERT_LE(cache_->Bytes(), limits.bytes);
  }
  EXPECT_LT(cache_->Entries(), limits.entries);
  EXPECT_GT(cache_->Entries(), 0u);
  // Larger than an eighth of the bytes: answered, never kept.
  size_ = 40'000;
  const auto large = Call(kept, "get", Id("large"));
  EXPECT_FALSE(large->GetKeptTexts());
  EXPECT_NE(Response(large, true).find(std::string(40'000, 'x')), std::string::npos);
  // An input longer than a key may be: answered, never kept.
  size_ = 10;
  const std::string longId(Provider::AnswerCache::kMaxKeyBytes, 'k');
  EXPECT_FALSE(Call(kept, "get", Id(longId))->GetKeptTexts());
  EXPECT_FALSE(Call(kept, "get", Id(longId))->GetKeptTexts());
}

}  // namespace
}  // namespace KeptAnswersCases
