/*
 * Pins down the canonical text that definitions are turned into, and the checksum computed over a
 * map of interfaces. The first tests adapt single definitions and compare the text literally,
 * because a change in its wording would change the checksums built on it. The later tests pass
 * fake interfaces, which carry only names and definitions, to the checksum function and compare
 * the result with a fixed digest. The order in which things are declared plays no part: struct
 * fields, operations and interfaces are taken by name.
 */
#include "sorn/core/provider/detail/DefinitionDigest.h"

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sorn/core/validation/RawDefinitionAdapter.h"

namespace Sorn::Provider {
namespace {

using namespace Sorn::Data;

std::string Text(const DataDefinitionPtr& definition) {
  std::ostringstream out;
  BaseMessageList messages;
  RawDefinitionAdapter::Adapt(definition, out, messages);
  // A message here marks the test as failed but does not end it, so the text is still returned for
  // comparison.
  EXPECT_TRUE(messages.empty());
  return out.str();
}

DataDefinitionPtr Str() { return StringDefinition::Create(); }
DataDefinitionPtr Long() { return IntegerDefinition::Create(); }

TEST(DefinitionDigestTest, CanonicalTextOfEachKind) {
  auto ref = StructRefDefinition::Create("n");
  auto recursive = StructDefinition::Create("n", {{"children", ListDefinition::Create(ref)}});
  // Closes the loop: n now holds a list of references to n. The text still comes to an end, since
  // a reference writes its name as STRUCTURE_REFn and is not followed.
  ref->SetTarget(recursive);

  // Parts are joined without separators, and the angle brackets appear only when there are fields.
  // Fields come out sorted: x.y is given b before a, but a is written first. A union case counts
  // as an optional of its type, and a string limited by a predicate as a plain STRING.
  const std::vector<std::pair<DataDefinitionPtr, std::string>> cases = {
      {VoidDefinition::Create(), "VOID"},
      {OpaqueDefinition::Create(), "OPAQUE"},
      {Long(), "LONG"},
      {DoubleDefinition::Create(), "DOUBLE"},
      {BooleanDefinition::Create(), "BOOLEAN"},
      {Str(), "STRING"},
      {IsOneOfDefinition::Create([](const std::string&) { return true; }), "STRING"},
      {OptionalDefinition::Create(Str()), "OPTIONALSTRING"},
      {ListDefinition::Create(OptionalDefinition::Create(Long())), "LISTOPTIONALLONG"},
      {UnionCaseDefinition::Create(Long(), "tag", [](const std::string&) { return 1; }),
       "OPTIONALLONG"},
      {StructDefinition::Create(
           "x.y",
           {{"b", OptionalDefinition::Create(ListDefinition::Create(Long()))}, {"a", Str()}}),
       "STRUCTUREx.y<aSTRINGbOPTIONALLISTLONG>"},
      {StructDefinition::Create("s", {}), "STRUCTUREs"},
      {StructDefinition::Create(
           "o", {{"in", StructDefinition::Create("i", {{"v", Long()}})}, {"z", Str()}}),
       "STRUCTUREo<inSTRUCTUREi<vLONG>zSTRING>"},
      {ErrorDefinition::Create("com.e.bad", {{"messages", ListDefinition::Create(Str())}}),
       "ERRORcom.e.bad<messagesLISTSTRING>"},
      {ErrorDefinition::Create("com.e.plain", {}), "ERRORcom.e.plain"},
      {recursive, "STRUCTUREn<childrenLISTSTRUCTURE_REFn>"},
      {ref, "STRUCTURE_REFn"},
      {DynamicStructureDefinition::Create(), "DYNAMIC_STRUCTURE"},
      {DynamicStructureDefinition::Create({{"z", Long()}, {"a", Str()}}),
       "DYNAMIC_STRUCTURE<aSTRINGzLONG>"},
  };
  for (const auto& [definition, text] : cases) {
    EXPECT_EQ(Text(definition), text) << definition->ToString();
  }
}

TEST(DefinitionDigestTest, OnlyNamesAndKindsCount) {
  // The allowed values are hidden inside a predicate, which has no text of its own, so both
  // versions come out as STRING.
  const auto oneOf = [](std::vector<std::string> allowed) {
    return IsOneOfDefinition::Create([allowed](const std::string& t) {
      return std::find(allowed.begin(), allowed.end(), t) != allowed.end();
    });
  };
  // Tag and state leave no trace either: both versions give OPTIONALSTRING.
  const auto unionCase = [](const std::string& tag, int state) {
    return UnionCaseDefinition::Create(Str(), tag, [state](const std::string&) { return state; });
  };
  // Whether a reference already has its target must not matter, as both write STRUCTURE_REFt.
  auto unresolved = StructRefDefinition::Create("t");
  auto resolved = StructRefDefinition::Create("t");
  const auto target = StructDefinition::Create("t", {{"f", Long()}});
  resolved->SetTarget(target);

  EXPECT_EQ(Text(oneOf({"a"})), Text(oneOf({"b", "c"})));
  EXPECT_EQ(Text(unionCase("k", 0)), Text(unionCase("other", 1)));
  EXPECT_EQ(Text(unresolved), Text(resolved));
  EXPECT_NE(Text(StructDefinition::Create("s", {{"a", Str()}})),
            Text(StructDefinition::Create("s", {{"b", Str()}})));
  EXPECT_NE(Text(StructDefinition::Create("s", {{"a", Str()}})),
            Text(StructDefinition::Create("r", {{"a", Str()}})));
}

TEST(DefinitionDigestTest, DeepDefinitionsDoNotRecurse) {
  // Deep enough that a stack frame or more per level could exhaust the stack, so the adapter has
  // to walk the nesting in a loop.
  constexpr int kDepth = 100000;
  DataDefinitionPtr definition = Long();
  for (int i = 0; i < kDepth; ++i) {
    definition = ListDefinition::Create(definition);
  }
  const std::string text = Text(definition);
  // Each list adds the four letters of LIST and the innermost type the four of LONG, so the size
  // is 4 * 100000 + 4 = 400004.
  ASSERT_EQ(text.size(), 4u * kDepth + 4u);
  EXPECT_EQ(text.substr(0, 8), "LISTLIST");
  EXPECT_EQ(text.substr(text.size() - 8), "LISTLONG");
}

class FakeMethod final : public AsyncApiMethod {
 public:
  FakeMethod(std::string name, DataDefinitionPtr input, DataDefinitionPtr output,
             ErrorDefinitionList errors)
      : name_(std::move(name)),
        input_(std::move(input)),
        output_(std::move(output)),
        errors_(std::move(errors)) {}

  const std::string& GetName() const override { return name_; }
  DataDefinitionPtr GetInputDefinition() const override { return input_; }
  DataDefinitionPtr GetOutputDefinition() const override { return output_; }
  const ErrorDefinitionList& GetErrorDefinitions() const override { return errors_; }
  // Ignores the callback, so a caller waiting for an answer would never get one. The methods serve
  // only as descriptions here.
  void Invoke(std::shared_ptr<const DataValue>, Core::AsyncActivationPtr,
              Core::ResultCallback) override {}

 private:
  std::string name_;
  DataDefinitionPtr input_;
  DataDefinitionPtr output_;
  ErrorDefinitionList errors_;
};

class FakeInterface final : public AsyncApiInterface {
 public:
  FakeInterface(const std::string& name, const std::vector<std::shared_ptr<FakeMethod>>& methods)
      : id_(Core::InterfaceIdentifier::Create(name)) {
    for (const auto& method : methods) {
      methods_[method->GetName()] = method;
    }
  }

  const Core::InterfaceIdentifierPtr& GetIdentifier() const override { return id_; }
  // definition_ is not set anywhere, so this gives a null pointer, and GetMethod below finds
  // nothing. The digest therefore has to work from GetIdentifier and GetMethods.
  const std::shared_ptr<const Core::InterfaceDefinition>& GetDefinition() const override {
    return definition_;
  }
  bool GetMethod(const std::string&, AsyncApiMethodPtr&, BaseMessageList&) const override {
    return false;
  }
  const MethodTable& GetMethods() const override { return methods_; }

 private:
  Core::InterfaceIdentifierPtr id_;
  std::shared_ptr<const Core::InterfaceDefinition> definition_;
  MethodTable methods_;
};

std::vector<AsyncApiInterfacePtr> SampleInterfaces() {
  // The fields are out of order too, b before a, so the expected digest is reached only by
  // ordering interfaces, operations and fields alike.
  auto add = std::make_shared<FakeMethod>(
      "add", StructDefinition::Create("add_in", {{"b", Long()}, {"a", Long()}}), Long(),
      ErrorDefinitionList{ErrorDefinition::Create("com.e.overflow", {})});
  auto reset = std::make_shared<FakeMethod>("reset", StructDefinition::Create("reset_in", {}),
                                            VoidDefinition::Create(), ErrorDefinitionList{});
  auto ping = std::make_shared<FakeMethod>(
      "ping", StructDefinition::Create("ping_in", {{"msg", OptionalDefinition::Create(Str())}}),
      Str(), ErrorDefinitionList{});
  // Operations deliberately out of name order.
  return {std::make_shared<FakeInterface>("com.example.calc", std::vector{reset, add}),
          std::make_shared<FakeInterface>("com.example.a", std::vector{ping})};
}

TEST(DefinitionDigestTest, ChecksumOfInterfaces) {
  // The canonical bytes, in interface then operation name order:
  //   com.example.a ping STRUCTUREping_in<msgOPTIONALSTRING> STRING
  //   com.example.calc add STRUCTUREadd_in<aLONGbLONG> LONG ERRORcom.e.overflow
  //                    reset STRUCTUREreset_in VOID
  // written without the blanks; digest from md5sum.
  const std::string expected = "3f372975eda19f5d4641a3a7c6559899";

  const auto interfaces = SampleInterfaces();
  InterfaceMap forward;
  InterfaceMap backward;
  // Both maps get the same interfaces, one from the front and one from the back, so equal digests
  // show that the order of insertion does not leak in.
  for (auto it = interfaces.begin(); it != interfaces.end(); ++it) {
    forward.emplace((*it)->GetIdentifier(), *it);
  }
  for (auto it = interfaces.rbegin(); it != interfaces.rend(); ++it) {
    backward.emplace((*it)->GetIdentifier(), *it);
  }
  EXPECT_EQ(ComputeInterfacesChecksum(forward), expected);
  EXPECT_EQ(ComputeInterfacesChecksum(backward), expected);
}

TEST(DefinitionDigestTest, EmptyMapDigestsNoBytes) {
  // With no interfaces no bytes are digested, but the result is still a full digest of 32 hex
  // digits and not an empty string.
  EXPECT_EQ(ComputeInterfacesChecksum(InterfaceMap{}), "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
}  // namespace Sorn::Provider
