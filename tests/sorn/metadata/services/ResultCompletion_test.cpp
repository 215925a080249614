// How a metadata answer that cannot be written reaches the caller: through
// the bound interfaces, with implementations that complete with records the
// containers never should hand out (a null record, a null identity in a
// list, a record with an unset member somewhere inside). Each must answer
// once, with internal_server_error and nothing else: none of the record,
// none of the conversion's messages.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sorn/core/protocol/JsonApiResponseSerializer.h"
#include "sorn/metadata/services/MetadataServices.h"

namespace {

namespace Metadata = Sorn::Provider::Metadata;
namespace Model = Metadata::Metamodel::Types;
namespace Cli = Metadata::Cli::Types;
namespace Authn = Metadata::Authentication::Types;
using Sorn::Core::AsyncActivationPtr;
using Sorn::Core::MethodResultPtr;
using Interface = std::shared_ptr<const Sorn::Provider::AsyncApiInterface>;

// The body the caller reads: the error's name over an empty object.
const std::string kInternalErrorBody =
    R"({"jsonrpc":"2.0","id":"1","result":{"error":{"ERROR":)"
    R"({"com.morvex.sorn.std.errors.internal_server_error":{}}}}})";

// Answers every get with the record it was given.
class PackageSvcStub final : public Model::PackageSvc::AsyncServiceInterface {
 public:
  // The record may be null or incomplete; it is kept as given and checked nowhere in the stub, so
  // whatever is wrong with it first shows when the bound method turns the answer into a value.
  explicit PackageSvcStub(std::shared_ptr<const Model::PackageInfo> record)
      : record_(std::move(record)) {}
  void List(const AsyncActivationPtr&,
            const Sorn::AsyncResult<std::list<std::string>>& result) override {
    // No case lists packages, so an empty list is enough to complete the interface.
    result.SetResult({});
  }
  void Get(const std::string&, const AsyncActivationPtr&,
           const Sorn::AsyncResult<Model::PackageSvc::GetMethod::Result>& result) override {
    result.SetResult(record_);
  }

 private:
  std::shared_ptr<const Model::PackageInfo> record_;
};

// Works as the package stub does, for structures: the id asked for is ignored, and the record
// given at construction is the answer, null included.
class StructureSvcStub final : public Model::StructureSvc::AsyncServiceInterface {
 public:
  explicit StructureSvcStub(std::shared_ptr<const Model::StructureInfo> record)
      : record_(std::move(record)) {}
  void List(const AsyncActivationPtr&,
            const Sorn::AsyncResult<std::list<std::string>>& result) override {
    result.SetResult({});
  }
  void Get(const std::string&, const AsyncActivationPtr&,
           const Sorn::AsyncResult<Model::StructureSvc::GetMethod::Result>& result) override {
    result.SetResult(record_);
  }

 private:
  std::shared_ptr<const Model::StructureInfo> record_;
};

// Lists the identities it was given; gets answer with a null record.
class CommandSvcStub final : public Cli::CommandSvc::AsyncServiceInterface {
 public:
  // The list may hold null entries. It is handed out as it came, so one stub type serves the
  // broken list as well as the empty one.
  explicit CommandSvcStub(Cli::CommandSvc::ListMethod::Result identities)
      : identities_(std::move(identities)) {}
  void List(const std::optional<std::string>&, const AsyncActivationPtr&,
            const Sorn::AsyncResult<Cli::CommandSvc::ListMethod::Result>& result) override {
    result.SetResult(identities_);
  }
  void Get(const std::shared_ptr<const Cli::CommandSvc::Identity>&, const AsyncActivationPtr&,
           const Sorn::AsyncResult<Cli::CommandSvc::GetMethod::Result>& result) override {
    result.SetResult(nullptr);
  }
  void Fingerprint(const AsyncActivationPtr&,
                   const Sorn::AsyncResult<std::string>& result) override {
    // EmptyAnswersAreValues relies on this empty string, which has to come out as an output and
    // not as an error.
    result.SetResult("");
  }

 private:
  Cli::CommandSvc::ListMethod::Result identities_;
};

// Holds no record, because a null package is the one answer its case needs; it takes the same
// failure through the authentication binding.
class AuthnPackageSvcStub final : public Authn::PackageSvc::AsyncServiceInterface {
 public:
  void List(const AsyncActivationPtr&,
            const Sorn::AsyncResult<std::list<std::string>>& result) override {
    result.SetResult({});
  }
  void Get(const std::string&, const AsyncActivationPtr&,
           const Sorn::AsyncResult<Authn::PackageSvc::GetMethod::Result>& result) override {
    result.SetResult(nullptr);
  }
};

// One call, answered synchronously; exactly one answer is expected.
MethodResultPtr Call(const Interface& iface, const std::string& method,
                     const std::vector<std::pair<std::string, Sorn::Data::DataValuePtr>>& fields) {
  Sorn::Provider::AsyncApiMethodPtr entry;
  Sorn::BaseMessageList messages;
  // The failure is recorded here and null returned, so a caller has to test the result before
  // using it.
  if (!iface->GetMethod(method, entry, messages)) {
    ADD_FAILURE() << "no method " << method;
    return nullptr;
  }
  auto input = Sorn::Data::StructValue::Create("operation-input");
  for (const auto& [name, value] : fields) input->SetField(name, value);
  // The count and the result are locals that the callback reaches by reference, so the answer has
  // to arrive while Invoke runs.
  int answers = 0;
  MethodResultPtr result;
  entry->Invoke(input, nullptr,
                [&](MethodResultPtr r, Sorn::Progress, Sorn::Core::ResultContinuation) {
                  ++answers;
                  result = std::move(r);
                });
  // EXPECT and not ASSERT, since a fatal check cannot be used in a function that returns a value.
  // The result goes back even when the count is wrong.
  EXPECT_EQ(answers, 1);
  return result;
}

// Writes a result as the JSON-RPC body a caller would read. The id "1" given here is the one in
// the expected bodies, so changing it means changing them too. The buffer is shared with the range
// the serializer writes to, and is read once the serializer is done.
std::string Body(const MethodResultPtr& result) {
  auto buffer = std::make_shared<std::stringbuf>();
  const std::string id = "1";
  Sorn::Protocol::Json::JsonApiResponseSerializer<Sorn::Protocol::Json::Secure>().SerializeResult(
      &id, result, Sorn::ORange(buffer), false);
  return buffer->str();
}

Sorn::Data::DataValuePtr Id(const std::string& text) {
  return Sorn::Data::StringValue::Create(text);
}

// Returned as non-const so that a test can still add constants or fields before the record is
// shared as const. Name and documentation are filled in, which leaves the member a test adds as
// the thing that can go wrong.
std::shared_ptr<Model::StructureInfo> Structure(const std::string& name) {
  auto structure = std::make_shared<Model::StructureInfo>();
  structure->name = name;
  structure->documentation = "A structure.";
  return structure;
}

// The structure must not be null, as its own name becomes its key in the package.
std::shared_ptr<Model::PackageInfo> Package(std::shared_ptr<const Model::StructureInfo> held) {
  auto package = std::make_shared<Model::PackageInfo>();
  package->name = "com.example";
  package->documentation = "A package.";
  package->structures[held->name] = std::move(held);
  return package;
}

// A constant as the reader makes it, but for its value, which is left unset.
std::shared_ptr<Model::ConstantInfo> ConstantWithoutValue() {
  // The type is filled in completely, as a builtin long. Left null it could make the record
  // unwritable by itself, and the case would then say nothing about the missing value.
  auto type = std::make_shared<Model::Type>();
  type->category = Model::TypeEnumerations::Category(Model::TypeEnumerations::Category::BUILTIN);
  type->builtin_type =
      Model::TypeEnumerations::BuiltinType(Model::TypeEnumerations::BuiltinType::LONG);
  auto constant = std::make_shared<Model::ConstantInfo>();
  constant->type = std::move(type);
  constant->documentation = "At most.";
  return constant;
}

TEST(MetadataResultCompletion, UnwritableRecordsAnswerABareInternalServerError) {
  // A sound record on the same road is answered, so what fails below is
  // the record alone.
  const auto sound = Package(Structure("com.example.item"));
  {
    // The nested structure's name is looked for in the body, which shows that the package is
    // written with what it holds and not just with its own name.
    const auto result =
        Call(Model::PackageSvc::BindService(std::make_shared<PackageSvcStub>(sound)), "get",
             {{"package_id", Id("com.example")}});
    ASSERT_TRUE(result && !result->IsError()) << Body(result);
    EXPECT_NE(Body(result).find("com.example.item"), std::string::npos) << Body(result);
  }

  // The gap lies deep: package, then structure, then the constant LIMIT, then its value. The
  // failure has to climb from there and replace the answer for the whole package.
  auto withConstant = Structure("com.example.limits");
  withConstant->constants["LIMIT"] = ConstantWithoutValue();
  auto withUntypedField = Structure("com.example.item");
  // Name and documentation are set and the type is not, so the type is what this field lacks.
  auto field = std::make_shared<Model::FieldInfo>();
  field->name = "id";
  field->documentation = "Its id.";
  withUntypedField->fields.push_back(field);
  auto identity = std::make_shared<Cli::CommandSvc::Identity>();
  identity->path = "com.example.tools";
  identity->name = "list";
  // The same identity as a data value, used as input for the null command case. It is complete, so
  // that the null record the stub answers with is what the case tests, and not a bad input.
  auto commandValue =
      Sorn::Data::StructValue::Create("com.morvex.sorn.metadata.cli.command.identity");
  commandValue->SetField("path", Id(identity->path));
  commandValue->SetField("name", Id(identity->name));

  struct Case {
    const char* what;
    Interface iface;
    std::string method;
    std::vector<std::pair<std::string, Sorn::Data::DataValuePtr>> input;
  };
  // The cases cover a gap inside a record, a null in place of a record and a null inside a list.
  // In the list the sound identity comes first, so the conversion has already met a good element
  // when it reaches the null. The null command case gives its stub an empty list because it calls
  // get, which does not read it.
  const std::vector<Case> cases = {
      {"package holding a constant without a value",
       Model::PackageSvc::BindService(std::make_shared<PackageSvcStub>(Package(withConstant))),
       "get",
       {{"package_id", Id("com.example")}}},
      {"structure holding a field without a type",
       Model::StructureSvc::BindService(std::make_shared<StructureSvcStub>(withUntypedField)),
       "get",
       {{"structure_id", Id("com.example.item")}}},
      {"null package",
       Model::PackageSvc::BindService(std::make_shared<PackageSvcStub>(nullptr)),
       "get",
       {{"package_id", Id("com.example")}}},
      {"null structure",
       Model::StructureSvc::BindService(std::make_shared<StructureSvcStub>(nullptr)),
       "get",
       {{"structure_id", Id("com.example.item")}}},
      {"command list with a null identity after a sound one",
       Cli::CommandSvc::BindService(std::make_shared<CommandSvcStub>(
           Cli::CommandSvc::ListMethod::Result{identity, nullptr})),
       "list",
       {}},
      {"null command",
       Cli::CommandSvc::BindService(
           std::make_shared<CommandSvcStub>(Cli::CommandSvc::ListMethod::Result{})),
       "get",
       {{"identity", commandValue}}},
      {"null authentication package",
       Authn::PackageSvc::BindService(std::make_shared<AuthnPackageSvcStub>()),
       "get",
       {{"package_id", Id("com.example")}}},
  };
  for (const auto& c : cases) {
    // Names the case in each failure below, as all of them share the same checks.
    SCOPED_TRACE(c.what);
    const auto result = Call(c.iface, c.method, c.input);
    ASSERT_TRUE(result && result->IsError()) << (result ? Body(result) : "no answer");
    // No output may stand beside the error, not even the part that could be converted, such as the
    // first identity of the list.
    EXPECT_EQ(result->GetOutput(), nullptr);
    const auto& error = result->GetError();
    EXPECT_EQ(error->GetName(), "com.morvex.sorn.std.errors.internal_server_error");
    // An error without fields has no place for a conversion message or a piece of the record; the
    // printed error shows what got in if this fails.
    EXPECT_TRUE(error->GetFields().empty()) << error->ToString();
    // The whole body is compared, so anything added on the way out fails too, even when the error
    // object itself is bare.
    EXPECT_EQ(Body(result), kInternalErrorBody);
  }
}

// An empty answer is an answer: an empty command list and an empty
// fingerprint are written as they are, not as errors.
TEST(MetadataResultCompletion, EmptyAnswersAreValues) {
  // The same stub type as in the failing command cases, here with an empty list; one interface
  // serves both calls below.
  const auto iface = Cli::CommandSvc::BindService(
      std::make_shared<CommandSvcStub>(Cli::CommandSvc::ListMethod::Result{}));
  auto result = Call(iface, "list", {});
  ASSERT_TRUE(result && !result->IsError()) << Body(result);
  // The empty list stands under "output" as [], where a failed answer would have "error" in its
  // place.
  EXPECT_EQ(Body(result), R"({"jsonrpc":"2.0","id":"1","result":{"output":[]}})");
  result = Call(iface, "fingerprint", {});
  ASSERT_TRUE(result && !result->IsError()) << Body(result);
  EXPECT_EQ(Body(result), R"({"jsonrpc":"2.0","id":"1","result":{"output":""}})");
}

}  // namespace
