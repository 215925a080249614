// The metadata services bound over containers in process: each call goes
// through the method (strict check, dispatch, result filter) and is answered
// exactly once; not_found leaves the implementation with its catalog text.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sorn/core/provider/AsyncApiMethod.h"
#include "sorn/metadata/services/MetadataServices.h"
#include "tests/sorn/core/protocol/JsonTestSupport.h"

namespace {

namespace Metadata = Sorn::Provider::Metadata;
using namespace JsonTest;
using Sorn::Core::MethodResultPtr;
using Sorn::Data::DataValuePtr;
using FieldList = std::vector<std::pair<std::string, DataValuePtr>>;

// The path is put together when the test binary loads. PYLO_METADATA_FIXTURES has to come from the
// build as a string naming a directory, with no slash at its end, since the slash is added here.
const std::string kFixture = std::string(PYLO_METADATA_FIXTURES) + "/pylo.json";

// GoogleTest makes a new object of this class for each test, so each one loads its own three
// containers, binds them and files the interfaces by name. Nothing a test does to a container
// reaches the next one.
class MetadataServicesTest : public ::testing::Test {
 protected:
  MetadataServicesTest() {
    auto cli = std::make_shared<Metadata::Cli::JsonMetadataContainer>();
    auto model = std::make_shared<Metadata::Metamodel::JsonMetadataContainer>();
    auto authn = std::make_shared<Metadata::Authentication::JsonMetadataContainer>();
    // A false result is what counts as a loaded source here. The checks are EXPECT because the
    // fatal ASSERT macros return from the function they stand in, which a constructor does not
    // allow, so after a failed load the binding below still runs.
    EXPECT_FALSE(Metadata::Cli::AddFileSource("pylo", kFixture, *cli));
    EXPECT_FALSE(Metadata::Metamodel::AddFileSource("pylo", kFixture, *model));
    EXPECT_FALSE(Metadata::Authentication::AddFileSource("pylo", kFixture, *authn));
    // The order of the three calls, cli, metamodel, then authentication, is part of what
    // InterfacesComeInTheirAreasOrder checks, so moving one breaks that test.
    for (const auto& list :
         {Metadata::Cli::CreateServices(cli), Metadata::Metamodel::CreateServices(model),
          Metadata::Authentication::CreateServices(authn)}) {
      for (const auto& iface : list) {
        // The name goes into order_ first, because the next line reads it back as the map key. Two
        // interfaces with one name would leave one entry in the map but two in order_, so the
        // order test would still show it.
        order_.push_back(iface->GetIdentifier()->GetName());
        interfaces_[order_.back()] = iface;
      }
    }
  }

  // One call of the method, answered synchronously; the answer is counted.
  MethodResultPtr Call(const std::string& service, const std::string& method,
                       const FieldList& fields = {}) {
    Sorn::Provider::AsyncApiMethodPtr entry;
    Sorn::BaseMessageList messages;
    // An unknown service name makes at() throw std::out_of_range, which GoogleTest reports as a
    // failure of the running test.
    const auto iface = interfaces_.at(service);
    // A missing method gives a null result besides the failure, which is why the tests check the
    // pointer before they read from it.
    if (!iface->GetMethod(method, entry, messages)) {
      ADD_FAILURE() << service << " has no " << method;
      return nullptr;
    }
    // The callback holds both locals by reference, so it must run before Call returns. No answer
    // leaves the count at 0 and two answers bring it to 2; either fails the check after Invoke,
    // and with two the later result is the one returned.
    int answers = 0;
    MethodResultPtr result;
    auto input = Struct("operation-input", {});
    for (const auto& [name, value] : fields) input->SetField(name, value);
    entry->Invoke(input, nullptr,
                  [&](MethodResultPtr r, Sorn::Progress, Sorn::Core::ResultContinuation) {
                    ++answers;
                    result = std::move(r);
                  });
    EXPECT_EQ(answers, 1) << service << " " << method;
    return result;
  }

  // Kept beside the map because the map sorts by name and so loses the order in which the
  // interfaces were bound.
  std::vector<std::string> order_;
  std::map<std::string, std::shared_ptr<const Sorn::Provider::AsyncApiInterface>> interfaces_;
};

TEST_F(MetadataServicesTest, InterfacesComeInTheirAreasOrder) {
  const std::string m = "com.morvex.sorn.metadata.";
  // Comparing whole vectors pins the names, their number and their order at once. The order is not
  // alphabetical: cli.namespace stands before cli.command, and metamodel.resource.model before
  // metamodel.resource.
  EXPECT_EQ(order_, (std::vector<std::string>{
                        m + "cli.namespace", m + "cli.command", m + "metamodel.component",
                        m + "metamodel.enumeration", m + "metamodel.package",
                        m + "metamodel.resource.model", m + "metamodel.resource",
                        m + "metamodel.service.hidden", m + "metamodel.service.operation",
                        m + "metamodel.service", m + "metamodel.structure",
                        m + "authentication.component", m + "authentication.package",
                        m + "authentication.service", m + "authentication.service.operation"}));
}

// Misses answer not_found with one catalog message; the error passes the
// result filter and the method's error check unchanged.
TEST_F(MetadataServicesTest, MissesAnswerNotFoundWithTheCatalogText) {
  const std::string m = "com.morvex.sorn.metadata.";
  struct Case {
    std::string service;
    std::string method;
    FieldList fields;
    std::string id;
    std::string text;
  };
  // Lists and fingerprints stand here beside gets: listing under an unknown parent is a miss, not
  // an empty list. An operation is quoted as its service with the operation in brackets, so "a.b"
  // and "get" give a.b[get].
  const std::vector<Case> cases = {
      {m + "metamodel.service.operation",
       "get",
       {{"service_id", Str("a.b")}, {"operation_id", Str("get")}},
       "sorn.metada.metamodel.operation.not.found",
       "Metamodel operation not found: a.b[get]"},
      {m + "metamodel.component",
       "fingerprint",
       {{"component_id", Str("x")}},
       "sorn.metada.metamodel.component.not.found",
       "Metamodel component not found: x"},
      {m + "metamodel.resource.model",
       "list",
       {{"resource_id", Str("r")}},
       "sorn.metada.metamodel.resource.not.found",
       "Metamodel resource not found: r"},
      {m + "cli.command",
       "list",
       {{"path", Opt(Str("p"))}},
       "sorn.metada.cli.namespace.not.found",
       "Cli namespace not found: p"},
      {m + "authentication.service.operation",
       "get",
       {{"service_id", Str("s")}, {"operation_id", Str("o")}},
       "sorn.metada.authentication.operation.not.found",
       "Authentication operation not found: s[o]"},
      {m + "authentication.component",
       "get",
       {{"component_id", Str("y")}},
       "sorn.metada.authentication.component.not.found",
       "Authentication component not found: y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service + " " + c.method);
    const auto result = Call(c.service, c.method, c.fields);
    // ASSERT, because GetError is read next; a failure here ends the test and skips the cases
    // after it.
    ASSERT_TRUE(result && result->IsError());
    const auto& error = result->GetError();
    EXPECT_EQ(error->GetName(), "com.morvex.sorn.std.errors.not_found");
    const std::string text = error->ToString();
    EXPECT_NE(text.find(c.id), std::string::npos) << text;
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
  }
}

// The id that missed is quoted cut: a client's megabytes of id come back
// as a few hundred bytes.
TEST_F(MetadataServicesTest, AMissQuotesAHugeIdCut) {
  // Both ids have this length, so about 4.8 million characters go in and fewer than 4,000 may come
  // back.
  const std::string huge(2'400'000, 'i');
  const auto result = Call("com.morvex.sorn.metadata.metamodel.service.operation", "get",
                           {{"service_id", Str(huge)}, {"operation_id", Str(huge)}});
  ASSERT_TRUE(result && result->IsError());
  const std::string text = result->GetError()->ToString();
  EXPECT_LT(text.size(), 4'000U);
  // The text before the id and the dots after it fix the cut at exactly 256 characters: 255 or 257
  // would not match.
  EXPECT_NE(text.find("Metamodel operation not found: " + std::string(256, 'i') + "...["),
            std::string::npos);
}

TEST_F(MetadataServicesTest, HitsAnswerWithTheContainersRecords) {
  const std::string m = "com.morvex.sorn.metadata.";
  auto result = Call(m + "metamodel.service.hidden", "list");
  ASSERT_TRUE(result && !result->IsError());
  // The values are compared by their printed form, since comparing the pointers would tell only
  // whether they are the same object.
  EXPECT_EQ(result->GetOutput()->ToString(), List({}, 1)->ToString());
  result = Call(m + "metamodel.component", "list");
  ASSERT_TRUE(result && !result->IsError());
  EXPECT_EQ(result->GetOutput()->ToString(), List({Str("pylo")}, 1)->ToString());
  result = Call(m + "cli.command", "fingerprint");
  ASSERT_TRUE(result && !result->IsError());
  // Only the length is compared, with that of an eight-character string, so the test does not
  // depend on which fingerprint the fixture yields.
  EXPECT_EQ(result->GetOutput()->ToString().size(), Str("00000000")->ToString().size());
}

}  // namespace
