/*
 * Fills a loaded source from a metadata document and answers queries by scanning the loaded
 * sources. SourceArea::Read connects the reader's callbacks to the source's maps; the queries walk
 * those maps through store_.Visit, whose visitor returns true to stop and false to go on. Lists
 * therefore always return false, and gets return true on a hit. Enumerations and structures live
 * at several levels, so their queries repeat the whole walk once per level.
 */
#include "sorn/metadata/store/MetamodelContainer.h"

namespace Sorn::Provider::Metadata::Metamodel {
namespace {

using Package = Types::PackageInfo;

// Every package of every component of every source, in scan order, until
// `visit` returns true.
template <typename Store, typename F>
void VisitPackages(const Store& store, F&& visit) {
  store.Visit([&](const SourceData& source) {
    for (const auto& [ignored, component] : source.components) {
      for (const auto& [name, package] : component->packages) {
        // This return leaves both loops and also passes the stop on to the store, so no further
        // source is visited.
        if (visit(*package)) return true;
      }
    }
    return false;
  });
}

// The enumeration maps of one pass over a package, in scan order.
template <typename F>
bool EnumerationMaps(int pass, const Package& package, F&& visit) {
  // Visits whole maps rather than entries, so a list can iterate each map while a get does a keyed
  // find in it. Callers count passes from 0 to 3; the default branch is pass 3.
  switch (pass) {
    case 0:
      return visit(package.enumerations);
    case 1:
      for (const auto& [ignored, service] : package.services) {
        if (visit(service->enumerations)) return true;
      }
      return false;
    case 2:
      for (const auto& [ignored, structure] : package.structures) {
        if (visit(structure->enumerations)) return true;
      }
      return false;
    default:
      for (const auto& [ignored, service] : package.services) {
        for (const auto& [name, structure] : service->structures) {
          if (visit(structure->enumerations)) return true;
        }
      }
      return false;
  }
}

template <typename F>
bool StructureMaps(int pass, const Package& package, F&& visit) {
  // Pass 0 covers the structures of the package itself, any other pass those of its services.
  if (pass == 0) return visit(package.structures);
  for (const auto& [ignored, service] : package.services) {
    if (visit(service->structures)) return true;
  }
  return false;
}

}  // namespace

bool SourceArea::Read(const JsonDocument& document, SourceData& data, BaseMessageList& messages) {
  // The callbacks hold the source by reference, which is enough because the reader calls them only
  // while ReadMetamodel runs.
  ReaderCallbacks callbacks{
      [&data](const std::shared_ptr<const Types::ComponentInfo>& info) { data.AddComponent(info); },
      [&data](const std::string& type) { data.AddResource(type); },
      [&data](const std::string& type, const std::string& structureId) {
        data.AddResourceModel(type, structureId);
      }};
  return ReadMetamodel(document, callbacks, messages);
}

void SourceArea::SetFingerprint(SourceData& data, const std::string& fingerprint) {
  data.fingerprint = fingerprint;
  // A document delivers at most one component, so the fingerprint of the source serves for its
  // component too.
  data.componentFingerprint = fingerprint;
}

std::list<std::string> JsonMetadataContainer::ListComponents() {
  std::list<std::string> names;
  store_.Visit([&](const SourceData& source) {
    for (const auto& [ignored, component] : source.components) names.push_back(component->name);
    return false;
  });
  return names;
}

std::list<std::string> JsonMetadataContainer::ListPackages() {
  std::list<std::string> names;
  VisitPackages(store_, [&](const Package& package) {
    names.push_back(package.name);
    return false;
  });
  return names;
}

std::shared_ptr<const Types::PackageInfo> JsonMetadataContainer::GetPackage(const std::string& id) {
  std::shared_ptr<const Types::PackageInfo> found;
  store_.Visit([&](const SourceData& source) {
    for (const auto& [ignored, component] : source.components) {
      // Packages are keyed by name within a component, so a find per component replaces the walk
      // over every package.
      const auto it = component->packages.find(id);
      if (it != component->packages.end()) {
        // Sharing ownership keeps the record alive for the caller even if its source is dropped
        // later.
        found = it->second;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::list<std::string> JsonMetadataContainer::ListServices() {
  std::list<std::string> names;
  VisitPackages(store_, [&](const Package& package) {
    for (const auto& [ignored, service] : package.services) names.push_back(service->name);
    return false;
  });
  return names;
}

std::shared_ptr<const Types::ServiceInfo> JsonMetadataContainer::GetService(const std::string& id) {
  std::shared_ptr<const Types::ServiceInfo> found;
  VisitPackages(store_, [&](const Package& package) {
    const auto it = package.services.find(id);
    if (it == package.services.end()) return false;
    found = it->second;
    return true;
  });
  return found;
}

std::optional<std::list<std::string>> JsonMetadataContainer::ListOperations(
    const std::string& serviceId) {
  std::optional<std::list<std::string>> names;
  VisitPackages(store_, [&](const Package& package) {
    const auto it = package.services.find(serviceId);
    if (it == package.services.end()) return false;
    // Set before the loop, so a service without operations gives an empty list while an unknown
    // service leaves the result unset.
    names.emplace();
    for (const auto& [ignored, operation] : it->second->operations) {
      names->push_back(operation->name);
    }
    return true;
  });
  return names;
}

std::shared_ptr<const Types::OperationInfo> JsonMetadataContainer::GetOperation(
    const std::string& serviceId, const std::string& operationId) {
  std::shared_ptr<const Types::OperationInfo> found;
  VisitPackages(store_, [&](const Package& package) {
    const auto it = package.services.find(serviceId);
    if (it == package.services.end()) return false;
    const auto operation = it->second->operations.find(operationId);
    // The search goes on when the service is found without the operation. If two packages hold
    // service S and only the second has operation X, X is found there, whereas ListOperations
    // stops at the first S.
    if (operation == it->second->operations.end()) return false;
    found = operation->second;
    return true;
  });
  return found;
}

std::list<std::string> JsonMetadataContainer::ListHiddenServices() { return {}; }

std::list<std::string> JsonMetadataContainer::ListEnumerations() {
  std::list<std::string> names;
  // The pass is the outer loop, so the package enumerations of all sources come before the first
  // service enumeration of any source.
  for (int pass = 0; pass < 4; ++pass) {
    VisitPackages(store_, [&](const Package& package) {
      return EnumerationMaps(pass, package, [&](const auto& map) {
        for (const auto& [ignored, enumeration] : map) names.push_back(enumeration->name);
        return false;
      });
    });
  }
  return names;
}

std::shared_ptr<const Types::EnumerationInfo> JsonMetadataContainer::GetEnumeration(
    const std::string& id) {
  std::shared_ptr<const Types::EnumerationInfo> found;
  // Level beats source order: an id declared by a service in the first source loses to the same id
  // declared by a package in the last one.
  for (int pass = 0; pass < 4 && !found; ++pass) {
    VisitPackages(store_, [&](const Package& package) {
      return EnumerationMaps(pass, package, [&](const auto& map) {
        const auto it = map.find(id);
        if (it == map.end()) return false;
        found = it->second;
        return true;
      });
    });
  }
  return found;
}

std::list<std::string> JsonMetadataContainer::ListStructures() {
  std::list<std::string> names;
  for (int pass = 0; pass < 2; ++pass) {
    VisitPackages(store_, [&](const Package& package) {
      return StructureMaps(pass, package, [&](const auto& map) {
        for (const auto& [ignored, structure] : map) names.push_back(structure->name);
        return false;
      });
    });
  }
  return names;
}

std::shared_ptr<const Types::StructureInfo> JsonMetadataContainer::GetStructure(
    const std::string& id) {
  std::shared_ptr<const Types::StructureInfo> found;
  // As with enumerations, a package structure in a later source is preferred to a service
  // structure in an earlier one.
  for (int pass = 0; pass < 2 && !found; ++pass) {
    VisitPackages(store_, [&](const Package& package) {
      return StructureMaps(pass, package, [&](const auto& map) {
        const auto it = map.find(id);
        if (it == map.end()) return false;
        found = it->second;
        return true;
      });
    });
  }
  return found;
}

std::set<std::string> JsonMetadataContainer::ListResources() {
  std::set<std::string> types;
  store_.Visit([&](const SourceData& source) {
    for (const auto& [type, ignored] : source.resources) types.insert(type);
    return false;
  });
  return types;
}

std::optional<std::set<std::string>> JsonMetadataContainer::ListResourceModels(
    const std::string& type) {
  std::optional<std::set<std::string>> models;
  store_.Visit([&](const SourceData& source) {
    const auto it = source.resources.find(type);
    // Assigned, not merged, and the visit goes on: if the first source knows the type with {a} and
    // the second with {b}, the answer is {b}. A type announced without models gives an empty set,
    // not an unset result.
    if (it != source.resources.end()) models = it->second;
    return false;
  });
  return models;
}

}  // namespace Sorn::Provider::Metadata::Metamodel
