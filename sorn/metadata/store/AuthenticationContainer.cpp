/*
 * Loads authentication metadata from JSON into per-source component maps and answers queries by
 * walking source, component, package, service and operation. Queries run as visitors over the
 * store: returning false moves on, returning true ends the walk, so lists return false throughout
 * while lookups stop at their hit. Results are copied out into a local before the walk ends.
 */
#include "sorn/metadata/store/AuthenticationContainer.h"

#include "sorn/metadata/store/AuthenticationReader.h"

namespace Sorn::Provider::Metadata::Authentication {
namespace {

// Every package of every component of every source, in scan order, until
// `visit` returns true.
template <typename Store, typename F>
void VisitPackages(const Store& store, F&& visit) {
  store.Visit([&](const SourceData& source) {
    for (const auto& [ignored, component] : source.components) {
      for (const auto& [id, package] : component->packages) {
        // Returning true leaves both loops and also tells the store to skip the remaining sources.
        if (visit(id, *package)) return true;
      }
    }
    return false;
  });
}

}  // namespace

bool SourceArea::Read(const JsonDocument& document, SourceData& data, BaseMessageList& messages) {
  return ReadMetadataDocument(
      document,
      [&data](const std::string& name, const std::shared_ptr<const Types::ComponentInfo>& info) {
        data.AddComponent(name, info);
      },
      messages);
}

void SourceArea::SetFingerprint(SourceData& data, const std::string& fingerprint) {
  // Both fields get the same text, so the components of one source share a fingerprint, and a
  // change to one of them shows on all.
  data.fingerprint = fingerprint;
  data.componentFingerprint = fingerprint;
}

std::list<std::string> JsonMetadataContainer::ListComponents() {
  std::list<std::string> names;
  store_.Visit([&](const SourceData& source) {
    // Names are sorted within a source only: sources holding {a, b} and {a} give a, b, a.
    for (const auto& [name, ignored] : source.components) names.push_back(name);
    return false;
  });
  return names;
}

std::list<std::string> JsonMetadataContainer::ListPackages() {
  std::list<std::string> ids;
  VisitPackages(store_, [&](const std::string& id, const Types::PackageInfo&) {
    ids.push_back(id);
    return false;
  });
  return ids;
}

std::shared_ptr<const Types::PackageInfo> JsonMetadataContainer::GetPackage(const std::string& id) {
  std::shared_ptr<const Types::PackageInfo> found;
  // Walks the components directly instead of using VisitPackages, which passes a plain reference:
  // here the shared pointer itself is needed, and the map finds the id without a scan over the
  // packages.
  store_.Visit([&](const SourceData& source) {
    for (const auto& [ignored, component] : source.components) {
      const auto it = component->packages.find(id);
      if (it != component->packages.end()) {
        found = it->second;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::list<std::string> JsonMetadataContainer::ListServices() {
  std::list<std::string> ids;
  VisitPackages(store_, [&](const std::string&, const Types::PackageInfo& package) {
    for (const auto& [id, ignored] : package.services) ids.push_back(id);
    return false;
  });
  return ids;
}

std::shared_ptr<const Types::ServiceInfo> JsonMetadataContainer::GetService(const std::string& id) {
  std::shared_ptr<const Types::ServiceInfo> found;
  VisitPackages(store_, [&](const std::string&, const Types::PackageInfo& package) {
    const auto it = package.services.find(id);
    if (it == package.services.end()) return false;
    // Copying the shared pointer keeps the record valid for the caller even after its source is
    // dropped.
    found = it->second;
    return true;
  });
  return found;
}

std::optional<std::list<std::string>> JsonMetadataContainer::ListOperations(
    const std::string& serviceId) {
  std::optional<std::list<std::string>> ids;
  VisitPackages(store_, [&](const std::string&, const Types::PackageInfo& package) {
    const auto it = package.services.find(serviceId);
    if (it == package.services.end()) return false;
    // Set before the loop so that a known service without operations gives an empty list, while an
    // unknown service leaves the result unset, which the calling service turns into not_found.
    ids.emplace();
    for (const auto& [id, ignored] : it->second->operations) ids->push_back(id);
    return true;
  });
  return ids;
}

std::shared_ptr<const Types::OperationInfo> JsonMetadataContainer::GetOperation(
    const std::string& serviceId, const std::string& operationId) {
  std::shared_ptr<const Types::OperationInfo> found;
  VisitPackages(store_, [&](const std::string&, const Types::PackageInfo& package) {
    const auto it = package.services.find(serviceId);
    if (it == package.services.end()) return false;
    const auto operation = it->second->operations.find(operationId);
    // A service without this operation does not end the walk, unlike in ListOperations. If two
    // packages hold service s, the first with x and the second with y, ListOperations gives only
    // x, yet GetOperation still finds y.
    if (operation == it->second->operations.end()) return false;
    found = operation->second;
    return true;
  });
  return found;
}

}  // namespace Sorn::Provider::Metadata::Authentication
