#include "sorn/metadata/services/MetadataServices.h"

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

// What every metadata service holds: the one container of its kind, shared
// by all the services over it.
template <typename Svc, typename Container>
class ServiceOver : public Svc::AsyncServiceInterface {
 public:
  explicit ServiceOver(std::shared_ptr<Container> container) : container_(std::move(container)) {}

 protected:
  const std::shared_ptr<Container> container_;
};

// "path.name", or the name alone at the root.
template <typename Identity>
std::string FullName(const Identity& identity) {
  if (!identity) return {};
  return identity->path.empty() ? identity->name : identity->path + "." + identity->name;
}

}  // namespace

// ---- CLI ------------------------------------------------------------------

namespace Cli {
namespace Namespace_Svc {

using Svc = Types::Namespace_Svc;

class AsyncServiceImpl final : public ServiceOver<Svc, MetadataContainer> {
 public:
  using ServiceOver::ServiceOver;

  void List(const Activation&, const AsyncResult<Svc::ListMethod::Result>& result) override {
    result.SetResult(container_->ListNamespaces());
  }
  void Get(const std::shared_ptr<const NamespaceIdentity>& identity, const Activation&,
           const AsyncResult<Svc::GetMethod::Result>& result) override {
    Complete(result, Found(identity ? container_->GetNamespace(identity) : nullptr,
                           NotFound(MessageIds::kCliNamespaceNotFound, FullName(identity))));
  }
  void Fingerprint(const Activation&,
                   const AsyncResult<Svc::FingerprintMethod::Result>& result) override {
    result.SetResult(container_->NamespaceFingerprint());
  }
};

}  // namespace Namespace_Svc

namespace CommandSvc {

using Svc = Types::CommandSvc;

class AsyncServiceImpl final : public ServiceOver<Svc, MetadataContainer> {
 public:
  using ServiceOver::ServiceOver;

  void List(const std::optional<std::string>& path, const Activation&,
            const AsyncResult<Svc::ListMethod::Result>& result) override {
    auto commands = container_->ListCommands(path);
    // Without a path an empty list is an answer; a path that names no
    // command names no namespace this client knows.
    if (path && commands.empty()) {
      result.SetError(NotFound(MessageIds::kCliNamespaceNotFound, *path).error);
      return;
    }
    result.SetResult(std::move(commands));
  }
  void Get(const std::shared_ptr<const CommandIdentity>& identity, const Activation&,
           const AsyncResult<Svc::GetMethod::Result>& result) override {
    Complete(result, Found(identity ? container_->GetCommand(identity) : nullptr,
                           NotFound(MessageIds::kCliCommandNotFound, FullName(identity))));
  }
  void Fingerprint(const Activation&,
                   const AsyncResult<Svc::FingerprintMethod::Result>& result) override {
    result.SetResult(container_->CommandFingerprint());
  }
};

}  // namespace CommandSvc

InterfaceList CreateServices(const std::shared_ptr<MetadataContainer>& container) {
  InterfaceList interfaces;
  interfaces.push_back(Types::Namespace_Svc::BindService(
      std::make_shared<Namespace_Svc::AsyncServiceImpl>(container)));
  interfaces.push_back(
      Types::CommandSvc::BindService(std::make_shared<CommandSvc::AsyncServiceImpl>(container)));
  return interfaces;
}

}  // namespace Cli

// ---- Metamodel ------------------------------------------------------------

namespace Metamodel {
namespace ComponentSvc {

using Svc = Types::ComponentSvc;

class AsyncServiceImpl final : public ServiceOver<Svc, MetadataContainer> {
 public:
  using ServiceOver::ServiceOver;

  void List(const Activation&, const AsyncResult<Svc::ListMethod::Result>& result) override {
    result.SetResult(container_->ListComponents());
  }
  void Get(const std::string& componentId, const Activation&,
           const AsyncResult<Svc::GetMethod::Result>& result) override {
    Complete(result, Found(container_->GetComponent(componentId),
                           NotFound(MessageIds::kMetamodelComponentNotFound, componentId)));
  }
  void Fingerprint(const std::string& componentId, const Activation&,
                   const AsyncResult<Svc::FingerprintMethod::Result>& result) override {
    Complete(result, FoundText(container_->GetComponentFingerprint(componentId),
                               NotFound(MessageIds::kMetamodelComponentNotFound, componentId)));
  }
};

}  // namespace ComponentSvc

namespace EnumerationSvc {

using Svc = Types::EnumerationSvc;

class AsyncServiceImpl final : public ServiceOver<Svc, MetadataContainer> {
 public:
  using ServiceOver::ServiceOver;

  void List(const Activation&, const AsyncResult<Svc::ListMethod::Result>& result) override {
    result.SetResult(container_->ListEnumerations());
  }
  void Get(const std::string& enumerationId, const Activation&,
           const AsyncResult<Svc::GetMethod::Result>& result) override {
    Complete(result, Found(container_->GetEnumeration(enumerationId),
                           NotFound(MessageIds::kMetamodelEnumerationNotFound, enumerationId)));
  }
};

}  // namespace EnumerationSvc

namespace PackageSvc {

using Svc = Types::PackageSvc;

class AsyncServiceImpl final : public ServiceOver<Svc, MetadataContainer> {
 public:
  using ServiceOver::ServiceOver;

  void List(const Activation&, const AsyncResult<Svc::ListMethod::Result>& result) override {
    result.SetResult(container_->ListPackages());
  }
  void Get(const std::string& packageId, const Activation&,
           const AsyncResult<Svc::GetMethod::Result>& result) override {
    Complete(result, Found(container_->GetPackage(packageId),
                           NotFound(MessageIds::kMetamodelPackageNotFound, packageId)));
  }
};

}  // namespace PackageSvc

namespace Resource::ModelSvc {

using Svc = Types::Resource::ModelSvc;

class AsyncServiceImpl final : public ServiceOver<Svc, MetadataContainer> {
 public:
  using ServiceOver::ServiceOver;

  void List(const std::string& resourceId, const Activation&,
            const AsyncResult<Svc::ListMethod::Result>& result) override {
    Complete(result, Found(container_->ListResourceModels(resourceId),
                           NotFound(MessageIds::kMetamodelResourceNotFound, resourceId)));
  }
};

}  // namespace Resource::ModelSvc

namespace ResourceSvc {

using Svc = Types::ResourceSvc;

class AsyncServiceImpl final : public ServiceOver<Svc, MetadataContainer> {
 public:
  using ServiceOver::ServiceOver;

  void List(const Activation&, const AsyncResult<Svc::ListMethod::Result>& result) override {
    result.SetResult(container_->ListResources());
  }
};

}  // namespace ResourceSvc

namespace Service::HiddenSvc {

using Svc = Types::Service::HiddenSvc;

class AsyncServiceImpl final : public ServiceOver<Svc, MetadataContainer> {
 public:
  using ServiceOver::ServiceOver;

  void List(const Activation&, const AsyncResult<Svc::ListMethod::Result>& result) override {
    result.SetResult(container_->ListHiddenServices());
  }
};

}  // namespace Service::HiddenSvc

namespace Service::OperationSvc {

using Svc = Types::Service::OperationSvc;

class AsyncServiceImpl final : public ServiceOver<Svc, MetadataContainer> {
 public:
  using ServiceOver::ServiceOver;

  void List(const std::string& serviceId, const Activation&,
            const AsyncResult<Svc::ListMethod::Result>& result) override {
    Complete(result, Found(container_->ListOperations(serviceId),
                           NotFound(MessageIds::kMetamodelServiceNotFound, serviceId)));
  }
  // The container gives null for an unknown service as for an unknown
  // operation; the one message names both.
  void Get(const std::string& serviceId, const std::string& operationId, const Activation&,
           const AsyncResult<Svc::GetMethod::Result>& result) override {
    Complete(result,
             Found(container_->GetOperation(serviceId, operationId),
                   NotFound(MessageIds::kMetamodelOperationNotFound, serviceId, operationId)));
  }
};

}  // namespace Service::OperationSvc

namespace ServiceSvc {

using Svc = Types::ServiceSvc;

class AsyncServiceImpl final : public ServiceOver<Svc, MetadataContainer> {
 public:
  using ServiceOver::ServiceOver;

  void List(const Activation&, const AsyncResult<Svc::ListMethod::Result>& result) override {
    result.SetResult(container_->ListServices());
  }
  void Get(const std::string& serviceId, const Activation&,
           const AsyncResult<Svc::GetMethod::Result>& result) override {
    Complete(result, Found(container_->GetService(serviceId),
                           NotFound(MessageIds::kMetamodelServiceNotFound, serviceId)));
  }
};

}  // namespace ServiceSvc

namespace StructureSvc {

using Svc = Types::StructureSvc;

class AsyncServiceImpl final : public ServiceOver<Svc, MetadataContainer> {
 public:
  using ServiceOver::ServiceOver;

  void List(const Activation&, const AsyncResult<Svc::ListMethod::Result>& result) override {
    result.SetResult(container_->ListStructures());
  }
  void Get(const std::string& structureId, const Activation&,
           const AsyncResult<Svc::GetMethod::Result>& result) override {
    Complete(result, Found(container_->GetStructure(structureId),
                           NotFound(MessageIds::kMetamodelStructureNotFound, structureId)));
  }
};

}  // namespace StructureSvc

InterfaceList CreateServices(const std::shared_ptr<MetadataContainer>& container) {
  InterfaceList interfaces;
  interfaces.push_back(Types::ComponentSvc::BindService(
      std::make_shared<ComponentSvc::AsyncServiceImpl>(container)));
  interfaces.push_back(Types::EnumerationSvc::BindService(
      std::make_shared<EnumerationSvc::AsyncServiceImpl>(container)));
  interfaces.push_back(
      Types::PackageSvc::BindService(std::make_shared<PackageSvc::AsyncServiceImpl>(container)));
  interfaces.push_back(Types::Resource::ModelSvc::BindService(
      std::make_shared<Resource::ModelSvc::AsyncServiceImpl>(container)));
  interfaces.push_back(
      Types::ResourceSvc::BindService(std::make_shared<ResourceSvc::AsyncServiceImpl>(container)));
  interfaces.push_back(Types::Service::HiddenSvc::BindService(
      std::make_shared<Service::HiddenSvc::AsyncServiceImpl>(container)));
  interfaces.push_back(Types::Service::OperationSvc::BindService(
      std::make_shared<Service::OperationSvc::AsyncServiceImpl>(container)));
  interfaces.push_back(
      Types::ServiceSvc::BindService(std::make_shared<ServiceSvc::AsyncServiceImpl>(container)));
  interfaces.push_back(Types::StructureSvc::BindService(
      std::make_shared<StructureSvc::AsyncServiceImpl>(container)));
  return interfaces;
}

}  // namespace Metamodel

// ---- Authentication -------------------------------------------------------

namespace Authentication {
namespace ComponentSvc {

using Svc = Types::ComponentSvc;

class AsyncServiceImpl final : public ServiceOver<Svc, MetadataContainer> {
 public:
  using ServiceOver::ServiceOver;

  void List(const Activation&, const AsyncResult<Svc::ListMethod::Result>& result) override {
    result.SetResult(container_->ListComponents());
  }
  void Get(const std::string& componentId, const Activation&,
           const AsyncResult<Svc::GetMethod::Result>& result) override {
    Complete(result, Found(container_->GetComponent(componentId),
                           NotFound(MessageIds::kAuthenticationComponentNotFound, componentId)));
  }
  void Fingerprint(const std::string& componentId, const Activation&,
                   const AsyncResult<Svc::FingerprintMethod::Result>& result) override {
    Complete(result,
             FoundText(container_->GetComponentFingerprint(componentId),
                       NotFound(MessageIds::kAuthenticationComponentNotFound, componentId)));
  }
};

}  // namespace ComponentSvc

namespace PackageSvc {

using Svc = Types::PackageSvc;

class AsyncServiceImpl final : public ServiceOver<Svc, MetadataContainer> {
 public:
  using ServiceOver::ServiceOver;

  void List(const Activation&, const AsyncResult<Svc::ListMethod::Result>& result) override {
    result.SetResult(container_->ListPackages());
  }
  void Get(const std::string& packageId, const Activation&,
           const AsyncResult<Svc::GetMethod::Result>& result) override {
    Complete(result, Found(container_->GetPackage(packageId),
                           NotFound(MessageIds::kAuthenticationPackageNotFound, packageId)));
  }
};

}  // namespace PackageSvc

namespace ServiceSvc {

using Svc = Types::ServiceSvc;

class AsyncServiceImpl final : public ServiceOver<Svc, MetadataContainer> {
 public:
  using ServiceOver::ServiceOver;

  void List(const Activation&, const AsyncResult<Svc::ListMethod::Result>& result) override {
    result.SetResult(container_->ListServices());
  }
  void Get(const std::string& serviceId, const Activation&,
           const AsyncResult<Svc::GetMethod::Result>& result) override {
    Complete(result, Found(container_->GetService(serviceId),
                           NotFound(MessageIds::kAuthenticationServiceNotFound, serviceId)));
  }
};

}  // namespace ServiceSvc

namespace Service::OperationSvc {

using Svc = Types::Service::OperationSvc;

class AsyncServiceImpl final : public ServiceOver<Svc, MetadataContainer> {
 public:
  using ServiceOver::ServiceOver;

  void List(const std::string& serviceId, const Activation&,
            const AsyncResult<Svc::ListMethod::Result>& result) override {
    Complete(result, Found(container_->ListOperations(serviceId),
                           NotFound(MessageIds::kAuthenticationServiceNotFound, serviceId)));
  }
  void Get(const std::string& serviceId, const std::string& operationId, const Activation&,
           const AsyncResult<Svc::GetMethod::Result>& result) override {
    Complete(result,
             Found(container_->GetOperation(serviceId, operationId),
                   NotFound(MessageIds::kAuthenticationOperationNotFound, serviceId, operationId)));
  }
};

}  // namespace Service::OperationSvc

InterfaceList CreateServices(const std::shared_ptr<MetadataContainer>& container) {
  InterfaceList interfaces;
  interfaces.push_back(Types::ComponentSvc::BindService(
      std::make_shared<ComponentSvc::AsyncServiceImpl>(container)));
  interfaces.push_back(
      Types::PackageSvc::BindService(std::make_shared<PackageSvc::AsyncServiceImpl>(container)));
  interfaces.push_back(
      Types::ServiceSvc::BindService(std::make_shared<ServiceSvc::AsyncServiceImpl>(container)));
  interfaces.push_back(Types::Service::OperationSvc::BindService(
      std::make_shared<Service::OperationSvc::AsyncServiceImpl>(container)));
  return interfaces;
}

}  // namespace Authentication
}  // namespace Sorn::Provider::Metadata
