#include "sorn/metadata/services/MetadataServices.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sorn/binding/Outcome.h"
#include "sorn/metadata/store/Messages.h"

namespace Sorn::Provider::Metadata {
namespace {

using Activation = Core::AsyncActivationPtr;

// The one answer to a lookup that misses: not_found with one catalog message
// naming what was asked for.
Failure NotFound(const char* id, std::string_view argument) {
  return {MakeNotFoundError({MakeMetadataMessage(id, argument)})};
}

Failure NotFound(const char* id, std::string_view first, std::string_view second) {
  return {MakeNotFoundError({MakeMetadataMessage(id, first, second)})};
}

// A record, or not_found when the container had none.
template <typename T>
Outcome<std::shared_ptr<const T>> Found(std::shared_ptr<const T> record, Failure missing) {
  if (!record) return missing;
  return record;
}

// An optional list (or set), or not_found when the container left it unset.
template <typename T>
Outcome<T> Found(std::optional<T> items, Failure missing) {
  if (!items) return missing;
  return std::move(*items);
}

// A fingerprint text; an empty one means the component is unknown.
Outcome<std::string> FoundText(std::string text, Failure missing) {
  if (text.empty()) return missing;
  return text;
}

// "path.name", or the name alone at the root.
template <typename Identity>
std::string FullName(const Identity& identity) {
  if (!identity) return {};
  return identity->path.empty() ? identity->name : identity->path + "." + identity->name;
}

// Every metadata service is one List/Get service: the one container of its
// kind (shared by all the services over it) and, for each method of its
// interface, one of the answers below, which reads the container once. Each
// answer is a layer that overrides its method; Serve stacks them over the
// interface, and a method left without an answer does not compile.
template <typename S, typename Container>
class ServiceOver : public S::AsyncServiceInterface {
 public:
  using Svc = S;
  explicit ServiceOver(std::shared_ptr<Container> container) : container_(std::move(container)) {}

 protected:
  Container& Read() const { return *container_; }

 private:
  const std::shared_ptr<Container> container_;
};

// List(): all the container holds.
template <auto kList>
struct ListAll {
  template <typename Base>
  class On : public Base {
   public:
    using Base::Base;
    void List(const Activation&,
              const AsyncResult<typename Base::Svc::ListMethod::Result>& result) override {
      result.SetResult(std::invoke(kList, this->Read()));
    }
  };
};

// List(id): what the container holds under an id, not_found when none.
template <auto kList, const char* kMissing>
struct ListOf {
  template <typename Base>
  class On : public Base {
   public:
    using Base::Base;
    void List(const std::string& id, const Activation&,
              const AsyncResult<typename Base::Svc::ListMethod::Result>& result) override {
      Complete(result, Found(std::invoke(kList, this->Read(), id), NotFound(kMissing, id)));
    }
  };
};

// List(optional path): without a path an empty list is an answer; a path
// that names no entry names no namespace this client knows.
template <auto kList, const char* kMissing>
struct ListUnder {
  template <typename Base>
  class On : public Base {
   public:
    using Base::Base;
    void List(const std::optional<std::string>& path, const Activation&,
              const AsyncResult<typename Base::Svc::ListMethod::Result>& result) override {
      auto entries = std::invoke(kList, this->Read(), path);
      if (path && entries.empty()) {
        result.SetError(NotFound(kMissing, *path).error);
        return;
      }
      result.SetResult(std::move(entries));
    }
  };
};

// Get(id): the record of an id, not_found when none.
template <auto kGet, const char* kMissing>
struct GetById {
  template <typename Base>
  class On : public Base {
   public:
    using Base::Base;
    void Get(const std::string& id, const Activation&,
             const AsyncResult<typename Base::Svc::GetMethod::Result>& result) override {
      Complete(result, Found(std::invoke(kGet, this->Read(), id), NotFound(kMissing, id)));
    }
  };
};

// Get(id, member id): the container gives null for an unknown id as for an
// unknown member; the one message names both.
template <auto kGet, const char* kMissing>
struct GetByIds {
  template <typename Base>
  class On : public Base {
   public:
    using Base::Base;
    void Get(const std::string& id, const std::string& memberId, const Activation&,
             const AsyncResult<typename Base::Svc::GetMethod::Result>& result) override {
      Complete(result, Found(std::invoke(kGet, this->Read(), id, memberId),
                             NotFound(kMissing, id, memberId)));
    }
  };
};

// Get(identity): the record of a path and name, not_found naming them.
template <typename Identity, auto kGet, const char* kMissing>
struct GetByIdentity {
  template <typename Base>
  class On : public Base {
   public:
    using Base::Base;
    void Get(const std::shared_ptr<const Identity>& identity, const Activation&,
             const AsyncResult<typename Base::Svc::GetMethod::Result>& result) override {
      Complete(result, Found(identity ? std::invoke(kGet, this->Read(), identity) : nullptr,
                             NotFound(kMissing, FullName(identity))));
    }
  };
};

// Fingerprint(): the fingerprint of all the container holds.
template <auto kFingerprint>
struct FingerprintAll {
  template <typename Base>
  class On : public Base {
   public:
    using Base::Base;
    void Fingerprint(
        const Activation&,
        const AsyncResult<typename Base::Svc::FingerprintMethod::Result>& result) override {
      result.SetResult(std::invoke(kFingerprint, this->Read()));
    }
  };
};

// Fingerprint(id): that of one component, not_found when it is unknown.
template <auto kFingerprint, const char* kMissing>
struct FingerprintOf {
  template <typename Base>
  class On : public Base {
   public:
    using Base::Base;
    void Fingerprint(
        const std::string& id, const Activation&,
        const AsyncResult<typename Base::Svc::FingerprintMethod::Result>& result) override {
      Complete(result,
               FoundText(std::invoke(kFingerprint, this->Read(), id), NotFound(kMissing, id)));
    }
  };
};

template <typename Svc, typename Container, typename... Answers>
struct Stacked {
  using Type = ServiceOver<Svc, Container>;
};

template <typename Svc, typename Container, typename First, typename... Rest>
struct Stacked<Svc, Container, First, Rest...> {
  using Type = typename First::template On<typename Stacked<Svc, Container, Rest...>::Type>;
};

// The bound service Svc over the container, its methods answered by Answers.
template <typename Svc, typename... Answers, typename Container>
std::shared_ptr<const AsyncApiInterface> Serve(const std::shared_ptr<Container>& container) {
  using Implementation = typename Stacked<Svc, Container, Answers...>::Type;
  return Svc::BindService(std::make_shared<Implementation>(container));
}

}  // namespace

namespace Cli {

InterfaceList CreateServices(const std::shared_ptr<MetadataContainer>& container) {
  using C = MetadataContainer;
  return {
      Serve<Types::Namespace_Svc, ListAll<&C::ListNamespaces>,
            GetByIdentity<NamespaceIdentity, &C::GetNamespace, MessageIds::kCliNamespaceNotFound>,
            FingerprintAll<&C::NamespaceFingerprint>>(container),
      Serve<Types::CommandSvc, ListUnder<&C::ListCommands, MessageIds::kCliNamespaceNotFound>,
            GetByIdentity<CommandIdentity, &C::GetCommand, MessageIds::kCliCommandNotFound>,
            FingerprintAll<&C::CommandFingerprint>>(container)};
}

}  // namespace Cli

namespace Metamodel {

InterfaceList CreateServices(const std::shared_ptr<MetadataContainer>& container) {
  using C = MetadataContainer;
  using namespace MessageIds;
  return {
      Serve<Types::ComponentSvc, ListAll<&C::ListComponents>,
            GetById<&C::GetComponent, kMetamodelComponentNotFound>,
            FingerprintOf<&C::GetComponentFingerprint, kMetamodelComponentNotFound>>(container),
      Serve<Types::EnumerationSvc, ListAll<&C::ListEnumerations>,
            GetById<&C::GetEnumeration, kMetamodelEnumerationNotFound>>(container),
      Serve<Types::PackageSvc, ListAll<&C::ListPackages>,
            GetById<&C::GetPackage, kMetamodelPackageNotFound>>(container),
      Serve<Types::Resource::ModelSvc, ListOf<&C::ListResourceModels, kMetamodelResourceNotFound>>(
          container),
      Serve<Types::ResourceSvc, ListAll<&C::ListResources>>(container),
      Serve<Types::Service::HiddenSvc, ListAll<&C::ListHiddenServices>>(container),
      Serve<Types::Service::OperationSvc, ListOf<&C::ListOperations, kMetamodelServiceNotFound>,
            GetByIds<&C::GetOperation, kMetamodelOperationNotFound>>(container),
      Serve<Types::ServiceSvc, ListAll<&C::ListServices>,
            GetById<&C::GetService, kMetamodelServiceNotFound>>(container),
      Serve<Types::StructureSvc, ListAll<&C::ListStructures>,
            GetById<&C::GetStructure, kMetamodelStructureNotFound>>(container)};
}

}  // namespace Metamodel

namespace Authentication {

InterfaceList CreateServices(const std::shared_ptr<MetadataContainer>& container) {
  using C = MetadataContainer;
  using namespace MessageIds;
  return {Serve<Types::ComponentSvc, ListAll<&C::ListComponents>,
                GetById<&C::GetComponent, kAuthenticationComponentNotFound>,
                FingerprintOf<&C::GetComponentFingerprint, kAuthenticationComponentNotFound>>(
              container),
          Serve<Types::PackageSvc, ListAll<&C::ListPackages>,
                GetById<&C::GetPackage, kAuthenticationPackageNotFound>>(container),
          Serve<Types::ServiceSvc, ListAll<&C::ListServices>,
                GetById<&C::GetService, kAuthenticationServiceNotFound>>(container),
          Serve<Types::Service::OperationSvc,
                ListOf<&C::ListOperations, kAuthenticationServiceNotFound>,
                GetByIds<&C::GetOperation, kAuthenticationOperationNotFound>>(container)};
}

}  // namespace Authentication
}  // namespace Sorn::Provider::Metadata
