/*
 * Answers repeated calls out of memory. KeepAnswers wraps an interface so that an invocation
 * builds a key from operation name, version text and input, asks AnswerCache::Find first, and on a
 * miss invokes the wrapped operation and hands its output to Keep. A kept result is tied to an
 * Entry, whose Text later fills in one written text per form. The list order_ holds entries by
 * last use and index_ points into it, so the two change together under the cache's mutex, as does
 * the byte count. MakeRoom drops entries from the back before anything is added.
 */
#include "sorn/core/provider/KeptAnswers.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "sorn/core/common/StringAppendBuffer.h"
#include "sorn/core/data/DataValue.h"
#include "sorn/core/protocol/JsonSink.h"
#include "sorn/core/protocol/ValueToJsonAdapter.h"

namespace Sorn::Provider {

namespace {

// About what one value takes in memory with its counted pointer's block,
// beyond the bytes of its text or its members' names.
constexpr std::size_t kValueBytes = 96;
// Charged per field of a compound, besides the length of its name.
constexpr std::size_t kFieldBytes = 64;
// Charged per kept answer, besides its keys and value tree.
constexpr std::size_t kEntryBytes = 256;

// About the memory of a value tree (walked with a stack of its own: a tree
// may be deep).
std::size_t TreeBytes(const Data::DataValue& root) {
  std::size_t bytes = 0;
  std::vector<const Data::DataValue*> pending{&root};
  while (!pending.empty()) {
    const Data::DataValue* value = pending.back();
    pending.pop_back();
    // An optional without a value pushes null here.
    if (value == nullptr) continue;
    // Kinds without a branch below count only this flat share. A list of the strings "ab" and "c"
    // comes to 3 * 96 + 3 + 2 * 16 = 323 where a pointer takes 16 bytes.
    bytes += kValueBytes;
    if (const auto* text = dynamic_cast<const Data::StringValue*>(value)) {
      bytes += text->GetValue().size();
    } else if (const auto* blob = dynamic_cast<const Data::BlobValue*>(value)) {
      bytes += blob->GetValue().size();
    } else if (const auto* secret = dynamic_cast<const Data::SecretValue*>(value)) {
      bytes += secret->GetValue().size();
    } else if (const auto* optional = dynamic_cast<const Data::OptionalValue*>(value)) {
      pending.push_back(optional->GetValue().get());
    } else if (const auto* list = dynamic_cast<const Data::ListValue*>(value)) {
      bytes += list->size() * sizeof(Data::DataValuePtr);
      for (const auto& element : *list) pending.push_back(element.get());
    } else if (const auto* compound = dynamic_cast<const Data::CompoundValue*>(value)) {
      for (const auto& [name, field] : compound->GetFields()) {
        bytes += kFieldBytes + name.size();
        pending.push_back(field.get());
      }
    }
  }
  return bytes;
}

// Appends the input's tagged text (every kind and value written apart) to
// key: written in place, as every call makes its key.
void AppendInputText(const Data::DataValuePtr& input, std::string& key) {
  Protocol::Json::StreamSink<ORange> sink{ORange(std::make_shared<StringAppendBuffer>(key))};
  Protocol::Json::RapidjsonWriter writer(sink);
  Protocol::Json::ValueToJsonAdapter<Protocol::Json::Secure,
                                     Protocol::Json::ValueToJsonAdapterHelper>::Adapt(input,
                                                                                      writer);
}

}  // namespace

// One kept answer: its output and the texts written of it so far. The
// cache's mutex guards every member but the constants.
class AnswerCache::Entry final : public Core::KeptTexts {
 public:
  Entry(std::weak_ptr<AnswerCache> cache, std::string key,
        std::shared_ptr<const Data::DataValue> output, std::size_t bytes)
      : cache_(std::move(cache)), key_(std::move(key)), output_(std::move(output)), bytes_(bytes) {}

  // Returns the text already stored for this form, or writes it with the mutex released, so that a
  // slow write holds up no other call. Two calls may therefore both write, and the second look at
  // the slot makes the later one return the first one's text.
  std::shared_ptr<const std::string> Text(Form form,
                                          const std::function<std::string()>& write) override {
    // A result can outlive the cache; the text is then written for each request and not stored.
    const auto cache = cache_.lock();
    if (cache) {
      const Sorn::MutexLock lock(cache->mutex_);
      if (texts_[form]) return texts_[form];
    }
    auto text = std::make_shared<const std::string>(write());
    if (!cache) return text;
    const Sorn::MutexLock lock(cache->mutex_);
    if (texts_[form]) return texts_[form];  // written meanwhile by another call
    // An entry dropped meanwhile must not add to the count, as Drop has already taken its bytes
    // off. Passing this keeps MakeRoom from dropping the very entry that is about to grow.
    if (kept_ && text->size() <= cache->limits_.bytes / 8 &&
        cache->MakeRoom(text->size(), 0, this)) {
      texts_[form] = text;
      // Both counts grow by the same amount, since Drop later subtracts the entry's whole bytes_
      // from the cache's.
      bytes_ += text->size();
      cache->bytes_ += text->size();
    }
    return text;
  }

 private:
  friend class AnswerCache;

  // Weak because the cache owns its entries through order_; a strong pointer would make a cycle
  // that is never freed.
  const std::weak_ptr<AnswerCache> cache_;
  // Lets Drop find the entry's place in index_.
  const std::string key_;
  const std::shared_ptr<const Data::DataValue> output_;
  std::array<std::shared_ptr<const std::string>, kForms> texts_;
  std::size_t bytes_;
  bool kept_ = true;  // still in the cache
};

AnswerCache::AnswerCache(Limits limits) : limits_(limits) {}

AnswerCache::~AnswerCache() = default;

Core::MethodResultPtr AnswerCache::Find(const std::string& key) {
  const Sorn::MutexLock lock(mutex_);
  const auto found = index_.find(key);
  if (found == index_.end()) return nullptr;
  // Moving a list node leaves its iterator valid, so index_ needs no update.
  order_.splice(order_.begin(), order_, found->second);
  const auto& entry = *found->second;
  return Core::MethodResult::CreateKeptOutput(entry->output_, entry);
}

Core::MethodResultPtr AnswerCache::Keep(const std::string& key,
                                        std::shared_ptr<const Data::DataValue> output) {
  if (!output || key.size() > kMaxKeyBytes) return Core::MethodResult::CreateOutput(output);
  // The key counts twice, once in the entry and once in index_. A key of 100 bytes with a string
  // of 10 gives 256 + 200 + 96 + 10 = 562. The tree is measured before the lock is taken.
  const std::size_t bytes = kEntryBytes + 2 * key.size() + TreeBytes(*output);
  // With the default limit of 16 MiB, an answer above 2 MiB is passed on without being kept.
  if (bytes > limits_.bytes / 8) return Core::MethodResult::CreateOutput(output);
  const Sorn::MutexLock lock(mutex_);
  const auto found = index_.find(key);
  // Another call with the same key finished first. Its entry is used and this output let go, so
  // that both calls share the same texts.
  if (found != index_.end()) {
    const auto& entry = *found->second;
    return Core::MethodResult::CreateKeptOutput(entry->output_, entry);
  }
  if (!MakeRoom(bytes, 1, nullptr)) return Core::MethodResult::CreateOutput(output);
  // The cache must be owned by a shared_ptr: otherwise the weak pointer is empty and Text stores
  // nothing.
  auto entry = std::make_shared<Entry>(weak_from_this(), key, output, bytes);
  order_.push_front(entry);
  index_.emplace(key, order_.begin());
  bytes_ += bytes;
  return Core::MethodResult::CreateKeptOutput(std::move(output), std::move(entry));
}

// Walks from the back of order_, where the answer used longest ago stands, and steps over keep.
// With the order A, B, C and keep being C, B goes first and then A. Answers dropped before a false
// return stay dropped.
bool AnswerCache::MakeRoom(std::size_t more, std::size_t newEntries, const Entry* keep) {
  // Refuses at once what could not fit even in an empty cache, before anything is dropped for it.
  if (more > limits_.bytes || newEntries > limits_.entries) return false;
  auto it = order_.end();
  while (bytes_ + more > limits_.bytes || index_.size() + newEntries > limits_.entries) {
    if (it == order_.begin()) return false;
    const auto victim = std::prev(it);
    if (victim->get() == keep) {
      // From here on the walk goes on in front of keep. Otherwise it stays where it is, as erasing
      // a list node leaves other iterators valid.
      it = victim;
      continue;
    }
    Drop(victim);
  }
  return true;
}

// The list node goes last, because erasing it may destroy the entry whose key and byte count are
// read above. A result still holding the entry keeps it alive, and the cleared kept_ stops later
// texts from being charged.
void AnswerCache::Drop(Order::iterator it) {
  Entry& entry = **it;
  entry.kept_ = false;
  bytes_ -= entry.bytes_;
  index_.erase(entry.key_);
  order_.erase(it);
}

std::size_t AnswerCache::Entries() const {
  const Sorn::MutexLock lock(mutex_);
  return index_.size();
}

// Entries and Bytes lock separately, so figures read one after the other may belong to different
// moments.
std::size_t AnswerCache::Bytes() const {
  const Sorn::MutexLock lock(mutex_);
  return bytes_;
}

namespace {

class KeptAnswersMethod final : public AsyncApiMethod {
 public:
  KeptAnswersMethod(AsyncApiMethodPtr inner, std::string prefix, std::shared_ptr<AnswerCache> cache,
                    std::function<std::string()> version)
      : inner_(std::move(inner)),
        prefix_(std::move(prefix)),
        cache_(std::move(cache)),
        version_(std::move(version)) {}

  const std::string& GetName() const override { return inner_->GetName(); }
  std::shared_ptr<const Data::DataDefinition> GetInputDefinition() const override {
    return inner_->GetInputDefinition();
  }
  std::shared_ptr<const Data::DataDefinition> GetOutputDefinition() const override {
    return inner_->GetOutputDefinition();
  }
  const ErrorDefinitionList& GetErrorDefinitions() const override {
    return inner_->GetErrorDefinitions();
  }

  void Invoke(std::shared_ptr<const Data::DataValue> input, Core::AsyncActivationPtr activation,
              Core::ResultCallback cb) override {
    // The operation, the version and the input, each ended by a byte that
    // none of them holds unescaped.
    std::string key = prefix_;
    key += '\n';
    // Read anew for each call, so a changed text misses the old answers, which stay until MakeRoom
    // pushes them out. Operation "a.b.list" with version "v7" gives "a.b.list\nv7\n" and then the
    // input; without a version function the middle part is empty.
    if (version_) key += version_();
    key += '\n';
    AppendInputText(input, key);
    // Keep would refuse such a key anyway, so the look-up and the wrapped callback are spared.
    if (key.size() > AnswerCache::kMaxKeyBytes) {
      inner_->Invoke(std::move(input), std::move(activation), std::move(cb));
      return;
    }
    if (auto kept = cache_->Find(key)) {
      Core::InvokeResultCb(cb, std::move(kept), Progress::Final());
      return;
    }
    // The callback holds the cache and key itself, not this object, so it does not depend on the
    // method's lifetime. Calls that miss at the same time each reach the inner method.
    inner_->Invoke(std::move(input), std::move(activation),
                   [cache = cache_, key = std::move(key), cb = std::move(cb)](
                       Core::MethodResultPtr result, Progress progress,
                       Core::ResultContinuation continuation) mutable {
                     // Only a final output: errors and streamed answers pass.
                     if (result && !result->IsError() && !result->GetError() &&
                         result->GetOutput() && !continuation) {
                       // The result from Keep replaces the original, so that texts written for
                       // this first caller are stored too.
                       result = cache->Keep(key, result->GetOutput());
                     }
                     Core::InvokeResultCb(cb, std::move(result), progress, std::move(continuation));
                   });
  }

 private:
  const AsyncApiMethodPtr inner_;
  const std::string prefix_;
  const std::shared_ptr<AnswerCache> cache_;
  const std::function<std::string()> version_;
};

class KeptAnswersInterface final : public AsyncApiInterface {
 public:
  KeptAnswersInterface(AsyncApiInterfacePtr inner, const std::shared_ptr<AnswerCache>& cache,
                       const std::function<std::string()>& version)
      : inner_(std::move(inner)) {
    // The wrapped interface must be non-null and have an identifier, as both are dereferenced
    // here.
    const std::string& name = inner_->GetIdentifier()->GetName();
    for (const auto& [method, entry] : inner_->GetMethods()) {
      // The interface name in the prefix keeps equally named operations apart when several
      // interfaces share one cache.
      methods_.emplace(
          method, std::make_shared<KeptAnswersMethod>(entry, name + "." + method, cache, version));
    }
  }

  const Core::InterfaceIdentifierPtr& GetIdentifier() const override {
    return inner_->GetIdentifier();
  }
  const std::shared_ptr<const Core::InterfaceDefinition>& GetDefinition() const override {
    return inner_->GetDefinition();
  }
  bool GetMethod(const std::string& name, AsyncApiMethodPtr& method,
                 BaseMessageList& messages) const override {
    const auto found = methods_.find(name);
    // For a name not in the table, the inner interface decides the outcome and the messages.
    if (found == methods_.end()) return inner_->GetMethod(name, method, messages);
    method = found->second;
    return true;
  }
  // Hands out the wrapped methods, so callers that go through the table also use the cache.
  const MethodTable& GetMethods() const override { return methods_; }

 private:
  const AsyncApiInterfacePtr inner_;
  MethodTable methods_;
};

}  // namespace

AsyncApiInterfacePtr KeepAnswers(AsyncApiInterfacePtr inner, std::shared_ptr<AnswerCache> cache,
                                 std::function<std::string()> version) {
  return std::make_shared<KeptAnswersInterface>(std::move(inner), cache, version);
}

}  // namespace Sorn::Provider
