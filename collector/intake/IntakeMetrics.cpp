/*
 * Turns the intake's counters into metrics text. The constexpr tables built from the PYLO_ metric
 * lists fix the rows and families, while the sources hold pointers to the counters, not copies of
 * their values. The sockets and the pool read theirs in an Append of their own; the drains and the
 * writer go through the CountersSource template, given a row table and a reader.
 */
#include "collector/intake/IntakeMetrics.h"

#include <array>
#include <span>
#include <string>
#include <utility>

#include "sorn/metrics/Exposition.h"

namespace {

constexpr auto kSocketRows = PYLO_METRIC_ROWS(PYLO_UDP_SOCKET_METRICS);
constexpr auto kSocketFamilies = PYLO_METRIC_FAMILIES(kSocketRows);
constexpr auto kPoolRows = PYLO_METRIC_ROWS(PYLO_BUFFER_POOL_METRICS);
constexpr auto kPoolFamilies = PYLO_METRIC_FAMILIES(kPoolRows);
constexpr auto kDrainRows = PYLO_METRIC_ROWS(PYLO_UDP_DRAIN_METRICS);
constexpr auto kDrainRead = PYLO_METRIC_READER(PYLO_UDP_DRAIN_METRICS);
constexpr auto kWriterRows = PYLO_METRIC_ROWS(PYLO_CAPTURE_WRITER_METRICS);
constexpr auto kWriterRead = PYLO_METRIC_READER(PYLO_CAPTURE_WRITER_METRICS);

class SocketSource : public Metrics::Source {
 public:
  explicit SocketSource(std::vector<std::shared_ptr<const UdpServer::SocketCounters>> sockets)
      : sockets_(std::move(sockets)) {}
  // The table has static storage, so the returned span stays valid after the call and even after
  // the source is gone.
  std::span<const Metrics::Family> Families() const override { return kSocketFamilies; }
  void Append(std::string& out) const override {
    using Values = decltype([](const UdpServer::SocketCounters& counters) {
      return PYLO_METRIC_VALUES(PYLO_UDP_SOCKET_METRICS, counters);
    }(std::declval<const UdpServer::SocketCounters&>()));
    std::vector<Values> values;
    std::vector<Metrics::Instance> instances;
    // Room for every socket at once: no push_back below reallocates, so a reference into
    // values.back() holds until AppendRows has run.
    values.reserve(sockets_.size());
    for (const auto& socket : sockets_) {
      const auto& counters = *socket;
      values.push_back(PYLO_METRIC_VALUES(PYLO_UDP_SOCKET_METRICS, counters));
      instances.push_back({socket->endpoint, values.back()});
    }
    Metrics::AppendRows(out, kSocketRows, instances);
  }

 private:
  // Fixed at construction and never null, as Append dereferences each pointer.
  std::vector<std::shared_ptr<const UdpServer::SocketCounters>> sockets_;
};

class PoolSource : public Metrics::Source {
 public:
  explicit PoolSource(std::shared_ptr<const BufferPool> pool) : pool_(std::move(pool)) {}
  std::span<const Metrics::Family> Families() const override { return kPoolFamilies; }
  void Append(std::string& out) const override {
    const BufferPool& pool = *pool_;
    // The order must be that of PYLO_BUFFER_POOL_METRICS, as the callback picks values by index: 0
    // is GetDropped(), 6 is GetCopiedBatches(). One getter too many does not compile; one too few
    // does, and leaves a zero at the end.
    const std::array<std::uint64_t, kPoolFamilies.size()> values = {
        pool.GetDropped(),      pool.GetProcessed(),      pool.GetCapacityBytes(),
        pool.GetBytesInUse(),   pool.GetDatagramsInUse(), pool.GetInPlaceBatches(),
        pool.GetCopiedBatches()};
    Metrics::AppendRows(out, kPoolRows, {},
                        [&values](std::string& text, const Metrics::Family& family, std::size_t i) {
                          Metrics::AppendSingle(text, family, values[i]);
                        });
  }

 private:
  std::shared_ptr<const BufferPool> pool_;
};

}  // namespace

std::shared_ptr<const Metrics::Source> MakeUdpSocketMetrics(
    std::vector<std::shared_ptr<const UdpServer::SocketCounters>> sockets) {
  return std::make_shared<SocketSource>(std::move(sockets));
}

std::shared_ptr<const Metrics::Source> MakeBufferPoolMetrics(
    std::shared_ptr<const BufferPool> pool) {
  return std::make_shared<PoolSource>(std::move(pool));
}

std::shared_ptr<const Metrics::Source> MakeUdpDrainMetrics(
    std::shared_ptr<const UdpServer::DrainCounters> drains) {
  return std::make_shared<
      Metrics::CountersSource<UdpServer::DrainCounters, kDrainRows, kDrainRead>>(std::move(drains));
}

// The aliasing constructor pairs an empty owner with the counters' address: the pointer is not
// null, yet dropping its last copy deletes nothing.
std::shared_ptr<const Metrics::Source> MakeCaptureWriterMetrics(const SpanFileSinkService& writer) {
  // Not owned: the writer outlives every scrape.
  return std::make_shared<
      Metrics::CountersSource<SpanFileSinkService::Counters, kWriterRows, kWriterRead>>(
      std::shared_ptr<const SpanFileSinkService::Counters>(std::shared_ptr<void>(),
                                                           &writer.GetCounters()));
}
