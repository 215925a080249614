#include "admin/Metrics.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <absl/container/flat_hash_map.h>

#include "admin/detail/Exposition.h"
#include "admin/detail/ProcessMetrics.h"
#include "farwind/ExportCounters.h"

namespace Admin {

namespace {

std::uint64_t Load(const std::atomic<std::uint64_t>& counter) {
  return counter.load(std::memory_order_relaxed);
}

// The histogram's bucket bounds in seconds, as label texts: in fixed
// notation ("0.0001", not "1e-04"), as they read in the metrics reference.
const std::array<std::string, StatsService::kDurationBucketsUs.size()>& BucketTexts() {
  static const auto texts = [] {
    std::array<std::string, StatsService::kDurationBucketsUs.size()> t;
    for (std::size_t i = 0; i < t.size(); ++i) {
      char text[32];
      const auto result = std::to_chars(
          text, text + sizeof text, static_cast<double>(StatsService::kDurationBucketsUs[i]) / 1e6,
          std::chars_format::fixed);
      t[i].assign(text, result.ptr);
    }
    return t;
  }();
  return texts;
}

void AppendExport(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help, std::uint64_t metrics, std::uint64_t traces) {
  AppendFamilyHead(out, name, type, help);
  AppendSample(out, name, "sender", "metrics", metrics);
  AppendSample(out, name, "sender", "traces", traces);
}

// A family of one unlabelled sample in seconds, from nanoseconds.
void AppendSecondsSingle(std::string& out, std::string_view name, std::string_view type,
                         std::string_view help, std::uint64_t nanoseconds) {
  AppendFamilyHead(out, name, type, help);
  out += name;
  out += ' ';
  AppendDouble(out, static_cast<double>(nanoseconds) / 1e9);
  out += '\n';
}

}  // namespace

std::uint64_t CaptureDiskBytes(const std::string& directory) {
  std::error_code ec;
  std::uint64_t total = 0;
  for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("spans-") || !(name.ends_with(".scap") || name.ends_with(".scap.gz"))) {
      continue;
    }
    std::error_code sizeError;
    const auto size = it->file_size(sizeError);
    if (!sizeError) total += size;
  }
  return total;
}

MetricsWriter::MetricsWriter(std::shared_ptr<const Sources> sources, std::uint64_t captureFailures)
    : sources_(std::move(sources)), captureFailures_(captureFailures) {}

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
        next_ = 0;
      }
      break;
    case Stage::kDone:
      break;
  }
  return stage_ != Stage::kDone;
}

void MetricsWriter::Plan() {
  const StatsService& stats = *sources_->stats;
  const auto& registry = stats.GetRegistry();
  const std::uint64_t maxSeries = std::max<std::uint64_t>(sources_->maxOperationSeries, 2);
  const std::uint64_t maxSums = maxSeries - maxSeries / 2 - 1;
  own_ = maxSeries / 2;
  sums_.clear();
  absl::flat_hash_map<std::string_view, std::size_t> sumOf;
  std::size_t others = 0;  // kOtherServices' place in sums_ plus one; 0: none yet
  const auto add = [](StatsService::PairReading& sum, const StatsService::PairReading& pair) {
    sum.stats.invocations += pair.stats.invocations;
    sum.stats.errors += pair.stats.errors;
    sum.stats.timeMs += pair.stats.timeMs;
    sum.durations.sumUs += pair.durations.sumUs;
    for (std::size_t b = 0; b < pair.durations.buckets.size(); ++b) {
      sum.durations.buckets[b] += pair.durations.buckets[b];
    }
  };
  slice_.resize(kSlice);
  for (std::uint64_t first = 0;;) {
    const std::size_t n = stats.ReadPairs(first, slice_);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& pair = slice_[i];
      const auto& entry = registry.Get(pair.index);
      const std::string_view operation = entry.operation->id_value;
      if (pair.index < own_ && operation != StatsService::kOtherOperations) continue;
      std::string_view service = entry.service->id_value;
      auto it = sumOf.find(service);
      if (it == sumOf.end() && service != StatsService::kOtherServices && sumOf.size() < maxSums) {
        it = sumOf.emplace(service, sums_.size()).first;
        sums_.push_back({service, {}});
      }
      if (it == sumOf.end()) {
        if (others == 0) {
          sums_.push_back({StatsService::kOtherServices, {}});
          others = sums_.size();
        }
        add(sums_[others - 1].reading, pair);
      } else {
        add(sums_[it->second].reading, pair);
      }
    }
    first += n;
    if (n < kSlice) break;
  }
}

void MetricsWriter::AppendSeries(std::string& out, std::string_view service,
                                 std::string_view operation,
                                 const StatsService::PairReading& pair) {
  static constexpr std::string_view kSpans = "pylo_spans_total";
  static constexpr std::string_view kErrors = "pylo_span_errors_total";
  const auto& buckets = BucketTexts();
  labels_.clear();
  labels_ += "service=\"";
  AppendLabelValue(labels_, service);
  labels_ += "\",operation=\"";
  AppendLabelValue(labels_, operation);
  labels_ += '"';
  auto line = [&out, this](std::string_view name, std::string_view le, std::uint64_t value) {
    out += name;
    out += '{';
    out += labels_;
    if (!le.empty()) {
      out += ",le=\"";
      out += le;
      out += '"';
    }
    out += "} ";
    AppendUnsigned(out, value);
    out += '\n';
  };
  switch (stage_) {
    case Stage::kSpans:
      line(kSpans, {}, pair.stats.invocations);
      break;
    case Stage::kErrors:
      line(kErrors, {}, pair.stats.errors);
      break;
    default: {
      std::uint64_t cumulative = 0;
      for (std::size_t b = 0; b < buckets.size(); ++b) {
        cumulative += pair.durations.buckets[b];
        line("pylo_span_duration_seconds_bucket", buckets[b], cumulative);
      }
      line("pylo_span_duration_seconds_bucket", "+Inf", pair.stats.invocations);
      out += "pylo_span_duration_seconds_sum{";
      out += labels_;
      out += "} ";
      AppendDouble(out, static_cast<double>(pair.durations.sumUs) / 1e6);
      out += '\n';
      line("pylo_span_duration_seconds_count", {}, pair.stats.invocations);
      break;
    }
  }
}

bool MetricsWriter::AppendPairs(std::string& out) {
  static constexpr std::string_view kSpans = "pylo_spans_total";
  static constexpr std::string_view kErrors = "pylo_span_errors_total";
  static constexpr std::string_view kDurations = "pylo_span_duration_seconds";
  const StatsService& stats = *sources_->stats;
  if (next_ == 0) {
    switch (stage_) {
      case Stage::kSpans:
        Plan();
        AppendFamilyHead(out, kSpans, "counter", "Spans counted per service and operation.");
        break;
      case Stage::kErrors:
        AppendFamilyHead(out, kErrors, "counter",
                         "Spans whose error tag is true, per service and operation.");
        break;
      default:
        AppendFamilyHead(out, kDurations, "histogram",
                         "Span durations per service and operation, from the spans' own "
                         "microseconds.");
        break;
    }
  }
  // The pairs of their own first (next_ counts them), then the sums (next_
  // from own_ on counts those).
  if (next_ < own_) {
    slice_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kSlice, own_ - next_)));
    const std::size_t n = stats.ReadPairs(next_, slice_);
    const auto& registry = stats.GetRegistry();
    for (std::size_t i = 0; i < n; ++i) {
      const auto& entry = registry.Get(slice_[i].index);
      if (entry.operation->id_value == StatsService::kOtherOperations) continue;
      AppendSeries(out, entry.service->id_value, entry.operation->id_value, slice_[i]);
    }
    // Fewer than asked: the registry ends here, below own_ (pairs added since
    // the plan have no series of their own in this scrape).
    next_ = n == slice_.size() ? next_ + n : own_;
    return true;
  }
  const std::uint64_t at = next_ - own_;
  const std::uint64_t end = std::min<std::uint64_t>(sums_.size(), at + kSlice);
  for (std::uint64_t i = at; i < end; ++i) {
    AppendSeries(out, sums_[i].service, StatsService::kOtherOperations, sums_[i].reading);
  }
  next_ = own_ + end;
  return end < sums_.size();
}

void MetricsWriter::AppendOwnFamilies(std::string& out) const {
  const Sources& s = *sources_;
  AppendFamilyHead(out, "pylo_build_info", "gauge", "The daemon's version; always 1.");
  AppendSample(out, "pylo_build_info", "version", PYLO_VERSION, 1);

  // Intake.
  AppendFamilyHead(out, "pylo_udp_received_datagrams_total", "counter",
                   "Datagrams received per UDP socket.");
  for (const auto& socket : s.sockets) {
    AppendSample(out, "pylo_udp_received_datagrams_total", "socket", socket->endpoint,
                 Load(socket->datagrams));
  }
  AppendFamilyHead(out, "pylo_udp_received_bytes_total", "counter",
                   "Bytes of the datagrams received per UDP socket.");
  for (const auto& socket : s.sockets) {
    AppendSample(out, "pylo_udp_received_bytes_total", "socket", socket->endpoint,
                 Load(socket->bytes));
  }
  AppendFamilyHead(out, "pylo_udp_receive_queue_drops_total", "counter",
                   "Datagrams the kernel dropped per UDP socket because its receive queue was "
                   "full, as of the last datagram received.");
  for (const auto& socket : s.sockets) {
    AppendSample(out, "pylo_udp_receive_queue_drops_total", "socket", socket->endpoint,
                 Load(socket->kernelDrops));
  }
  if (s.pool) {
    AppendSingle(out, "pylo_buffer_pool_drops_total", "counter",
                 "Datagrams dropped because the receive pool had no room.", s.pool->GetDropped());
    AppendSingle(out, "pylo_buffer_pool_released_datagrams_total", "counter",
                 "Datagrams whose pool space was taken back, as of the last receive.",
                 s.pool->GetProcessed());
    AppendSingle(out, "pylo_buffer_pool_capacity_bytes", "gauge", "Bytes of the receive pool.",
                 s.pool->GetCapacityBytes());
    AppendSingle(out, "pylo_buffer_pool_used_bytes", "gauge",
                 "Bytes of the receive pool held by datagrams not yet released, as of the last "
                 "receive.",
                 s.pool->GetBytesInUse());
    AppendSingle(out, "pylo_buffer_pool_datagrams", "gauge",
                 "Datagrams held in the receive pool, as of the last receive.",
                 s.pool->GetDatagramsInUse());
  }
  if (s.drains) {
    const auto& d = *s.drains;
    AppendSingle(out, "pylo_udp_drains_total", "counter",
                 "Drains of a readable UDP socket by the receiving thread.", Load(d.drains));
    AppendSecondsSingle(out, "pylo_udp_drain_seconds_total", "counter",
                        "Time the receiving thread spent in drains, hand-off included.",
                        Load(d.nanoseconds));
    AppendSecondsSingle(out, "pylo_udp_drain_cpu_seconds_total", "counter",
                        "Processor time the receiving thread spent in drains.",
                        Load(d.cpuNanoseconds));
    AppendSingle(out, "pylo_udp_slow_drains_total", "counter", "Drains that took 5 ms or longer.",
                 Load(d.slowDrains));
    AppendSecondsSingle(out, "pylo_udp_drain_longest_seconds", "gauge",
                        "The longest drain since start.", Load(d.longestNanoseconds));
  }
  if (s.decoder) {
    const auto& d = s.decoder->GetDecodeCounters();
    AppendFamilyHead(out, "pylo_decode_refused_datagrams_total", "counter",
                     "Datagrams refused by decoding, by reason.");
    AppendSample(out, "pylo_decode_refused_datagrams_total", "reason", "malformed",
                 Load(d.malformed));
    AppendSample(out, "pylo_decode_refused_datagrams_total", "reason", "zipkin", Load(d.zipkin));
    AppendSample(out, "pylo_decode_refused_datagrams_total", "reason", "other_call",
                 Load(d.otherCall));
    AppendSingle(out, "pylo_decoded_batches_total", "counter", "Jaeger batches decoded.",
                 Load(d.batches));
    AppendSingle(out, "pylo_decoded_spans_total", "counter", "Spans of the batches decoded.",
                 Load(d.spans));
    AppendSingle(out, "pylo_otlp_decoded_requests_total", "counter",
                 "OTLP/HTTP trace requests decoded, refused ones included.", Load(d.otlpRequests));
    AppendSingle(out, "pylo_otlp_refused_requests_total", "counter",
                 "OTLP/HTTP trace requests refused whole by decoding (unreadable, over a bound).",
                 Load(d.otlpRefused));
    AppendSingle(out, "pylo_otlp_rejected_spans_total", "counter",
                 "Spans of OTLP/HTTP trace requests refused one by one (invalid ids).",
                 Load(d.otlpRejectedSpans));
  }

  if (s.otlp) {
    const auto& o = *s.otlp;
    AppendFamilyHead(out, "pylo_otlp_requests_total", "counter",
                     "OTLP/HTTP trace requests answered by the listener, by result.");
    for (std::size_t i = 0; i < Otlp::kResultCount; ++i) {
      AppendSample(out, "pylo_otlp_requests_total", "result", Otlp::kResultNames[i],
                   Load(o.requests[i]));
    }
    AppendFamilyHead(out, "pylo_otlp_spans_total", "counter",
                     "Spans of the OTLP/HTTP trace requests taken and decoded: accepted, or "
                     "refused one by one.");
    AppendSample(out, "pylo_otlp_spans_total", "result", "accepted", Load(o.spansAccepted));
    AppendSample(out, "pylo_otlp_spans_total", "result", "refused", Load(o.spansRefused));
  }
  if (s.otlpGrpc) {
    const auto& g = *s.otlpGrpc;
    AppendFamilyHead(out, "pylo_otlp_grpc_calls_total", "counter",
                     "OTLP/gRPC trace export calls answered by the door, by result.");
    for (std::size_t i = 0; i < OtlpGrpc::kResultCount; ++i) {
      AppendSample(out, "pylo_otlp_grpc_calls_total", "result", OtlpGrpc::kResultNames[i],
                   Load(g.calls[i]));
    }
    AppendFamilyHead(out, "pylo_otlp_grpc_spans_total", "counter",
                     "Spans of the OTLP/gRPC export calls taken and decoded: accepted, or "
                     "refused one by one.");
    AppendSample(out, "pylo_otlp_grpc_spans_total", "result", "accepted", Load(g.spansAccepted));
    AppendSample(out, "pylo_otlp_grpc_spans_total", "result", "refused", Load(g.spansRefused));
  }

  // Capture.
  if (s.captureWriter) {
    const auto& w = s.captureWriter->GetCounters();
    AppendSingle(out, "pylo_capture_records_total", "counter",
                 "Datagrams written to capture files.", Load(w.records));
    AppendSingle(out, "pylo_capture_written_bytes_total", "counter",
                 "Record bytes written to capture files, framing included.", Load(w.bytes));
  }
  if (s.captureStore) {
    const auto& c = s.captureStore->GetCounters();
    AppendSingle(out, "pylo_capture_files_finished_total", "counter",
                 "Capture files finished by the writer.", Load(c.filesFinished));
    AppendSingle(out, "pylo_capture_files_compressed_total", "counter", "Capture files compressed.",
                 Load(c.filesCompressed));
    AppendSingle(out, "pylo_capture_files_deleted_total", "counter",
                 "Capture files deleted to keep the configured number.", Load(c.filesDeleted));
    AppendSingle(out, "pylo_capture_compressions_waiting", "gauge",
                 "Finished capture files waiting for compression.", Load(c.waiting));
    AppendSingle(out, "pylo_capture_disk_usage_bytes", "gauge",
                 "Bytes of the capture files in the capture directory.",
                 CaptureDiskBytes(s.captureStore->GetDirectory()));
  }
  AppendSingle(out, "pylo_capture_write_failures_total", "counter",
               "Failed checks that a capture file can be created in the capture directory.",
               captureFailures_);

  // Statistics.
  if (s.stats) {
    const auto& registry = s.stats->GetRegistry();
    AppendSingle(out, "pylo_stats_pairs", "gauge",
                 "(service, operation) pairs in the statistics registry.", registry.Size());
    AppendSingle(out, "pylo_stats_pairs_max", "gauge", "The bound of the statistics registry.",
                 registry.Capacity());
    AppendSingle(out, "pylo_stats_refused_spans_total", "counter",
                 "Spans not counted at all: the registry had no room even for its overflow "
                 "pairs.",
                 s.stats->GetRefusedSpans());
    AppendSingle(out, "pylo_stats_overflow_spans_total", "counter",
                 "Spans counted in their service's overflow pair (operation \"(other "
                 "operations)\") or in that of all other services, not in a pair of their own.",
                 s.stats->GetOverflowSpans());
    AppendSingle(out, "pylo_stats_operations_per_service_max", "gauge",
                 "The bound of the pairs of their own per service.",
                 s.stats->GetMaxOperationsPerService());
    AppendSingle(out, "pylo_stats_uncounted_batches_total", "counter",
                 "Batches not counted because the statistics queue was full.",
                 s.stats->GetUncountedBatches());
    AppendSingle(out, "pylo_stats_queries", "gauge",
                 "Live statistics queries, those of streams included.", s.stats->GetQueryCount());
  }

  // API.
  if (s.api) {
    const auto& a = *s.api;
    const std::uint64_t opened = Load(a.opened);
    const std::uint64_t deadline = Load(a.closedDeadline);
    const std::uint64_t limit = Load(a.closedLimit);
    const std::uint64_t peer = Load(a.closedPeer);
    AppendSingle(out, "pylo_api_connections_opened_total", "counter", "API connections accepted.",
                 opened);
    AppendFamilyHead(out, "pylo_api_connections_closed_total", "counter",
                     "API connections closed, by reason.");
    AppendSample(out, "pylo_api_connections_closed_total", "reason", "deadline", deadline);
    AppendSample(out, "pylo_api_connections_closed_total", "reason", "limit", limit);
    AppendSample(out, "pylo_api_connections_closed_total", "reason", "peer", peer);
    const std::uint64_t closed = deadline + limit + peer;
    AppendSingle(out, "pylo_api_connections_open", "gauge", "API connections open.",
                 opened > closed ? opened - closed : 0);
    AppendFamilyHead(out, "pylo_api_calls_total", "counter",
                     "API calls answered, by result (ok or the error's name).");
    for (const auto& [result, count] : a.Calls()) {
      AppendSample(out, "pylo_api_calls_total", "result", result, count);
    }
    AppendSingle(out, "pylo_api_answer_bytes_waiting", "gauge",
                 "Answer bytes queued and not yet taken by API clients.",
                 Load(a.answerBytesQueued));
  }

  // The identity provider the API's certificates come from.
  if (s.identityProvider && s.identityProvider->GetStatus() != Sorn::DoorState::Status::kDisabled) {
    const auto& p = *s.identityProvider;
    AppendSingle(out, "pylo_identity_provider_up", "gauge",
                 "1 when the identity provider answered the last certificate fetch, else 0 "
                 "(token calls are refused while no certificate was ever fetched).",
                 p.GetStatus() == Sorn::DoorState::Status::kUp ? 1 : 0);
    AppendSingle(out, "pylo_identity_provider_failed_fetches_total", "counter",
                 "Certificate fetches from the identity provider that failed, retries included.",
                 Load(p.failures));
  }

  // Export.
  auto& m = MetricsExportCounters();
  auto& t = TraceExportCounters();
  AppendExport(out, "pylo_export_lines_sent_total", "counter",
               "Farwind lines delivered to the collector, per sender.", Load(m.linesSent),
               Load(t.linesSent));
  AppendExport(out, "pylo_export_lines_dropped_total", "counter",
               "Farwind lines lost because the connection or the write failed, per sender.",
               Load(m.linesDropped), Load(t.linesDropped));
  AppendExport(out, "pylo_export_connection_failures_total", "counter",
               "Failed connections to the collector, per sender.", Load(m.connectFailures),
               Load(t.connectFailures));
  const auto waiting = [](const ExportCounters& c) {
    const auto n = c.batchesWaiting.load(std::memory_order_relaxed);
    return n > 0 ? static_cast<std::uint64_t>(n) : 0;
  };
  AppendExport(out, "pylo_export_batches_waiting", "gauge", "Span batches queued for a sender.",
               waiting(m), waiting(t));
  AppendExport(out, "pylo_export_batches_dropped_total", "counter",
               "Span batches dropped from a sender's full queue.", Load(m.batchesDropped),
               Load(t.batchesDropped));

  AppendProcessMetrics(out);
}

}  // namespace Admin
