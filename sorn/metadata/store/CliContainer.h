#pragma once

// The CLI metadata container: one source per metadata file (its "cli"
// member read into a tree of namespaces and the commands in them), and the
// queries of the CLI metadata services over all sources. Queries never
// fail: an unknown identity gives an empty result. Thread-safe (one mutex
// over the sources); records handed out are shared and never changed.

#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "sorn/metadata/store/Errors.h"
#include "sorn/metadata/store/detail/Json.h"
#include "sorn/metadata/store/detail/SourceStore.h"
#include "sorn/metadata/types/Cli.h"

namespace Sorn::Provider::Metadata::Cli {

namespace Types = ::Com::Morvex::Sorn::Metadata::Cli;
using CreateSpec = Types::SourceSvc::CreateSpec;
using SourceInfo = Types::SourceSvc::Info;
using CommandIdentity = Types::CommandSvc::Identity;
using CommandInfo = Types::CommandSvc::Info;
using NamespaceIdentity = Types::Namespace_Svc::Identity;
using NamespaceInfo = Types::Namespace_Svc::Info;

// An identity's (path, name): identities are ordered by path, then name,
// byte-wise, and equal when both are.
using IdentityKey = std::pair<std::string, std::string>;

// The source operations first, then the queries.
class MetadataContainer : public SourceOperations<CreateSpec, SourceInfo> {
 public:
  // Every namespace of every source, sorted, each once.
  virtual std::list<std::shared_ptr<const NamespaceIdentity>> ListNamespaces() = 0;
  // The first source that holds the namespace gives its identity and
  // description; the children are those of every source that holds it.
  virtual std::shared_ptr<const NamespaceInfo> GetNamespace(
      const std::shared_ptr<const NamespaceIdentity>& identity) = 0;
  virtual std::string NamespaceFingerprint() = 0;
  // Each source's commands in identity order, sources in id order; with a
  // path only the commands whose path is exactly it. Duplicates remain.
  virtual std::list<std::shared_ptr<const CommandIdentity>> ListCommands(
      const std::optional<std::string>& path) = 0;
  // The command of the first source that holds the identity.
  virtual std::shared_ptr<const CommandInfo> GetCommand(
      const std::shared_ptr<const CommandIdentity>& identity) = 0;
  virtual std::string CommandFingerprint() = 0;
};

// One loaded source. The namespace tree is built while the source loads,
// before anyone can see it.
struct SourceData : SourceBase<CreateSpec, SourceInfo> {
  using SourceBase::SourceBase;

  // Stores a namespace, or gives a stored one the new description when that
  // is at least as long; then links it to its parent, making the missing
  // parents up to the root.
  void AddNamespace(const std::shared_ptr<NamespaceInfo>& info);
  // A later command of the same identity replaces the earlier one.
  void AddCommand(const std::shared_ptr<const CommandInfo>& info);

  std::map<IdentityKey, std::shared_ptr<NamespaceInfo>> namespaces;
  std::map<IdentityKey, std::shared_ptr<const CommandInfo>> commands;
  std::string namespacesFingerprint;
  std::string commandsFingerprint;

 private:
  void LinkToParent(std::shared_ptr<const NamespaceIdentity> identity);
  // (parent, child) links made, so that a child is listed once.
  std::set<std::pair<IdentityKey, IdentityKey>> links_;
};

// What the source store of this container reads and keeps.
struct SourceArea {
  using CreateSpec = Cli::CreateSpec;
  using Info = SourceInfo;
  using SourceData = Cli::SourceData;
  static constexpr const char* kSourceExists = MessageIds::kCliSourceExists;
  static constexpr const char* kSourceNotFound = MessageIds::kCliSourceNotFound;
  static constexpr const char* kFileNotFound = MessageIds::kCliSourceFileNotFound;
  static bool Read(const JsonDocument& document, SourceData& data, BaseMessageList& messages);
  static void SetFingerprint(SourceData& data, const std::string& fingerprint);
};

class JsonMetadataContainer final : public StoreContainer<MetadataContainer, SourceArea> {
 public:
  std::list<std::shared_ptr<const NamespaceIdentity>> ListNamespaces() override;
  std::shared_ptr<const NamespaceInfo> GetNamespace(
      const std::shared_ptr<const NamespaceIdentity>& identity) override;
  std::string NamespaceFingerprint() override;
  std::list<std::shared_ptr<const CommandIdentity>> ListCommands(
      const std::optional<std::string>& path) override;
  std::shared_ptr<const CommandInfo> GetCommand(
      const std::shared_ptr<const CommandIdentity>& identity) override;
  std::string CommandFingerprint() override;
};

// The "cli" member of a metadata document into `data`; a parse error held
// by the document is reported as "sorn.metadata.cli.parse.error".
bool ReadMetadataDocument(const JsonDocument& document, SourceData& data,
                          BaseMessageList& messages);

// AddFileSource(id, path, container) of every area (SourceStore.h).
using Metadata::AddFileSource;

}  // namespace Sorn::Provider::Metadata::Cli
