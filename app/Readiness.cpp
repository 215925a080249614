#include "app/detail/Readiness.h"

#include <systemd/sd-daemon.h>

#include "collector/runtime/Logger.h"
#include "collector/runtime/Service.h"

namespace {

// The environment is left as it is (unset_environment 0): other threads may
// read it, and unsetenv is not safe beside them.
void Notify(const char* state) {
  const int rc = sd_notify(0, state);
  if (rc < 0) {
    PYLO_LOG(GetDefaultLogger(), kWarning)
        << "Could not notify the service manager (" << state << "): error " << -rc;
  }
}

}  // namespace

void Readiness::Arrived() {
  if (pending_.fetch_sub(1) == 1) {
    Notify("READY=1");
  }
}

void Readiness::Stopping() { Notify("STOPPING=1"); }
