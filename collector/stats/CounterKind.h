#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// The counter table shared by the statistics engine and the statistics API:
// five counters, each a kind (its row), a name and a position in Stats.
// Constant data: any thread.
enum class CounterKind : std::int32_t {
  Invocations = 0,
  Errors = 1,
  Durations = 2,
  Time = 3,
  Span = 4,
};

namespace CounterTable {

inline constexpr std::array<CounterKind, 5> kKinds = {CounterKind::Invocations, CounterKind::Errors,
                                                      CounterKind::Durations, CounterKind::Time,
                                                      CounterKind::Span};

// The words SERVICE and OPERATION are part of the names, not placeholders.
inline constexpr std::array<std::string_view, 5> kNames = {
    "operation.invocations.SERVICE.OPERATION", "operation.errors.SERVICE.OPERATION",
    "operation.durations.SERVICE.OPERATION",   "operation.time.SERVICE.OPERATION",
    "operation.span.SERVICE.OPERATION",
};

}  // namespace CounterTable

// The row whose name equals `name` exactly (byte-wise, case-sensitive), or null.
inline const CounterKind* FindCounterKind(std::string_view name) {
  for (std::size_t i = 0; i < CounterTable::kNames.size(); ++i) {
    if (CounterTable::kNames[i] == name) {
      return &CounterTable::kKinds[i];
    }
  }
  return nullptr;
}

// The counter name of a kind; empty for a value outside the table.
inline std::string_view GetCounterName(CounterKind kind) {
  const auto row = static_cast<std::uint32_t>(kind);
  return row < CounterTable::kNames.size() ? CounterTable::kNames[row] : std::string_view{};
}

// Position of the kind's counter in Stats: invocations 0, errors 1, time 2;
// -1 for durations, span and anything else.
inline std::int32_t GetStatsIndex(CounterKind kind) {
  switch (static_cast<std::uint32_t>(kind)) {
    case 0:
      return 0;
    case 1:
      return 1;
    case 3:
      return 2;
    default:
      return -1;
  }
}

// True for the counting kinds (invocations, errors, time).
inline bool IsCounterKind(CounterKind kind) { return GetStatsIndex(kind) >= 0; }
