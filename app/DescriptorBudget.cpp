/*
 * Compares the process's descriptor limit with what its doors may hold open at their caps.
 * PlanDescriptors gathers the caps under a given limit, and Need, Figures and Shortfall derive the
 * sum and its wording from them. ApplyDescriptorBudget does this for the running process and logs
 * the outcome; a shortfall is only a warning there.
 */
#include "app/detail/DescriptorBudget.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "app/detail/Components.h"
#include "app/detail/Startup.h"
#include "collector/runtime/Logger.h"
#include "collector/runtime/Service.h"
#include "sorn/http/Server.h"

namespace {

std::string LimitText(std::uint64_t value) {
  return value == UINT64_MAX ? std::string("unlimited") : std::to_string(value);
}

}  // namespace

std::uint64_t DescriptorBudget::Need() const {
  std::uint64_t need = reserve;
  for (const Door& door : doors) need += door.cap;
  return need;
}

// Doors a and b with caps of 100 and 50 and a reserve of 20 give `a 100, b 50, and a reserve of
// 20: 170`.
std::string DescriptorBudget::Figures() const {
  std::string text;
  for (const Door& door : doors) {
    text += door.name + " " + std::to_string(door.cap) + ", ";
  }
  return text + "and a reserve of " + std::to_string(reserve) + ": " + std::to_string(Need());
}

// Empty when the limit suffices: callers tell the two cases apart by that.
std::string DescriptorBudget::Shortfall() const {
  if (Fits()) return {};
  return "The descriptor limit (LimitNOFILE) of " + LimitText(limit) +
         " is below what the doors' connection caps and the reserve for capture, log, "
         "certificate and compression files need (" +
         Figures() +
         "): peers holding the doors at their caps can take the descriptors the capture, the log "
         "and /health need. Raise LimitNOFILE to " +
         std::to_string(Need()) + " or more.";
}

DescriptorBudget PlanDescriptors(const Settings& settings, rlim_t limit) {
  DescriptorBudget budget;
  // Unlimited becomes UINT64_MAX, the value LimitText prints as `unlimited`.
  budget.limit = limit == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit);
  budget.reserve = Sorn::Asio::ConnectionLimiter::kDescriptorReserve;
  // In the order the components open.
  ConnectionCaps caps;
  // The components are handed budget.limit along with their settings, so it must be set before
  // this loop.
  ForEachInOpenOrder(settings.components, [&](const auto& component, const auto& own) {
    if (component.caps) component.caps(own, budget.limit, caps);
  });
  for (ConnectionCap& cap : caps) budget.doors.push_back({std::move(cap.name), cap.cap});
  return budget;
}

DescriptorBudget ApplyDescriptorBudget(const Settings& settings) {
  rlimit limits{};
  if (getrlimit(RLIMIT_NOFILE, &limits) != 0) {
    PYLO_LOG(GetDefaultLogger(), kWarning)
        << "The descriptor limit cannot be read (" << std::strerror(errno)
        << "): the doors' connection caps are not checked against it.";
    // Without a limit there is nothing to plan: the budget returned lists no doors.
    return {};
  }
  const DescriptorBudget budget = PlanDescriptors(settings, limits.rlim_cur);
  if (const std::string shortfall = budget.Shortfall(); !shortfall.empty()) {
    PYLO_LOG(GetDefaultLogger(), kWarning) << shortfall;
  } else {
    PYLO_LOG(GetDefaultLogger(), kInfo)
        << "Descriptors: the doors' connection caps (" << budget.Figures() << ") fit below the "
        << "limit of " << LimitText(budget.limit) << ".";
  }
  return budget;
}
