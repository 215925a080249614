#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The spans a consumer of decoded batches selects, by (service, operation)
// names: the statistics streams' span selections taken together, so that the
// decoder copies only the spans some stream will turn into a sample and
// makes no batch at all for a service none selects.
//
// Made by its consumer and handed to the decoder as a whole; immutable once
// made: any thread. A selection also names its owners (the streams it was
// made for, by serial), so that batches made under it reach only them: a
// stream made later gets the batches made under a selection that holds it.
class SpanSelection {
 public:
  // One span selection; an empty name selects every name.
  struct Filter {
    std::string service;
    std::string operation;
  };

  // `ended`: one flag per owner whose source of selections may end while it
  // lives (a stream's query deleted); once one is set, the owner must learn of
  // it from the next batch of any service, as it would from a whole batch.
  SpanSelection(std::vector<Filter> filters, std::vector<std::uint64_t> owners,
                std::vector<std::shared_ptr<const std::atomic<bool>>> ended = {})
      : filters_(std::move(filters)), owners_(std::move(owners)), ended_(std::move(ended)) {
    std::sort(owners_.begin(), owners_.end());
    everything_ = std::any_of(filters_.begin(), filters_.end(), [](const Filter& filter) {
      return filter.service.empty() && filter.operation.empty();
    });
  }

  // Whether any span of a batch of this service may be selected.
  bool SelectsService(std::string_view service) const {
    return std::any_of(filters_.begin(), filters_.end(), [&](const Filter& filter) {
      return filter.service.empty() || filter.service == service;
    });
  }
  bool Selects(std::string_view service, std::string_view operation) const {
    return std::any_of(filters_.begin(), filters_.end(), [&](const Filter& filter) {
      return (filter.service.empty() || filter.service == service) &&
             (filter.operation.empty() || filter.operation == operation);
    });
  }
  // Every span of every service: nothing is left out, so whole batches serve.
  bool SelectsEverything() const { return everything_; }
  bool Empty() const { return filters_.empty(); }

  bool Covers(std::uint64_t owner) const {
    return std::binary_search(owners_.begin(), owners_.end(), owner);
  }
  // Some owner's source ended: batches of every service are wanted.
  bool AnyEnded() const {
    return std::any_of(ended_.begin(), ended_.end(),
                       [](const auto& flag) { return flag->load(std::memory_order_acquire); });
  }

  const std::vector<Filter>& Filters() const { return filters_; }

 private:
  std::vector<Filter> filters_;
  std::vector<std::uint64_t> owners_;  // sorted
  std::vector<std::shared_ptr<const std::atomic<bool>>> ended_;
  bool everything_ = false;
};
