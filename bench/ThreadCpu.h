#pragma once

#include <time.h>

namespace IntakeBench {

// CPU time of the calling thread, or of the thread whose clock is given
// (pthread_getcpuclockid), in seconds.
inline double ThreadCpuSeconds(clockid_t clock = CLOCK_THREAD_CPUTIME_ID) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace IntakeBench
