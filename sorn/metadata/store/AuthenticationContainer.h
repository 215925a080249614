#pragma once

// The authentication metadata container: one source per metadata file (its
// "authentication" member read into components), and the queries of the
// authentication metadata services over all sources. Queries never fail: an
// unknown id gives an empty result, which the calling service turns into
// its not_found error. Thread-safe (one mutex over the sources); records
// handed out are shared and never changed.

#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "sorn/metadata/store/Errors.h"
#include "sorn/metadata/store/detail/Json.h"
#include "sorn/metadata/store/detail/SourceStore.h"
#include "sorn/metadata/types/Authentication.h"

namespace Sorn::Provider::Metadata::Authentication {

namespace Types = ::Com::Morvex::Sorn::Metadata::Authentication;
using CreateSpec = Types::SourceSvc::CreateSpec;
using SourceInfo = Types::SourceSvc::Info;

// The source operations first, then the queries.
class MetadataContainer : public SourceOperations<CreateSpec, SourceInfo> {
 public:
  // Queries: sources in id order, components, packages and services each in
  // id order; lists keep duplicates, gets return the first hit.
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
};

// One loaded source.
struct SourceData : SourceBase<CreateSpec, SourceInfo> {
  using SourceBase::SourceBase;

  // A later component of the same name replaces the earlier one.
  void AddComponent(const std::string& name,
                    const std::shared_ptr<const Types::ComponentInfo>& info) {
    components[name] = info;
  }

  std::map<std::string, std::shared_ptr<const Types::ComponentInfo>> components;
  std::string componentFingerprint;
};

// What the source store of this container reads and keeps.
struct SourceArea {
  using CreateSpec = Authentication::CreateSpec;
  using Info = SourceInfo;
  using SourceData = Authentication::SourceData;
  static constexpr const char* kSourceExists = MessageIds::kAuthenticationSourceExists;
  static constexpr const char* kSourceNotFound = MessageIds::kAuthenticationSourceNotFound;
  static constexpr const char* kFileNotFound = MessageIds::kAuthenticationSourceFileNotFound;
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
};

// AddFileSource(id, path, container) of every area (SourceStore.h).
using Metadata::AddFileSource;

}  // namespace Sorn::Provider::Metadata::Authentication
