/*
 * Renders a server's counters as metrics text. Append takes one reading, from which AppendRows
 * writes the plain samples; its callback fills in the families without samples: the open gauge,
 * derived from that reading, and the calls, fetched through Calls().
 */
#include "sorn/http/ServerMetrics.h"

#include <span>
#include <string>
#include <utility>

#include "sorn/metrics/Exposition.h"

namespace Sorn::Transport::PicoHttp {

namespace {

constexpr auto kRows = PYLO_METRIC_ROWS(PYLO_API_SERVER_METRICS);
constexpr auto kFamilies = PYLO_METRIC_FAMILIES(kRows);

class ServerSource : public Metrics::Source {
 public:
  explicit ServerSource(std::shared_ptr<const ServerCounters> counters)
      : counters_(std::move(counters)) {}
  std::span<const Metrics::Family> Families() const override { return kFamilies; }
  void Append(std::string& out) const override {
    const ServerCounters& counters = *counters_;
    // Read once: the open connections are those of the same reading.
    const auto values = PYLO_METRIC_VALUES(PYLO_API_SERVER_METRICS, counters);
    const Metrics::Instance instance{{}, values};
    Metrics::AppendRows(out, kRows, {&instance, 1},
                        [&](std::string& text, const Metrics::Family& family, std::size_t i) {
                          // The index follows the macro's order of families without samples: open
                          // connections first, then calls.
                          if (i == 0) {
                            const std::uint64_t opened = values[0];
                            // Positions follow the SAMPLE order: opened, then closed by deadline,
                            // limit and peer.
                            const std::uint64_t closed = values[1] + values[2] + values[3];
                            // Unsigned subtraction would wrap if a reading held more closes than
                            // opens: 5 opened and 6 closed gives 0.
                            Metrics::AppendSingle(text, family,
                                                  opened > closed ? opened - closed : 0);
                            return;
                          }
                          Metrics::AppendFamilyHead(text, family);
                          // Calls() returns a copy, so its lock is released before any sample is
                          // appended.
                          for (const auto& [result, count] : counters.Calls()) {
                            Metrics::AppendSample(text, family, result, count);
                          }
                        });
  }

 private:
  std::shared_ptr<const ServerCounters> counters_;
};

}  // namespace

std::shared_ptr<const Metrics::Source> MakeServerMetrics(
    std::shared_ptr<const ServerCounters> counters) {
  return std::make_shared<ServerSource>(std::move(counters));
}

}  // namespace Sorn::Transport::PicoHttp
