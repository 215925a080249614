#pragma once

// Sorn::Data::Deque: the work stack with which converters, validators and
// writers walk nested values and definitions without recursion.
//
// A walk pushes (source, step, destination) entries; the runner takes the
// last one pushed, calls its step, and goes on until none is left. A step may
// push further entries (they run next) or clear the pending work after a
// failure. Only the definition builder pushes at the front (work that must
// run after everything else) and uses the definition cache.
//
// One Deque lives for one walk on one thread; it is not shared.

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <variant>

#include "sorn/core/common/BaseMessage.h"

namespace Sorn::Data {

class DataDefinition;

template <typename Source, typename Destination, typename Context = std::monostate>
class Deque;

// One work item. The step is called with the entry's source and destination,
// the stack it came from and the walk's message list.
template <typename Source, typename Destination, typename Context = std::monostate>
struct BasicAdaptEntry {
  using Queue = Deque<Source, Destination, Context>;
  using Step =
      std::function<void(const Source&, const Destination&, Queue&, Sorn::BaseMessageList&)>;

  Source source;
  Step step;
  Destination destination;
};

template <typename Source, typename Destination, typename Context>
class Deque {
 public:
  using Entry = BasicAdaptEntry<Source, Destination, Context>;
  using Step = typename Entry::Step;
  // Identity of a definition-builder function (any function pointer,
  // converted with reinterpret_cast).
  using CacheKey = void (*)();
  // Builder -> definition; a null definition means "still being built".
  using DefinitionCache = std::map<CacheKey, std::shared_ptr<const DataDefinition>>;

  Deque() = default;
  explicit Deque(Context context) : context_(std::move(context)) {}
  Deque(const Deque&) = delete;
  Deque& operator=(const Deque&) = delete;

  void PushBack(Entry entry) { entries_.push_back(std::move(entry)); }
  void PushBack(Source source, Step step, Destination destination) {
    entries_.push_back(Entry{std::move(source), std::move(step), std::move(destination)});
  }
  // Runs after every entry pushed at the back.
  void PushFront(Entry entry) { entries_.push_front(std::move(entry)); }
  void PushFront(Source source, Step step, Destination destination) {
    entries_.push_front(Entry{std::move(source), std::move(step), std::move(destination)});
  }

  bool Empty() const { return entries_.empty(); }
  std::size_t Size() const { return entries_.size(); }

  // Takes the last entry off the stack.
  Entry PopBack() {
    Entry entry = std::move(entries_.back());
    entries_.pop_back();
    return entry;
  }

  // Drops every entry not yet run.
  void ClearPending() { entries_.clear(); }

  // Runs entries, last pushed first, until none is left.
  void Run(Sorn::BaseMessageList& messages) {
    while (!entries_.empty()) {
      Entry entry = PopBack();
      entry.step(entry.source, entry.destination, *this, messages);
    }
  }

  Context& GetContext() { return context_; }
  const Context& GetContext() const { return context_; }

  DefinitionCache& GetDefinitionCache() { return cache_; }

 private:
  std::deque<Entry> entries_;
  Context context_{};
  DefinitionCache cache_;
};

}  // namespace Sorn::Data
