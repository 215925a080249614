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
//
// The stack is a vector: a walk pushes and pops at its top all the time, and
// a vector keeps its storage while the walk goes up and down, where block
// storage would be taken and given back at every block boundary. Entries
// pushed at the front wait apart, in the order they were pushed, until the
// stack is empty.

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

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

  // A step that is a plain function (most are) is kept as its pointer and
  // called directly, without the function wrapper.
  using StepFunction = void (*)(const Source&, const Destination&, Queue&, Sorn::BaseMessageList&);

  Source source;
  Step step;
  Destination destination;
  StepFunction function = nullptr;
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

  using StepFunction = typename Entry::StepFunction;

  void PushBack(Entry entry) { entries_.push_back(std::move(entry)); }
  void PushBack(Source source, Step step, Destination destination) {
    entries_.push_back(Entry{std::move(source), std::move(step), std::move(destination)});
  }
  template <typename F>
  requires std::is_same_v<F, StepFunction>
  void PushBack(Source source, F function, Destination destination) {
    entries_.push_back(Entry{std::move(source), Step(), std::move(destination), function});
  }
  // Runs after every entry pushed at the back, and after the front entries
  // pushed before it.
  void PushFront(Entry entry) { front_.push_back(std::move(entry)); }
  void PushFront(Source source, Step step, Destination destination) {
    front_.push_back(Entry{std::move(source), std::move(step), std::move(destination)});
  }

  bool Empty() const { return entries_.empty() && front_.empty(); }
  std::size_t Size() const { return entries_.size() + front_.size(); }

  // Takes the next entry to run: the last one pushed at the back, else the
  // first one pushed at the front.
  Entry PopBack() {
    if (entries_.empty()) {
      Entry entry = std::move(front_.front());
      front_.pop_front();
      return entry;
    }
    Entry entry = std::move(entries_.back());
    entries_.pop_back();
    return entry;
  }

  // Drops every entry not yet run.
  void ClearPending() {
    entries_.clear();
    front_.clear();
  }

  // Runs entries, last pushed first, until none is left.
  void Run(Sorn::BaseMessageList& messages) {
    while (!Empty()) {
      Entry entry = PopBack();
      if (entry.function != nullptr) {
        entry.function(entry.source, entry.destination, *this, messages);
      } else {
        entry.step(entry.source, entry.destination, *this, messages);
      }
    }
  }

  Context& GetContext() { return context_; }
  const Context& GetContext() const { return context_; }

  DefinitionCache& GetDefinitionCache() { return cache_; }

 private:
  std::vector<Entry> entries_;
  std::deque<Entry> front_;
  Context context_{};
  DefinitionCache cache_;
};

}  // namespace Sorn::Data
