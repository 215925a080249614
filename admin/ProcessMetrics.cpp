/*
 * Takes the running process's figures from /proc, sysconf and getrlimit and appends them to a
 * scrape's text, one sample per family. AppendProcessMetrics splits the stat line once, turns
 * ticks into seconds and pages into bytes, and hands each value to AppendGauge, which writes head
 * and sample together. Nothing is kept between calls.
 */
#include "admin/detail/ProcessMetrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "admin/detail/Exposition.h"

namespace Admin {

namespace {

// A file that cannot be opened gives an empty string, from which StatFields makes no fields and
// BootTime returns 0.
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
  // The last parenthesis ends the name whatever it holds: "7 (a) b) S 1" leaves "S 1", so f[0] is
  // "S".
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
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

std::uint64_t OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 0;
  std::uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  // With 0, 1, 2 and the directory's own 3 open, 4 entries give 3; the test keeps an unsigned 0
  // from wrapping.
  return count > 0 ? count - 1 : 0;  // less the directory's own descriptor
}

void AppendGauge(std::string& out, std::string_view name, std::string_view help, double value,
                 std::string_view type = "gauge") {
  AppendFamilyHead(out, name, type, help);
  out += name;
  out += ' ';
  AppendDouble(out, value);
  out += '\n';
}

}  // namespace

// Names, types, help texts and order match PYLO_PROCESS_METRICS in AdminMetrics.h: change both
// together.
void AppendProcessMetrics(std::string& out) {
  const std::vector<std::string> f = StatFields();
  // Field n of the stat line is f[n - 3].
  auto field = [&f](std::size_t n) -> double {
    return n - 3 < f.size() ? std::stod(f[n - 3]) : 0.0;
  };
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // Field 24, the highest read below, is f[21], hence 22 fields. At 100 ticks a second, 250 user
  // and 50 system ticks make 3 seconds.
  if (f.size() >= 22 && ticks > 0) {
    AppendGauge(out, "process_cpu_seconds_total",
                "Total user and system CPU time spent in seconds.", (field(14) + field(15)) / ticks,
                "counter");
    AppendGauge(out, "process_threads", "Number of OS threads in the process.", field(20));
    AppendGauge(out, "process_start_time_seconds",
                "Start time of the process since unix epoch in seconds.",
                static_cast<double>(BootTime()) + field(22) / ticks);
    AppendGauge(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", field(23));
    AppendGauge(out, "process_resident_memory_bytes", "Resident memory size in bytes.",
                field(24) * page);
  }
  AppendGauge(out, "process_open_fds", "Number of open file descriptors.",
              static_cast<double>(OpenDescriptors()));
  rlimit limit{};
  // An unlimited count has no number to show, so the family is left out.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    AppendGauge(out, "process_max_fds", "Maximum number of open file descriptors.",
                static_cast<double>(limit.rlim_cur));
  }
}

}  // namespace Admin
