#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/stats/StatsInterfaces.h"

namespace AdministratorServicesCases {
namespace {

using Sorn::Provider::AsyncApiInterface;
using Sorn::Provider::AsyncApiInterfacePtr;

// An interface of the given identifier and nothing else.
class NamedInterface final : public AsyncApiInterface {
 public:
  explicit NamedInterface(const std::string& name)
      : id_(Sorn::Core::InterfaceIdentifier::Create(name)) {}
  const Sorn::Core::InterfaceIdentifierPtr& GetIdentifier() const override { return id_; }
  const std::shared_ptr<const Sorn::Core::InterfaceDefinition>& GetDefinition() const override {
    return definition_;
  }
  bool GetMethod(const std::string&, Sorn::Provider::AsyncApiMethodPtr&,
                 Sorn::BaseMessageList&) const override {
    return false;
  }
  const MethodTable& GetMethods() const override { return methods_; }

 private:
  Sorn::Core::InterfaceIdentifierPtr id_;
  std::shared_ptr<const Sorn::Core::InterfaceDefinition> definition_;
  MethodTable methods_;
};

std::vector<AsyncApiInterfacePtr> Bound(const std::vector<std::string>& names) {
  std::vector<AsyncApiInterfacePtr> out;
  for (const auto& name : names) out.push_back(std::make_shared<NamedInterface>(name));
  return out;
}

const std::vector<std::string> kApplication = {
    "com.morvex.stats.provider.counters", "com.morvex.stats.provider.queries",
    "com.morvex.stats.provider.stream", "com.morvex.pylo.farwind"};

TEST(AdministratorServices, TheApplicationServicesAreTheAdministrators) {
  std::set<std::string> names;
  for (const auto& id : AdministratorServicesOf(Bound(kApplication))) names.insert(id->GetName());
  EXPECT_EQ(names, std::set<std::string>(kApplication.begin(), kApplication.end()));
}

// The code's bound services and the metadata files' list disagree either
// way: the daemon must not start with a service open that the files guard,
// nor one guarded that they leave open.
TEST(AdministratorServices, ADisagreementWithTheMetadataFilesIsRefused) {
  auto extra = kApplication;
  extra.push_back("com.morvex.pylo.unlisted");
  EXPECT_THROW(AdministratorServicesOf(Bound(extra)), std::logic_error);
  auto missing = kApplication;
  missing.pop_back();
  EXPECT_THROW(AdministratorServicesOf(Bound(missing)), std::logic_error);
}

}  // namespace
}  // namespace AdministratorServicesCases
