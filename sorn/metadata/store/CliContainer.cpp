/*
 * Builds the namespace tree and command table of one source and answers queries across all
 * sources. While a source loads, the reader calls AddNamespace and AddCommand, and the tree is
 * kept whole after each call: a stored namespace is linked upward to the root. Queries walk the
 * sources through Visit, whose callback returns true to stop and false to go on, and merge what
 * they find into fresh containers. Commands are kept apart from the tree; adding one makes no
 * namespace for its path.
 */
#include "sorn/metadata/store/CliContainer.h"

namespace Sorn::Provider::Metadata::Cli {
namespace {

template <typename Identity>
IdentityKey KeyOf(const Identity& identity) {
  return {identity.path, identity.name};
}

// The parent of a namespace: the root (empty path and name) for a path that
// is empty; otherwise the path split at its last dot.
IdentityKey ParentOf(const IdentityKey& key) {
  // A namespace with path "a.b" and name "c" has the parent with path "a" and name "b". The root
  // would be its own parent, so LinkToParent stops before asking for it.
  if (key.first.empty()) return {};
  const auto [path, name] = SplitAtLastDot(key.first);
  return {path, name};
}

}  // namespace

void SourceData::AddNamespace(const std::shared_ptr<NamespaceInfo>& info) {
  const auto [it, inserted] = namespaces.emplace(KeyOf(*info->identity), info);
  // The length rule also covers parents made on the way: "b namespace" has 11 characters, so a
  // declared description of 5 does not replace it, while one of 11 or more does.
  if (!inserted && info->description.size() >= it->second->description.size()) {
    it->second->description = info->description;
  }
  LinkToParent(it->second->identity);
}

// Walks up to the root without recursion: a path of many dots makes as many
// parents, not as many stack frames.
void SourceData::LinkToParent(std::shared_ptr<const NamespaceIdentity> identity) {
  for (;;) {
    const IdentityKey key = KeyOf(*identity);
    if (key.first.empty() && key.second.empty()) return;
    const IdentityKey parentKey = ParentOf(key);
    const auto parent = namespaces.find(parentKey);
    if (parent != namespaces.end()) {
      // The walk can end here, since a stored parent was linked to its own parent when it was
      // stored. The set keeps a namespace that is added twice from being listed twice among the
      // children.
      if (links_.emplace(parentKey, key).second) parent->second->children.push_back(identity);
      return;
    }
    auto made = std::make_shared<NamespaceInfo>();
    auto parentIdentity = std::make_shared<NamespaceIdentity>();
    parentIdentity->path = parentKey.first;
    parentIdentity->name = parentKey.second;
    made->identity = parentIdentity;
    made->description =
        parentKey.second.empty() ? "Root namespace" : parentKey.second + " namespace";
    made->children.push_back(identity);
    // The link is recorded for a made parent too; otherwise adding the same child again would list
    // it a second time.
    links_.emplace(parentKey, key);
    namespaces.emplace(parentKey, std::move(made));
    identity = std::move(parentIdentity);
  }
}

void SourceData::AddCommand(const std::shared_ptr<const CommandInfo>& info) {
  commands[KeyOf(*info->identity)] = info;
}

bool SourceArea::Read(const JsonDocument& document, SourceData& data, BaseMessageList& messages) {
  return ReadMetadataDocument(document, data, messages);
}

void SourceArea::SetFingerprint(SourceData& data, const std::string& fingerprint) {
  data.fingerprint = fingerprint;
  data.namespacesFingerprint = fingerprint;
  data.commandsFingerprint = fingerprint;
}

std::list<std::shared_ptr<const NamespaceIdentity>> JsonMetadataContainer::ListNamespaces() {
  std::map<IdentityKey, std::shared_ptr<const NamespaceIdentity>> all;
  store_.Visit([&](const SourceData& source) {
    // emplace keeps the identity from the first source visited, and the map gives the sorted
    // order.
    for (const auto& [key, info] : source.namespaces) all.emplace(key, info->identity);
    return false;
  });
  std::list<std::shared_ptr<const NamespaceIdentity>> out;
  for (auto& [ignored, identity] : all) out.push_back(std::move(identity));
  return out;
}

std::shared_ptr<const NamespaceInfo> JsonMetadataContainer::GetNamespace(
    const std::shared_ptr<const NamespaceIdentity>& identity) {
  if (!identity) return nullptr;
  const IdentityKey key = KeyOf(*identity);
  std::shared_ptr<NamespaceInfo> result;
  std::map<IdentityKey, std::shared_ptr<const NamespaceIdentity>> children;
  store_.Visit([&](const SourceData& source) {
    const auto it = source.namespaces.find(key);
    if (it == source.namespaces.end()) return false;
    if (!result) {
      // The answer is a new record, so that merging children from several sources never touches
      // the tree of one of them.
      result = std::make_shared<NamespaceInfo>();
      result->identity = it->second->identity;
      result->description = it->second->description;
    }
    // Keyed by identity, a child known to several sources appears once, in sorted order.
    for (const auto& child : it->second->children) children.emplace(KeyOf(*child), child);
    return false;
  });
  if (result) {
    for (auto& [ignored, child] : children) result->children.push_back(std::move(child));
  }
  return result;
}

std::string JsonMetadataContainer::NamespaceFingerprint() {
  return store_.CombinedFingerprint(
      [](const SourceData& source) -> const std::string& { return source.namespacesFingerprint; });
}

std::list<std::shared_ptr<const CommandIdentity>> JsonMetadataContainer::ListCommands(
    const std::optional<std::string>& path) {
  std::list<std::shared_ptr<const CommandIdentity>> out;
  store_.Visit([&](const SourceData& source) {
    for (const auto& [key, info] : source.commands) {
      // Without a path each command passes; an empty path is a real filter and matches only
      // commands whose path is empty.
      if (!path || key.first == *path) out.push_back(info->identity);
    }
    return false;
  });
  return out;
}

std::shared_ptr<const CommandInfo> JsonMetadataContainer::GetCommand(
    const std::shared_ptr<const CommandIdentity>& identity) {
  if (!identity) return nullptr;
  const IdentityKey key = KeyOf(*identity);
  std::shared_ptr<const CommandInfo> found;
  store_.Visit([&](const SourceData& source) {
    const auto it = source.commands.find(key);
    if (it == source.commands.end()) return false;
    found = it->second;
    // Stops the visit, so a later source cannot replace the command found first.
    return true;
  });
  return found;
}

std::string JsonMetadataContainer::CommandFingerprint() {
  return store_.CombinedFingerprint(
      [](const SourceData& source) -> const std::string& { return source.commandsFingerprint; });
}

}  // namespace Sorn::Provider::Metadata::Cli
