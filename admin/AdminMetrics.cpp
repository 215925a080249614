/*
 * Produces the process's own metric families from /proc and system calls, and a build family whose
 * value is a constant 1 labelled with the version. The row tables are constants; each source hands
 * its table to Metrics::AppendRows, whose callback writes a family's head and sample together, or
 * neither when the value cannot be had. The process readings are taken afresh at each append, with
 * nothing cached between scrapes. The capture-probe source instead wraps counters that it shares
 * with whoever increments them.
 */
#include "admin/detail/AdminMetrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <span>
#include <sstream>
#include <string_view>
#include <vector>

#include "collector/runtime/Version.h"
#include "sorn/metrics/Exposition.h"

namespace Admin {

namespace {

std::string ReadFile(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The fields of /proc/self/stat after the command name (which may hold
// spaces and parentheses): field 3 (state) first.
std::vector<std::string> StatFields() {
  const std::string stat = ReadFile("/proc/self/stat");
  // The last parenthesis ends the command name, even if the name holds some itself: in "42 (a) b)
  // S 1" the fields start at S. Without one the result is empty, which Append takes as no reading.
  const auto end = stat.rfind(')');
  std::vector<std::string> fields;
  if (end == std::string::npos) return fields;
  std::istringstream in(stat.substr(end + 1));
  std::string field;
  while (in >> field) fields.push_back(field);
  return fields;
}

// Seconds since the epoch at which the system booted ("btime" of /proc/stat).
std::uint64_t BootTime() {
  std::istringstream in(ReadFile("/proc/stat"));
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      std::uint64_t seconds = 0;
      in >> seconds;
      return seconds;
    }
    // Skips the rest of the line, so that key is only ever a line's first word and a number
    // further along is never compared.
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

std::uint64_t OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 0;
  std::uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Leaves out "." and "..", which are not descriptors; the entry for dir itself is still
    // counted here and taken off below.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count > 0 ? count - 1 : 0;  // less the directory's own descriptor
}

constexpr auto kRows = PYLO_METRIC_ROWS(PYLO_PROCESS_METRICS);
constexpr auto kFamilies = PYLO_METRIC_FAMILIES(kRows);
constexpr auto kBuildRows = PYLO_METRIC_ROWS(PYLO_BUILD_METRICS);
constexpr auto kBuildFamilies = PYLO_METRIC_FAMILIES(kBuildRows);
constexpr auto kProbeRows = PYLO_METRIC_ROWS(PYLO_CAPTURE_PROBE_METRICS);
constexpr auto kProbeRead = PYLO_METRIC_READER(PYLO_CAPTURE_PROBE_METRICS);

class ProcessSource : public Metrics::Source {
 public:
  std::span<const Metrics::Family> Families() const override { return kFamilies; }
  void Append(std::string& out) const override {
    const std::vector<std::string> f = StatFields();
    // Field n of the stat line is f[n - 3].
    auto field = [&f](std::size_t n) -> double {
      // A field past the end reads as 0, so a short line cannot index outside f. Field 14, for
      // example, is f[11].
      return n - 3 < f.size() ? std::stod(f[n - 3]) : 0.0;
    };
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
    // Field 24, the highest one read, is f[21], hence at least 22 fields. The ticks must be
    // positive because the times are divided by them.
    const bool stat = f.size() >= 22 && ticks > 0;
    rlimit limit{};
    const bool limited = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
    Metrics::AppendRows(out, kRows, {},
                        [&](std::string& text, const Metrics::Family& family, std::size_t i) {
                          double value = 0;
                          // The case numbers are positions in PYLO_PROCESS_METRICS: reordering or
                          // inserting a row there means renumbering here, and also the bound of 5
                          // below.
                          switch (i) {
                            case 0:
                              // User plus system time, both in clock ticks: 250 and 50 ticks at
                              // 100 a second give 3 seconds.
                              value = (field(14) + field(15)) / ticks;
                              break;
                            case 1:
                              value = field(20);
                              break;
                            case 2:
                              // Field 22 counts ticks from boot to the process's start, so the
                              // boot time is added to make it seconds since the epoch.
                              value = static_cast<double>(BootTime()) + field(22) / ticks;
                              break;
                            case 3:
                              value = field(23);
                              break;
                            case 4:
                              // The resident size is counted in pages, unlike the virtual size in
                              // field 23, which is in bytes already.
                              value = field(24) * page;
                              break;
                            case 5:
                              value = static_cast<double>(OpenDescriptors());
                              break;
                            default:
                              // With no limit, or none readable, the family is left out rather
                              // than given a made-up number.
                              if (!limited) return;
                              value = static_cast<double>(limit.rlim_cur);
                              break;
                          }
                          // Rows 0 to 4 rest on the stat line; the descriptor count and limit do
                          // not, and are written even without it. Returning before the head keeps
                          // a family without a sample out of the text.
                          if (i < 5 && !stat) return;
                          Metrics::AppendFamilyHead(text, family);
                          Metrics::AppendSample(text, family, {}, value);
                        });
  }
};

class BuildSource : public Metrics::Source {
 public:
  std::span<const Metrics::Family> Families() const override { return kBuildFamilies; }
  void Append(std::string& out) const override {
    Metrics::AppendRows(out, kBuildRows, {},
                        [](std::string& text, const Metrics::Family& family, std::size_t) {
                          Metrics::AppendFamilyHead(text, family);
                          Metrics::AppendSample(text, family, PYLO_VERSION, std::uint64_t{1});
                        });
  }
};

}  // namespace

const Metrics::Source& ProcessMetrics() {
  static const ProcessSource source;
  return source;
}

const Metrics::Source& BuildMetrics() {
  static const BuildSource source;
  return source;
}

std::shared_ptr<const Metrics::Source> MakeCaptureProbeMetrics(
    std::shared_ptr<const CaptureProbeCounters> counters) {
  return std::make_shared<Metrics::CountersSource<CaptureProbeCounters, kProbeRows, kProbeRead>>(
      std::move(counters));
}

}  // namespace Admin
