#pragma once

#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

namespace IntakeBench {

// CPU time of the calling thread, or of the thread whose clock is given
// (pthread_getcpuclockid), in seconds.
inline double ThreadCpuSeconds(clockid_t clock = CLOCK_THREAD_CPUTIME_ID) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A thread's or process's user and system time from a stat file
// (/proc/<pid>/stat, /proc/<pid>/task/<tid>/stat), in clock ticks' steps.
inline double StatCpuSeconds(const std::string& statPath) {
  std::ifstream in(statPath);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold
  // spaces: state is field 3, utime 14, stime 15.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  std::uint64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) {
      utime = std::stoull(field);
    } else if (i == 15) {
      stime = std::stoull(field);
    }
  }
  return double(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A thread's time on a CPU in nanoseconds (the first field of
// /proc/<pid>/task/<tid>/schedstat); the clock ticks of stat are too coarse
// for a light thread: at 10,000 datagrams/s over 2 s one tick is 0.5 us per
// datagram. Falls back to stat when schedstat cannot be read.
inline double TaskCpuSeconds(const std::filesystem::path& task) {
  std::ifstream in(task / "schedstat");
  unsigned long long nanoseconds = 0;
  if (in >> nanoseconds) {
    return static_cast<double>(nanoseconds) / 1e9;
  }
  return StatCpuSeconds((task / "stat").string());
}

// The CPU time of the process's threads (/proc/<pid>/task/*), summed by
// thread name (the daemon names its threads: pylo-udp, pylo-capture,
// pylo-decode, pylo-stats, pylo-compress, ...). A thread that ended is gone
// from the sum; the daemon's threads live as long as it does.
inline std::map<std::string, double> ThreadCpuSecondsByName(pid_t pid) {
  std::map<std::string, double> out;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string threadName;
    if (std::getline(comm, threadName)) {
      out[threadName] += TaskCpuSeconds(task.path());
    }
  }
  return out;
}

}  // namespace IntakeBench
