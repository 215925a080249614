// Binding adapters: a 1,000-element list of a 10-field structure read from
// its value into native structures and written back (value -> native ->
// value), against building the same value tree directly from the natives.
// Both run interleaved, repeated, timed by process CPU time; the table gives
// structures per second (min / median / max) and the ratio of the medians.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sorn/binding/Binding.h"

namespace Bench {

// Compares two ways of producing the same value tree. main makes the native rows once, builds the
// input tree from them by hand, and lets no timing start until a round trip through the binding
// layer yields the same text. Each repetition then times one sample of round trips and one of
// direct builds, and the collected rates are sorted into the printed table. The struct declaration
// and the hand-written builder describe one layout twice, so a change to one needs the same change
// in the other.
inline constexpr ::Sorn::Binding::Scope kScope{"com.morvex.bench", ""};

struct Row : ::Sorn::Binding::Struct<Row> {
  long long id = 0;
  std::string name;
  double value = 0;
  bool flag = false;
  std::optional<std::string> note;
  std::list<std::string> tags;
  long long count = 0;
  double ratio = 0;
  std::string owner;
  std::optional<long long> level;

  static constexpr ::Sorn::Binding::StructDecl kDecl{kScope, "Row", "A benchmark row."};
  // Pairs each wire name with the member it is read into and written from. These names have to
  // agree with the SetField keys in BuildDirect, since main compares the two trees as text.
  static auto Fields() {
    using ::Sorn::Binding::Field;
    return std::tuple{Field{"id", &Row::id, ""},       Field{"name", &Row::name, ""},
                      Field{"value", &Row::value, ""}, Field{"flag", &Row::flag, ""},
                      Field{"note", &Row::note, ""},   Field{"tags", &Row::tags, ""},
                      Field{"count", &Row::count, ""}, Field{"ratio", &Row::ratio, ""},
                      Field{"owner", &Row::owner, ""}, Field{"level", &Row::level, ""}};
  }
};

using Rows = std::list<std::shared_ptr<const Row>>;

}  // namespace Bench

namespace {

using namespace Sorn::Data;
constexpr int kRows = 1000;
constexpr int kRounds = 20;      // conversions per timed sample
constexpr int kRepetitions = 9;  // samples per side

// Process CPU time leaves out time spent waiting or preempted, but adds up the work of all threads
// in the process.
double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

Bench::Rows MakeRows() {
  Bench::Rows rows;
  for (int i = 0; i < kRows; ++i) {
    auto row = Bench::Row::Create();
    row->id = i;
    row->name = "service-" + std::to_string(i);
    row->value = i * 0.25;
    row->flag = i % 2 == 0;
    row->note = "n";
    row->tags = {"a", "b"};
    row->count = i * 3;
    row->ratio = 0.5;
    row->owner = "owner";
    // Leaves the optional unset in two rows of three, so both its states are converted: row 3
    // carries level 3, rows 4 and 5 carry none.
    if (i % 3 == 0) row->level = i;
    rows.push_back(row);
  }
  return rows;
}

// The baseline: the same tree, built by hand.
DataValuePtr BuildDirect(const Bench::Rows& rows) {
  auto list = ListValue::Create(ListValue::kList);
  for (const auto& row : rows) {
    auto value = StructValue::Create("com.morvex.bench.row");
    value->SetField("id", IntegerValue::Create(row->id));
    value->SetField("name", StringValue::Create(row->name));
    value->SetField("value", DoubleValue::Create(row->value));
    value->SetField("flag", BooleanValue::Create(row->flag));
    // An unset optional is still written, as an empty OptionalValue, rather than leaving the field
    // out.
    value->SetField("note", row->note ? OptionalValue::Create(StringValue::Create(*row->note))
                                      : OptionalValue::Create());
    auto tags = ListValue::Create(ListValue::kList);
    for (const auto& tag : row->tags) tags->push_back(StringValue::Create(tag));
    value->SetField("tags", tags);
    value->SetField("count", IntegerValue::Create(row->count));
    value->SetField("ratio", DoubleValue::Create(row->ratio));
    value->SetField("owner", StringValue::Create(row->owner));
    value->SetField("level", row->level ? OptionalValue::Create(IntegerValue::Create(*row->level))
                                        : OptionalValue::Create());
    list->push_back(value);
  }
  return list;
}

// The native rows live only for this call, so a timed round trip also pays for allocating and
// freeing them.
DataValuePtr RoundTrip(const DataValuePtr& value) {
  Bench::Rows rows;
  Sorn::BaseMessageList messages;
  DataValuePtr out;
  if (!Sorn::Binding::FromValue(value, rows, messages) ||
      !Sorn::Binding::ToValue(rows, out, messages)) {
    std::fprintf(stderr, "conversion failed\n");
  }
  return out;
}

struct Summary {
  double min, median, max;
};
// Takes its own copy to sort, and needs at least one rate. With 9 samples the median is the
// element at index 4; an even count would give the upper of the two middle ones.
Summary Summarize(std::vector<double> rates) {
  std::sort(rates.begin(), rates.end());
  return {rates.front(), rates[rates.size() / 2], rates.back()};
}

}  // namespace

int main() {
  const Bench::Rows rows = MakeRows();
  const DataValuePtr input = BuildDirect(rows);
  // Runs before any timing, so that both sides are known to produce equal trees and the ratio
  // compares like with like.
  if (RoundTrip(input)->ToString() != input->ToString()) {
    std::fprintf(stderr, "round trip differs\n");
    return 1;
  }
  std::vector<double> binding, direct;
  for (int rep = 0; rep < kRepetitions; ++rep) {
    double start = CpuSeconds();
    // Each result is dropped at once, so the cost of destroying the tree is part of the sample,
    // here and in the direct loop.
    for (int i = 0; i < kRounds; ++i) RoundTrip(input);
    // One sample covers 1000 x 20 = 20,000 structures; if it took 0.05 s of CPU, the rate is
    // 400,000 per second.
    binding.push_back(kRows * kRounds / (CpuSeconds() - start));
    start = CpuSeconds();
    for (int i = 0; i < kRounds; ++i) BuildDirect(rows);
    direct.push_back(kRows * kRounds / (CpuSeconds() - start));
  }
  const Summary b = Summarize(binding);
  const Summary d = Summarize(direct);
  std::printf("%-34s %12s %12s %12s\n", "structures/s (CPU)", "min", "median", "max");
  std::printf("%-34s %12.0f %12.0f %12.0f\n", "value -> native -> value", b.min, b.median, b.max);
  std::printf("%-34s %12.0f %12.0f %12.0f\n", "direct DataValue build", d.min, d.median, d.max);
  // These are rates, not times, so a value below 1 means the binding is slower: 0.50 is half the
  // direct build's throughput.
  std::printf("ratio of medians (binding / direct): %.2f\n", b.median / d.median);
  return 0;
}
