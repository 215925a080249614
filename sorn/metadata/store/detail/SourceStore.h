#pragma once

// The source store every metadata container is built on: the sources by id
// (ordered byte-wise), one mutex over them, the source operations and the
// load path of a file source. A source is loaded completely (read, checked,
// fingerprinted) before it is stored, and a source that fails to load is
// never stored; a stored source is never changed, so what queries hand out
// stays valid after the source is replaced or deleted.
//
// An area (authentication, CLI, metamodel) gives its records and reader:
//   using CreateSpec, Info;             the source records
//   struct SourceData : SourceBase<CreateSpec, Info> { ...content... };
//   static constexpr ids kSourceExists, kSourceNotFound, kFileNotFound;
//   static bool Read(const JsonDocument&, SourceData&, BaseMessageList&);
//   static void SetFingerprint(SourceData&, const std::string&);
//
// Thread-safe. Create and CreateFromDocument load without the lock, then
// store only if the id is still free, in one critical section: of two
// concurrent creations of one id the first to store wins and the other
// answers "already exists", as it would had it come second. Reload holds
// the lock throughout.

#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "sorn/core/common/BaseMessage.h"
#include "sorn/core/common/Crc32.h"
#include "sorn/core/common/Mutex.h"
#include "sorn/metadata/store/Errors.h"
#include "sorn/metadata/store/Messages.h"
#include "sorn/metadata/store/detail/Json.h"

namespace Sorn::Provider::Metadata {

// What every source keeps: the create request it was made from (Reload loads from it
// again), the info made from it and the fingerprint of what was loaded.
template <typename Spec, typename Info>
struct SourceBase {
  explicit SourceBase(std::shared_ptr<const Spec> from) : spec(std::move(from)) {
    auto made = std::make_shared<Info>();
    made->description = spec->description;
    made->type = spec->type;
    made->filepath = spec->filepath;
    made->address = spec->address;
    info = std::move(made);
  }

  std::shared_ptr<const Spec> spec;
  std::shared_ptr<const Info> info;
  std::string fingerprint;
};

template <typename Area>
class SourceStore {
 public:
  using Spec = typename Area::CreateSpec;
  using Info = typename Area::Info;
  using Data = typename Area::SourceData;
  using DataPtr = std::shared_ptr<const Data>;

  ErrorPtr Create(const std::string& id, const std::shared_ptr<const Spec>& spec) {
    if (auto error = CheckAbsent(id)) return error;
    ErrorPtr error;
    auto data = LoadSource(spec, error);
    if (!data) return error;
    return StoreIfAbsent(id, std::move(data));
  }

  ErrorPtr CreateFromDocument(const std::string& id, const ParsedSource& parsed,
                              const std::shared_ptr<const Spec>& spec) {
    if (auto error = CheckAbsent(id)) return error;
    ErrorPtr error;
    auto data = LoadDocument(spec, parsed, error);
    if (!data) return error;
    return StoreIfAbsent(id, std::move(data));
  }

  ErrorPtr Delete(const std::string& id) {
    const Sorn::MutexLock lock(mutex_);
    if (sources_.erase(id) == 0) return NotFound(id);
    return nullptr;
  }

  // A load that fails is not reported: that source keeps its data.
  ErrorPtr Reload(const std::optional<std::string>& id) {
    const Sorn::MutexLock lock(mutex_);
    if (id) {
      const auto it = sources_.find(*id);
      if (it == sources_.end()) return NotFound(*id);
      ReloadEntry(it->second);
      return nullptr;
    }
    for (auto& [ignored, data] : sources_) ReloadEntry(data);
    return nullptr;
  }

  std::list<std::string> List() const {
    const Sorn::MutexLock lock(mutex_);
    std::list<std::string> ids;
    for (const auto& [id, data] : sources_) ids.push_back(id);
    return ids;
  }

  std::shared_ptr<const Info> Get(const std::string& id) const {
    const Sorn::MutexLock lock(mutex_);
    const auto it = sources_.find(id);
    return it == sources_.end() ? nullptr : it->second->info;
  }

  // With an id: the CRC-32 of that source's fingerprint text ("" for an
  // unknown id). Without: the CRC-32 over every source's fingerprint text in
  // id order ("00000000" without sources).
  std::string Fingerprint(const std::optional<std::string>& id) const {
    const Sorn::MutexLock lock(mutex_);
    Crc32 crc;
    if (id) {
      const auto it = sources_.find(*id);
      if (it == sources_.end()) return std::string();
      crc.Update(it->second->fingerprint);
    } else {
      for (const auto& [ignored, data] : sources_) crc.Update(data->fingerprint);
    }
    return crc.ToHexString();
  }

  // Runs `visit` over the sources in id order under the lock; `visit`
  // returns true to stop.
  template <typename F>
  void Visit(F&& visit) const {
    const Sorn::MutexLock lock(mutex_);
    for (const auto& [ignored, data] : sources_) {
      if (visit(*data)) return;
    }
  }

  // The CRC-32 over `text(source)` of every source in id order.
  template <typename F>
  std::string CombinedFingerprint(F&& text) const {
    const Sorn::MutexLock lock(mutex_);
    Crc32 crc;
    for (const auto& [ignored, data] : sources_) crc.Update(text(*data));
    return crc.ToHexString();
  }

 private:
  static ErrorPtr NotFound(const std::string& id) {
    return MakeNotFoundError({MakeMetadataMessage(Area::kSourceNotFound, id)});
  }

  static ErrorPtr AlreadyExists(const std::string& id) {
    return MakeAlreadyExistsError({MakeMetadataMessage(Area::kSourceExists, id)});
  }

  // Before loading, so that a taken id answers without reading its file.
  ErrorPtr CheckAbsent(const std::string& id) const {
    const Sorn::MutexLock lock(mutex_);
    if (sources_.count(id) == 0) return nullptr;
    return AlreadyExists(id);
  }

  // The id is checked again where it is stored: another creation may have
  // taken it while this one loaded.
  ErrorPtr StoreIfAbsent(const std::string& id, DataPtr data) {
    const Sorn::MutexLock lock(mutex_);
    if (!sources_.try_emplace(id, std::move(data)).second) return AlreadyExists(id);
    return nullptr;
  }

  void ReloadEntry(DataPtr& entry) {
    ErrorPtr ignored;
    if (auto data = LoadSource(entry->spec, ignored)) entry = std::move(data);
  }

  // Only FILE sources can be loaded: REMOTE is unsupported, anything else
  // an invalid argument; neither carries messages.
  static ErrorPtr CheckType(const Spec& spec) {
    using Type = decltype(spec.type);
    if (spec.type.code == Type::FILE) return nullptr;
    if (spec.type.code == Type::REMOTE) return MakeUnsupportedError();
    return MakeInvalidArgumentError({});
  }

  static std::shared_ptr<Data> LoadSource(const std::shared_ptr<const Spec>& spec,
                                          ErrorPtr& error) {
    if (!spec) {
      error = MakeInvalidArgumentError({});
      return nullptr;
    }
    if ((error = CheckType(*spec))) return nullptr;
    const std::string path = spec->filepath.value_or(std::string());
    std::string bytes;
    switch (ReadSourceFile(path, bytes)) {
      case FileRead::kNotFound:
        error = MakeNotFoundError({MakeMetadataMessage(Area::kFileNotFound, path)});
        return nullptr;
      case FileRead::kTooLarge:
        error = MakeInvalidArgumentError({MakeMetadataMessage(
            MessageIds::kSourceFileTooLarge, std::to_string(kMaxFileBytes), path)});
        return nullptr;
      case FileRead::kRead:
        break;
    }
    auto data = std::make_shared<Data>(spec);
    JsonDocument document;
    BaseMessageList messages;
    if (!ParseDocument(bytes, document, messages) || !Area::Read(document, *data, messages)) {
      error = MakeInvalidArgumentError(messages);
      return nullptr;
    }
    // The fingerprint is that of the very bytes that were read.
    Area::SetFingerprint(*data, Metadata::Fingerprint(bytes));
    return data;
  }

  static std::shared_ptr<Data> LoadDocument(const std::shared_ptr<const Spec>& spec,
                                            const ParsedSource& parsed, ErrorPtr& error) {
    if (!spec || parsed.document == nullptr) {
      error = MakeInvalidArgumentError({});
      return nullptr;
    }
    if ((error = CheckType(*spec))) return nullptr;
    auto data = std::make_shared<Data>(spec);
    BaseMessageList messages;
    if (!Area::Read(*parsed.document, *data, messages)) {
      error = MakeInvalidArgumentError(messages);
      return nullptr;
    }
    Area::SetFingerprint(*data, parsed.fingerprint);
    return data;
  }

  mutable Sorn::Mutex mutex_;
  std::map<std::string, DataPtr> sources_ GUARDED_BY(mutex_);
};

// The source operations every metadata container offers, first in each
// container's interface; each gives null on success, else the error value.
template <typename Spec, typename Info>
class SourceOperations {
 public:
  virtual ~SourceOperations() = default;

  virtual ErrorPtr Create(const std::string& id, const std::shared_ptr<const Spec>& spec) = 0;
  virtual ErrorPtr CreateFromDocument(const std::string& id, const ParsedSource& source,
                                      const std::shared_ptr<const Spec>& spec) = 0;
  virtual ErrorPtr Delete(const std::string& id) = 0;
  virtual ErrorPtr Reload(const std::optional<std::string>& id) = 0;
  virtual std::list<std::string> List() = 0;
  virtual std::shared_ptr<const Info> Get(const std::string& id) = 0;
  virtual std::string Fingerprint(const std::optional<std::string>& id) = 0;
};

// A container interface whose source operations are those of a SourceStore
// of the area; the container adds its queries over store_.
template <typename Interface, typename Area>
class StoreContainer : public Interface {
 public:
  using Spec = typename Area::CreateSpec;
  using Info = typename Area::Info;

  ErrorPtr Create(const std::string& id, const std::shared_ptr<const Spec>& spec) override {
    return store_.Create(id, spec);
  }
  ErrorPtr CreateFromDocument(const std::string& id, const ParsedSource& source,
                              const std::shared_ptr<const Spec>& spec) override {
    return store_.CreateFromDocument(id, source, spec);
  }
  ErrorPtr Delete(const std::string& id) override { return store_.Delete(id); }
  ErrorPtr Reload(const std::optional<std::string>& id) override { return store_.Reload(id); }
  std::list<std::string> List() override { return store_.List(); }
  std::shared_ptr<const Info> Get(const std::string& id) override { return store_.Get(id); }
  std::string Fingerprint(const std::optional<std::string>& id) override {
    return store_.Fingerprint(id);
  }

 protected:
  SourceStore<Area> store_;
};

// The component queries of an area whose sources keep their components by
// name (`components`) and one `componentFingerprint` for all of them: the
// first source, in id order, that holds the name answers.
template <typename Interface, typename Area, typename ComponentData>
class ComponentStoreContainer : public StoreContainer<Interface, Area> {
 public:
  using SourceData = typename Area::SourceData;

  std::shared_ptr<const ComponentData> GetComponent(const std::string& id) override {
    std::shared_ptr<const ComponentData> found;
    this->store_.Visit([&](const SourceData& source) {
      const auto it = source.components.find(id);
      if (it == source.components.end()) return false;
      auto data = std::make_shared<ComponentData>();
      data->info = it->second;
      data->fingerprint = source.componentFingerprint;
      found = std::move(data);
      return true;
    });
    return found;
  }

  std::string GetComponentFingerprint(const std::string& id) override {
    std::string found;
    this->store_.Visit([&](const SourceData& source) {
      if (source.components.count(id) == 0) return false;
      found = source.componentFingerprint;
      return true;
    });
    return found;
  }
};

// The FILE source `id` (description the id) of the metadata file at `path`.
template <typename Spec>
std::shared_ptr<const Spec> FileSpec(const std::string& id, const std::string& path) {
  auto spec = std::make_shared<Spec>();
  spec->description = id;
  using Type = decltype(spec->type);
  spec->type = Type(Type::FILE);
  spec->filepath = path;
  return spec;
}

// Adds the metadata file at `path` as the FILE source `id` to a container of
// any area. Null on success, else the error of the load. For start-up only:
// no remote operation may open a file by a path a client gives.
template <typename Spec, typename Info>
ErrorPtr AddFileSource(const std::string& id, const std::string& path,
                       SourceOperations<Spec, Info>& container) {
  return container.Create(id, FileSpec<Spec>(id, path));
}

}  // namespace Sorn::Provider::Metadata
