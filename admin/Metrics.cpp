#include "admin/Metrics.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "admin/detail/AdminMetrics.h"
#include "collector/stats/StatsMetrics.h"
#include "sorn/metrics/Exposition.h"

namespace Admin {

namespace {

// What each line of the per-pair families is made of around its labels:
// the text before them ("name{") and, for the bucket lines, after them
// (",le=\"0.0001\"} "), made once. The bounds read in fixed notation
// ("0.0001", not "1e-04"), as in the metrics reference.
struct LineTexts {
  std::string spans, errors, bucket, sum, count;
  std::array<std::string, StatsService::kDurationBucketsUs.size() + 1> bucketTails;
  std::size_t longestTail = 0;
};

const LineTexts& Texts() {
  static const LineTexts texts = [] {
    LineTexts t;
    const auto head = [](std::string_view name, std::string_view suffix) {
      std::string text(name);
      text += suffix;
      text += '{';
      return text;
    };
    t.spans = head(kStatsPairFamilies[0].name, "");
    t.errors = head(kStatsPairFamilies[1].name, "");
    t.bucket = head(kStatsPairFamilies[2].name, "_bucket");
    t.sum = head(kStatsPairFamilies[2].name, "_sum");
    t.count = head(kStatsPairFamilies[2].name, "_count");
    for (std::size_t i = 0; i < StatsService::kDurationBucketsUs.size(); ++i) {
      char text[32];
      const auto result = std::to_chars(
          text, text + sizeof text, static_cast<double>(StatsService::kDurationBucketsUs[i]) / 1e6,
          std::chars_format::fixed);
      t.bucketTails[i] = ",le=\"" + std::string(text, result.ptr) + "\"} ";
    }
    t.bucketTails.back() = ",le=\"+Inf\"} ";
    for (const auto& tail : t.bucketTails) t.longestTail = std::max(t.longestTail, tail.size());
    return t;
  }();
  return texts;
}

// A series' lines written straight into out: room for the most they can
// take is made once, and out is cut to what was written at the end (a few
// appends a line, each checking and growing, cost more than the bytes).
class LineWriter {
 public:
  LineWriter(std::string& out, std::size_t most) : out_(out) {
    const std::size_t start = out.size();
    out.resize(start + most);
    at_ = out.data() + start;
  }
  ~LineWriter() { out_.resize(static_cast<std::size_t>(at_ - out_.data())); }
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // The most a line takes: its fixed texts, its labels, a number of at most
  // 24 bytes and the line feed.
  static std::size_t Most(std::size_t fixed, std::string_view labels) {
    return fixed + labels.size() + 25;
  }

  // An unsigned count, or a finite double as Metrics::AppendDouble writes it.
  template <typename Value>
  void Line(std::string_view head, std::string_view labels, std::string_view tail, Value value) {
    static_assert(std::is_same_v<Value, std::uint64_t> || std::is_same_v<Value, double>);
    Put(head);
    Put(labels);
    Put(tail);
    at_ = std::to_chars(at_, at_ + 24, value).ptr;
    *at_++ = '\n';
  }

 private:
  void Put(std::string_view text) {
    std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
  }

  std::string& out_;
  char* at_;
};

}  // namespace

void SeriesPlan::Extend(const std::shared_ptr<const StatsService>& stats, std::uint64_t maxSeries,
                        std::uint64_t pairs) {
  if (stats != stats_ || maxSeries != maxSeries_) {
    stats_ = stats;
    maxSeries_ = maxSeries;
    const std::uint64_t bound = std::max<std::uint64_t>(maxSeries, 2);
    own_ = bound / 2;
    maxSums_ = bound - bound / 2 - 1;
    places_.clear();
    sums_.clear();
    sumOf_.clear();
    others_ = kOwn;
  }
  const auto& registry = stats->GetRegistry();
  pairs = std::min(pairs, registry.Size());
  places_.reserve(static_cast<std::size_t>(pairs));
  for (std::uint64_t i = places_.size(); i < pairs; ++i) {
    const auto& entry = registry.Get(i);
    if (i < own_ && entry.operation->id_value != StatsService::kOtherOperations) {
      places_.push_back(kOwn);
      continue;
    }
    const std::string_view service = entry.service->id_value;
    auto it = sumOf_.find(service);
    if (it == sumOf_.end() && service != StatsService::kOtherServices && sumOf_.size() < maxSums_) {
      it = sumOf_.emplace(service, static_cast<std::uint32_t>(sums_.size())).first;
      sums_.push_back(service);
    }
    if (it != sumOf_.end()) {
      places_.push_back(it->second);
      continue;
    }
    if (others_ == kOwn) {
      others_ = static_cast<std::uint32_t>(sums_.size());
      sums_.push_back(StatsService::kOtherServices);
    }
    places_.push_back(others_);
  }
}

MetricsWriter::Scratch& MetricsWriter::Spare() {
  thread_local Scratch spare;
  return spare;
}

MetricsWriter::MetricsWriter(std::shared_ptr<const Sources> sources)
    : sources_(std::move(sources)), scratch_(std::exchange(Spare(), Scratch())) {
  scratch_.sums.clear();
  scratch_.slice.clear();
  scratch_.kept.clear();
  scratch_.keptEnds.clear();
}

// Another writer of the thread may have taken a spare of its own meanwhile
// (two scrapes at once): the larger stays.
MetricsWriter::~MetricsWriter() {
  if (scratch_.kept.capacity() >= Spare().kept.capacity()) Spare() = std::move(scratch_);
}

std::vector<Metrics::Family> MetricsWriter::Families(const Sources& sources) {
  std::vector<Metrics::Family> families;
  const auto add = [&families](const Metrics::Source& source) {
    const auto f = source.Families();
    families.insert(families.end(), f.begin(), f.end());
  };
  add(BuildMetrics());
  for (const auto& source : sources.metrics) add(*source);
  add(ProcessMetrics());
  if (sources.stats && sources.perOperation) {
    families.insert(families.end(), kStatsPairFamilies.begin(), kStatsPairFamilies.end());
  }
  return families;
}

bool MetricsWriter::Next(std::string& out) {
  switch (stage_) {
    case Stage::kOwn:
      AppendOwnFamilies(out);
      stage_ = sources_->stats && sources_->perOperation ? Stage::kSpans : Stage::kDone;
      break;
    case Stage::kSpans:
    case Stage::kErrors:
    case Stage::kDurations:
      if (!AppendPairs(out)) {
        stage_ = static_cast<Stage>(static_cast<int>(stage_) + 1);
        begun_ = false;
      }
      break;
    case Stage::kDone:
      break;
  }
  return stage_ != Stage::kDone;
}

void MetricsWriter::Plan() {
  const StatsService& stats = *sources_->stats;
  SeriesPlan& plan = *sources_->seriesPlan;
  // Lock order: the plan's, then the store's (VisitPairs).
  Sorn::MutexLock lock(plan.mutex);
  plan.Extend(sources_->stats, sources_->maxOperationSeries, stats.GetRegistry().Size());
  const std::uint64_t pairs = plan.Places().size();
  own_ = std::min(plan.Own(), pairs);
  std::vector<Sum>& sums = scratch_.sums;
  sums.clear();
  sums.reserve(plan.Sums().size());
  for (const std::string_view service : plan.Sums()) sums.push_back({service, {}});
  // Summed where they lie, a slice under the store's lock at a time: a copy
  // of every pair's counters would move more bytes than the whole text.
  const std::uint32_t* places = plan.Places().data();
  Sum* const into = sums.data();
  const auto add = [places, into](std::uint32_t index, const Stats& pair,
                                  const StatsService::DurationHistogram& durations) {
    const std::uint32_t place = places[index];
    if (place == SeriesPlan::kOwn) return;
    StatsService::PairReading& sum = into[place].reading;
    sum.stats.invocations += pair.invocations;
    sum.stats.errors += pair.errors;
    sum.stats.timeMs += pair.timeMs;
    sum.durations.sumUs += durations.sumUs;
    // Read into a local first: the compiler cannot tell that the sum and
    // the pair never overlap, and added in place the buckets went one by
    // one, each a load and a store to memory (most of a scrape's time).
    const auto buckets = durations.buckets;
    for (std::size_t b = 0; b < buckets.size(); ++b) sum.durations.buckets[b] += buckets[b];
  };
  for (std::uint64_t first = 0; first < pairs;) {
    const std::size_t n = stats.VisitPairs(
        first, static_cast<std::size_t>(std::min<std::uint64_t>(kSlice, pairs - first)), add);
    if (n == 0) break;
    first += n;
  }
}

std::string_view MetricsWriter::Labels(std::string_view service, std::string_view operation) {
  if (series_ < scratch_.keptEnds.size()) {
    const std::size_t begin = series_ == 0 ? 0 : scratch_.keptEnds[series_ - 1];
    return std::string_view(scratch_.kept).substr(begin, scratch_.keptEnds[series_] - begin);
  }
  labels_.clear();
  labels_ += "service=\"";
  Metrics::AppendLabelValue(labels_, service);
  labels_ += "\",operation=\"";
  Metrics::AppendLabelValue(labels_, operation);
  labels_ += '"';
  if (stage_ == Stage::kSpans && series_ == scratch_.keptEnds.size() &&
      scratch_.kept.size() + labels_.size() <= kLabelBytes) {
    // Reserved whole once (its pages touched as the texts come): grown by
    // doubling, it was copied at every power of two up to the bound.
    if (scratch_.kept.capacity() < kLabelBytes) scratch_.kept.reserve(kLabelBytes);
    scratch_.kept += labels_;
    scratch_.keptEnds.push_back(static_cast<std::uint32_t>(scratch_.kept.size()));
  }
  return labels_;
}

void MetricsWriter::AppendSeries(std::string& out, std::string_view labels,
                                 const StatsService::PairReading& pair) const {
  const LineTexts& texts = Texts();
  switch (stage_) {
    case Stage::kSpans:
      LineWriter(out, LineWriter::Most(texts.spans.size() + 2, labels))
          .Line(texts.spans, labels, "} ", pair.stats.invocations);
      break;
    case Stage::kErrors:
      LineWriter(out, LineWriter::Most(texts.errors.size() + 2, labels))
          .Line(texts.errors, labels, "} ", pair.stats.errors);
      break;
    default: {
      // The longest bound's tail stands for every bucket line's.
      const std::size_t bucketLine =
          LineWriter::Most(texts.bucket.size() + texts.longestTail, labels);
      LineWriter lines(out, texts.bucketTails.size() * bucketLine +
                                LineWriter::Most(texts.sum.size() + 2, labels) +
                                LineWriter::Most(texts.count.size() + 2, labels));
      std::uint64_t cumulative = 0;
      for (std::size_t b = 0; b < pair.durations.buckets.size(); ++b) {
        cumulative += pair.durations.buckets[b];
        lines.Line(texts.bucket, labels, texts.bucketTails[b], cumulative);
      }
      lines.Line(texts.bucket, labels, texts.bucketTails.back(), pair.stats.invocations);
      lines.Line(texts.sum, labels, "} ", static_cast<double>(pair.durations.sumUs) / 1e6);
      lines.Line(texts.count, labels, "} ", pair.stats.invocations);
      break;
    }
  }
}

bool MetricsWriter::AppendPairs(std::string& out) {
  const StatsService& stats = *sources_->stats;
  if (!begun_) {
    if (stage_ == Stage::kSpans) Plan();
    // The stages follow the declared families' order.
    Metrics::AppendFamilyHead(
        out, kStatsPairFamilies[static_cast<int>(stage_) - static_cast<int>(Stage::kSpans)]);
    begun_ = true;
    next_ = 0;
    series_ = 0;
    scratch_.slice.clear();
    sliceAt_ = 0;
  }
  // The pairs of their own first (next_ counts the pairs below own_, those
  // summed among them skipped), then the sums (next_ from own_ on).
  const auto& registry = stats.GetRegistry();
  const std::size_t start = out.size();
  while (out.size() - start < kStepBytes) {
    if (next_ < own_) {
      if (sliceAt_ == scratch_.slice.size()) {
        scratch_.slice.resize(
            static_cast<std::size_t>(std::min<std::uint64_t>(kSlice, own_ - next_)));
        scratch_.slice.resize(stats.ReadPairs(next_, scratch_.slice));
        sliceAt_ = 0;
        // The plan's pairs are the store's: never short, but never a loop.
        if (scratch_.slice.empty()) next_ = own_;
        continue;
      }
      const auto& pair = scratch_.slice[sliceAt_++];
      ++next_;
      const auto& entry = registry.Get(pair.index);
      if (entry.operation->id_value == StatsService::kOtherOperations) continue;
      AppendSeries(out, Labels(entry.service->id_value, entry.operation->id_value), pair);
      ++series_;
      continue;
    }
    const std::uint64_t at = next_ - own_;
    if (at >= scratch_.sums.size()) return false;
    AppendSeries(out, Labels(scratch_.sums[at].service, StatsService::kOtherOperations),
                 scratch_.sums[at].reading);
    ++series_;
    ++next_;
  }
  return next_ < own_ || next_ - own_ < scratch_.sums.size();
}

void MetricsWriter::AppendOwnFamilies(std::string& out) const {
  BuildMetrics().Append(out);
  for (const auto& source : sources_->metrics) source->Append(out);
  ProcessMetrics().Append(out);
}

}  // namespace Admin
