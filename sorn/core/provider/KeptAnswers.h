#pragma once

// Answers that never change while the process runs (the metadata and
// introspection services'), kept per operation and input with their written
// texts, so that a repeated call costs a look-up and a copy of its text
// instead of the conversion, the output check and the writing of a tree.
//
// Only an output is kept, never an error (errors quote what the caller sent
// and are written in the caller's language). The key is the operation's
// full name, the interface's version text (KeepAnswers) and the input's
// tagged JSON text, which tells every kind and value apart; the texts are
// kept per form of the response writers (KeptTexts), so two forms never
// share one. Wrapped interfaces sit inside the provider chain: every call
// still passes authentication and authorisation before the cache answers.
//
// Bounded: at most `entries` answers and `bytes` of keys, texts and (an
// estimate of) the kept value trees; the answer used longest ago goes first.
// An input whose text is longer than kMaxKeyBytes is never kept, nor an
// answer larger than an eighth of the bytes. Any thread.

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "sorn/core/call/MethodResult.h"
#include "sorn/core/common/Mutex.h"
#include "sorn/core/provider/AsyncApiInterface.h"

namespace Sorn::Data {
class DataValue;
}

namespace Sorn::Provider {

class AnswerCache : public std::enable_shared_from_this<AnswerCache> {
 public:
  static constexpr std::size_t kMaxKeyBytes = 4096;
  struct Limits {
    std::size_t entries = 1024;
    std::size_t bytes = 16u << 20;
  };

  explicit AnswerCache(Limits limits);
  AnswerCache() : AnswerCache(Limits{}) {}
  ~AnswerCache();
  AnswerCache(const AnswerCache&) = delete;
  AnswerCache& operator=(const AnswerCache&) = delete;

  // The answer kept under key (now the one used last), or null.
  Core::MethodResultPtr Find(const std::string& key);
  // Keeps output under key when it fits; either way, the result to answer
  // with (kept: its texts are kept too, as they are written).
  Core::MethodResultPtr Keep(const std::string& key, std::shared_ptr<const Data::DataValue> output);

  std::size_t Entries() const;
  std::size_t Bytes() const;

 private:
  class Entry;
  using Order = std::list<std::shared_ptr<Entry>>;

  // Drops the answers used longest ago, never `keep`, until `more` bytes and
  // one entry more fit; false when they cannot.
  bool MakeRoom(std::size_t more, std::size_t newEntries, const Entry* keep) REQUIRES(mutex_);
  void Drop(Order::iterator it) REQUIRES(mutex_);

  const Limits limits_;
  mutable Sorn::Mutex mutex_;
  Order order_ GUARDED_BY(mutex_);  // used last first
  std::unordered_map<std::string, Order::iterator> index_ GUARDED_BY(mutex_);
  std::size_t bytes_ GUARDED_BY(mutex_) = 0;
};

// `inner` with every operation answering from `cache` what it answered
// before for the same input (and the same version text, when version is
// given: e.g. a checksum of what the answers describe, so that a change
// makes new keys).
AsyncApiInterfacePtr KeepAnswers(AsyncApiInterfacePtr inner, std::shared_ptr<AnswerCache> cache,
                                 std::function<std::string()> version = {});

}  // namespace Sorn::Provider
