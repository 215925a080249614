#include "app/detail/DescriptorBudget.h"

#include <gtest/gtest.h>

#include <string>

#include "app/detail/Startup.h"

namespace {

Settings EveryDoor() {
  Settings settings;
  settings.Of<Api::kComponent>().enabled = true;
  settings.Of<Api::kComponent>().socketPath = "/run/morvex-pylo/api.sock";
  settings.Of<Otlp::kComponent>().listen.port = 4318;
  settings.Of<OtlpGrpc::kComponent>().listen.port = 4317;
  settings.Of<Sampling::kComponent>().listen.port = 5778;
  settings.Of<JaegerHttp::kComponent>().port = 14268;
  settings.Of<Zipkin::kComponent>().port = 9411;
  settings.Of<kAdminComponent>().listen.port = 9464;
  return settings;
}

// The caps and the reserve against the limit the process runs with: the
// systemd default and the unit's fit, a low limit is named with what it
// needs, and only enabled doors count.
TEST(DescriptorBudget, TheDoorsCapsAndTheReserveFitBelowTheLimit) {
  struct Case {
    const char* name;
    Settings settings;
    rlim_t limit;
    std::uint64_t need;
    bool fits;
  };
  Settings apiOnly;
  apiOnly.Of<Api::kComponent>().enabled = true;
  apiOnly.Of<Api::kComponent>().socketPath.clear();
  Settings none;
  none.Of<Api::kComponent>().enabled = false;
  // A gateway's caps, raised by their keys, count as read.
  Settings gateway = EveryDoor();
  gateway.Of<OtlpGrpc::kComponent>().connections.cap = 4096;
  gateway.Of<Otlp::kComponent>().connections.cap = 1024;
  const Case cases[] = {
      // API 256, local socket 32, OTLP/HTTP 64, OTLP/gRPC 64, sampling 16,
      // Jaeger Thrift/HTTP 64, Zipkin v2 64, admin 16 and a reserve of 128.
      {"the unit's limit", EveryDoor(), 65536, 704, true},
      {"systemd's default soft limit", EveryDoor(), 1024, 704, true},
      {"unlimited", EveryDoor(), RLIM_INFINITY, 704, true},
      // The API's cap follows the limit (300 - 128), the rest do not.
      {"a low limit", EveryDoor(), 300, 172 + 32 + 64 + 64 + 16 + 64 + 64 + 16 + 128, false},
      {"the API on TCP only", apiOnly, 300, 172 + 128, true},
      {"no door", none, 129, 128, true},
      {"a gateway under the unit's limit", gateway, 65536, 704 - 128 + 4096 + 1024, true},
      {"a gateway under systemd's default", gateway, 1024, 704 - 128 + 4096 + 1024, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DescriptorBudget budget = PlanDescriptors(c.settings, c.limit);
    EXPECT_EQ(budget.Need(), c.need) << budget.Figures();
    EXPECT_EQ(budget.Fits(), c.fits);
    EXPECT_EQ(budget.Shortfall().empty(), c.fits);
  }
  const DescriptorBudget low = PlanDescriptors(EveryDoor(), 300);
  EXPECT_EQ(low.Shortfall(),
            "The descriptor limit (LimitNOFILE) of 300 is below what the doors' connection caps "
            "and the reserve for capture, log, certificate and compression files need (API (TCP) "
            "172, local socket 32, OTLP/HTTP 64, OTLP/gRPC 64, sampling 16, Jaeger Thrift/HTTP 64, "
            "Zipkin v2 64, admin 16, and a reserve of 128: 620): peers holding the doors at their "
            "caps can take the descriptors the capture, the log and /health need. Raise "
            "LimitNOFILE to 620 or more.");
}

}  // namespace
