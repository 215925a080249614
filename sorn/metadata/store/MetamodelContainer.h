#pragma once

// The metamodel metadata container: one source per metadata file (its
// "metamodel" member read into a component with its packages, services,
// operations, structures and enumerations, and the resource types the
// structures model), and the queries of the metamodel metadata services
// over all sources. Queries never fail: absence is an empty result.
// Thread-safe (one mutex over the sources); records handed out are shared
// and never changed.

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "sorn/metadata/store/Errors.h"
#include "sorn/metadata/store/detail/Json.h"
#include "sorn/metadata/store/detail/SourceStore.h"
#include "sorn/metadata/types/Metamodel.h"

namespace Sorn::Provider::Metadata::Metamodel {

namespace Types = ::Com::Morvex::Sorn::Metadata::Metamodel;
using CreateSpec = Types::SourceSvc::CreateSpec;
using SourceInfo = Types::SourceSvc::Info;

// The source operations first, then the queries.
class MetadataContainer : public SourceOperations<CreateSpec, SourceInfo> {
 public:
  // Queries: sources in id order, then components and packages in name
  // order; lists keep duplicates, gets return the first hit.
  virtual std::list<std::string> ListComponents() = 0;
  virtual std::shared_ptr<const Types::ComponentData> GetComponent(const std::string& id) = 0;
  virtual std::string GetComponentFingerprint(const std::string& id) = 0;
  virtual std::list<std::string> ListPackages() = 0;
  virtual std::shared_ptr<const Types::PackageInfo> GetPackage(const std::string& id) = 0;
  virtual std::list<std::string> ListServices() = 0;
  virtual std::shared_ptr<const Types::ServiceInfo> GetService(const std::string& id) = 0;
  // Unset when no package holds the service.
  virtual std::optional<std::list<std::string>> ListOperations(const std::string& serviceId) = 0;
  virtual std::shared_ptr<const Types::OperationInfo> GetOperation(
      const std::string& serviceId, const std::string& operationId) = 0;
  // Always empty.
  virtual std::list<std::string> ListHiddenServices() = 0;
  // Four passes: package, service, package structure, service structure
  // enumerations; a get stops at the first pass that finds the id.
  virtual std::list<std::string> ListEnumerations() = 0;
  virtual std::shared_ptr<const Types::EnumerationInfo> GetEnumeration(const std::string& id) = 0;
  // Two passes: package, then service structures.
  virtual std::list<std::string> ListStructures() = 0;
  virtual std::shared_ptr<const Types::StructureInfo> GetStructure(const std::string& id) = 0;
  // The resource types of every source, sorted, each once.
  virtual std::set<std::string> ListResources() = 0;
  // The models of the type in the last source (in id order) that knows it;
  // unset when none does.
  virtual std::optional<std::set<std::string>> ListResourceModels(const std::string& type) = 0;
};

// Where the reader delivers what it finds: the component, each resource
// type, and each (resource type, structure id) model.
struct ReaderCallbacks {
  std::function<void(const std::shared_ptr<const Types::ComponentInfo>&)> component;
  std::function<void(const std::string&)> resource;
  std::function<void(const std::string&, const std::string&)> resourceModel;
};

// One loaded source.
struct SourceData : SourceBase<CreateSpec, SourceInfo> {
  using SourceBase::SourceBase;

  // A later component of the same name replaces the earlier one.
  void AddComponent(const std::shared_ptr<const Types::ComponentInfo>& info) {
    components[info->name] = info;
  }
  void AddResource(const std::string& type) { resources[type]; }
  void AddResourceModel(const std::string& type, const std::string& structureId) {
    resources[type].insert(structureId);
  }

  std::map<std::string, std::shared_ptr<const Types::ComponentInfo>> components;
  std::map<std::string, std::set<std::string>> resources;
  std::string componentFingerprint;
};

// What the source store of this container reads and keeps.
struct SourceArea {
  using CreateSpec = Metamodel::CreateSpec;
  using Info = SourceInfo;
  using SourceData = Metamodel::SourceData;
  static constexpr const char* kSourceExists = MessageIds::kMetamodelSourceExists;
  static constexpr const char* kSourceNotFound = MessageIds::kMetamodelSourceNotFound;
  static constexpr const char* kFileNotFound = MessageIds::kMetamodelSourceFileNotFound;
  static bool Read(const JsonDocument& document, SourceData& data, BaseMessageList& messages);
  static void SetFingerprint(SourceData& data, const std::string& fingerprint);
};

class JsonMetadataContainer final
    : public ComponentStoreContainer<MetadataContainer, SourceArea, Types::ComponentData> {
 public:
  std::list<std::string> ListComponents() override;
  std::list<std::string> ListPackages() override;
  std::shared_ptr<const Types::PackageInfo> GetPackage(const std::string& id) override;
  std::list<std::string> ListServices() override;
  std::shared_ptr<const Types::ServiceInfo> GetService(const std::string& id) override;
  std::optional<std::list<std::string>> ListOperations(const std::string& serviceId) override;
  std::shared_ptr<const Types::OperationInfo> GetOperation(const std::string& serviceId,
                                                           const std::string& operationId) override;
  std::list<std::string> ListHiddenServices() override;
  std::list<std::string> ListEnumerations() override;
  std::shared_ptr<const Types::EnumerationInfo> GetEnumeration(const std::string& id) override;
  std::list<std::string> ListStructures() override;
  std::shared_ptr<const Types::StructureInfo> GetStructure(const std::string& id) override;
  std::set<std::string> ListResources() override;
  std::optional<std::set<std::string>> ListResourceModels(const std::string& type) override;
};

// The "metamodel" member of a metadata document. Strict: every key read is
// required and of its kind, every enumeration text one of its list; the
// first fault appends its one message and ends the read with false (the
// component sink is then not called, and the caller drops whatever the
// other sinks received). A parse error held by the document is reported as
// "sorn.metadata.metamodel.parse.error".
bool ReadMetamodel(const JsonDocument& document, const ReaderCallbacks& callbacks,
                   BaseMessageList& messages);

// AddFileSource(id, path, container) of every area (SourceStore.h).
using Metadata::AddFileSource;

}  // namespace Sorn::Provider::Metadata::Metamodel
