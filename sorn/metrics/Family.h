#pragma once

// The declaration of a metric family, and the macro lists that declare a
// room's counters once. Each room keeps one list beside the counters it
// writes; from it come the counter struct its own thread writes, the
// family heads and samples on /metrics, and the family's row of
// docs/metrics.md. A list is two kinds of rows, in the order the scrape
// writes them (each line of the macro ends in a backslash):
//
//   #define PYLO_DRAIN_METRICS(FAMILY, SAMPLE)
//     FAMILY("pylo_udp_drains_total", kCounter, "", "Drains of ...")
//     SAMPLE(drains, kCount, "")
//     FAMILY("pylo_udp_drain_seconds_total", kCounter, "", "Time ...")
//     SAMPLE(nanoseconds, kNanoseconds, "")
//
// FAMILY(name, type, label, help[, note]) opens a family (the note is for
// the reference alone); each SAMPLE(member, unit, label value) after it is
// one atomic member of the struct and one sample (a label value of "" on a
// family with a label: the value comes at run time, from the instance the
// struct belongs to, as a socket's endpoint). A family with no SAMPLE rows
// is computed: the room's source writes it (a gauge made of two counters,
// a getter's value, labels known at run time), from the declared Family
// it is handed, so no head is ever written undeclared.
// PYLO_METRIC_MEMBERS(LIST) writes the members, PYLO_METRIC_ROWS(LIST) the
// rows a Source walks, PYLO_METRIC_READER(LIST) the reading of a struct's
// values. A macro list rather than a schema read by a generator: the
// struct, the rows and the reference then come from the compiler alone,
// and a member the code writes without a row does not compile.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Metrics {

enum class Type : std::uint8_t { kCounter, kGauge, kHistogram };

std::string_view TypeName(Type type);

// How a member's value reads on /metrics.
enum class Unit : std::uint8_t {
  kCount,        // std::atomic<std::uint64_t>, as it is
  kNanoseconds,  // std::atomic<std::uint64_t> of nanoseconds, written in seconds
  kSigned,       // std::atomic<std::int64_t> that may dip below 0 for a moment, written from 0 up
};

struct Family {
  std::string_view name;
  Type type;
  // The label names, comma-separated ("service,operation"); empty: none.
  std::string_view label;
  std::string_view help;
  // What the reference says beyond the help: label values, where a bound
  // is configured, how to read the value.
  std::string_view note;
  // The fixed label values of its SAMPLE rows, for the reference (empty
  // when the values come at run time).
  std::array<std::string_view, 16> values;
};

constexpr std::string_view NoteOf() { return {}; }
constexpr std::string_view NoteOf(std::string_view note) { return note; }

// One row of a declared list: a family head or one of its samples.
struct Row {
  bool head;
  Family family;             // head rows
  Unit unit = Unit::kCount;  // sample rows
  std::string_view value;    // sample rows: the label value
};

namespace detail {
template <Unit>
struct Member;
template <>
struct Member<Unit::kCount> {
  using type = std::atomic<std::uint64_t>;
};
template <>
struct Member<Unit::kNanoseconds> {
  using type = std::atomic<std::uint64_t>;
};
template <>
struct Member<Unit::kSigned> {
  using type = std::atomic<std::int64_t>;
};
}  // namespace detail

// The families among rows, in order.
template <std::size_t N, std::size_t Rows>
constexpr std::array<Family, N> FamiliesOf(const std::array<Row, Rows>& rows) {
  std::array<Family, N> families{};
  std::size_t n = 0;
  std::size_t values = 0;
  for (const Row& row : rows) {
    if (row.head) {
      families[n++] = row.family;
      values = 0;
    } else if (!row.value.empty()) {
      // More fixed values than a family holds: not a constant expression.
      if (values == families[n - 1].values.size()) throw "too many label values";
      families[n - 1].values[values++] = row.value;
    }
  }
  return families;
}

// a's families, then b's: a source that writes a declared list and then
// families of its own.
template <std::size_t A, std::size_t B>
constexpr std::array<Family, A + B> Join(const std::array<Family, A>& a,
                                         const std::array<Family, B>& b) {
  std::array<Family, A + B> families{};
  for (std::size_t i = 0; i < A; ++i) families[i] = a[i];
  for (std::size_t i = 0; i < B; ++i) families[A + i] = b[i];
  return families;
}

template <std::size_t Rows>
constexpr std::size_t CountFamilies(const std::array<Row, Rows>& rows) {
  std::size_t n = 0;
  for (const Row& row : rows) n += row.head ? 1 : 0;
  return n;
}

}  // namespace Metrics

#define PYLO_METRIC_IGNORE(...)
#define PYLO_METRIC_MEMBER(member, unit, value) \
  ::Metrics::detail::Member<::Metrics::Unit::unit>::type member{0};
// The struct's members, one per SAMPLE row.
#define PYLO_METRIC_MEMBERS(LIST) LIST(PYLO_METRIC_IGNORE, PYLO_METRIC_MEMBER)

#define PYLO_METRIC_HEAD_ROW(name, type, label, help, ...)                                       \
  ::Metrics::Row{true,                                                                           \
                 {name, ::Metrics::Type::type, label, help, ::Metrics::NoteOf(__VA_ARGS__), {}}, \
                 ::Metrics::Unit::kCount,                                                        \
                 {}},
#define PYLO_METRIC_SAMPLE_ROW(member, unit, value) \
  ::Metrics::Row{false, {}, ::Metrics::Unit::unit, value},
// The list's rows, as a std::array.
#define PYLO_METRIC_ROWS(LIST) \
  std::array { LIST(PYLO_METRIC_HEAD_ROW, PYLO_METRIC_SAMPLE_ROW) }

// The values of a struct of the list, one per SAMPLE row, for AppendRows
// (Metrics::Read of each member, in metrics/Exposition.h).
#define PYLO_METRIC_READ(member, unit, value) ::Metrics::Read(counters.member),
#define PYLO_METRIC_READER(LIST) \
  [](const auto& counters) { return std::array{LIST(PYLO_METRIC_IGNORE, PYLO_METRIC_READ)}; }
#define PYLO_METRIC_VALUES(LIST, object) PYLO_METRIC_READER(LIST)(object)
