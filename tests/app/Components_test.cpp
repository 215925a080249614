// The component list against what its components really write: each
// component, made by its descriptor from the defaults, writes exactly the
// families its descriptor declares, each at its place; and the scrape's
// byte fixture (tests/admin/AllSources.h, from which docs/metrics.md is
// written) has exactly the road's and the declared families, in the
// scrape's order, so that neither list can drift from the daemon's.
#include "app/detail/Components.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/detail/Startup.h"
#include "collector/runtime/JsonConfig.h"
#include "collector/runtime/Service.h"
#include "tests/admin/AllSources.h"
#include "tests/support/ConfigFile.h"
#include "tests/support/EndWithoutDestructors.h"

namespace {

std::string Line(ScrapePlace place, const Metrics::Family& family) {
  return std::to_string(static_cast<int>(place)) + " " + std::string(family.name) + " " +
         std::string(Metrics::TypeName(family.type));
}

std::vector<std::string> Lines(const DeclaredFamilies& declared) {
  std::vector<std::string> lines;
  for (const PlacedFamilies& part : declared) {
    for (const Metrics::Family& family : part.families) lines.push_back(Line(part.place, family));
  }
  return lines;
}

std::vector<std::string> Lines(const PlacedSources& sources) {
  std::vector<std::string> lines;
  for (const PlacedSource& part : sources) {
    for (const Metrics::Family& family : part.source->Families()) {
      lines.push_back(Line(part.place, family));
    }
  }
  return lines;
}

// The families a component declares and does not write, or writes
// undeclared: empty when the two agree, in order.
template <typename S>
std::string Unwired(const Component<S>& component, const Door& door) {
  const auto declared = Lines(component.declared ? component.declared() : DeclaredFamilies{});
  const auto written = Lines(door.GetSources());
  if (declared == written) return {};
  std::string text = "declared:";
  for (const auto& line : declared) text += " [" + line + "]";
  text += "; written:";
  for (const auto& line : written) text += " [" + line + "]";
  return text;
}

class ComponentsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitProcessObjects(); }
  void SetUp() override {
    dir_ =
        std::filesystem::temp_directory_path() / ("pylo-components-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Every key at its default but the capture directory's and a forwarding
  // endpoint: every door and worker on.
  Settings Defaults() const {
    const nlohmann::json config = {
        {"bufferPool", {{"size", 8}}},
        {"logStats", {{"intervalInSeconds", 60}}},
        {"spanCapture", {{"directory", dir_.string()}, {"maxFileNum", 3}, {"maxFileSize", 1000}}},
        {"edgerelay", {{"httpPort", "80"}}},
        {"forward", {{"endpoint", "http://127.0.0.1:9"}, {"insecure", true}}}};
    ConfigFile file(config.dump());
    return ReadSettings(JsonConfig(file.Path()));
  }
  std::filesystem::path dir_;
};

TEST_F(ComponentsTest, EveryComponentWritesTheFamiliesItDeclares) {
  const Settings settings = Defaults();
  // The road's threads run until the process ends, as in the daemon.
  static Service mainLoop;
  static Road road(settings.road, RoadCounting(settings), mainLoop, RoadHolder(settings));
  static DoorList doors;
  static Assembly assembly{road, [] {}, doors};
  std::size_t made = 0;
  ForEachInOpenOrder(settings.components, [&](const auto& component, const auto& own) {
    auto door = component.make(own, assembly);
    ASSERT_NE(door, nullptr);
    EXPECT_EQ(Unwired(component, *door), "") << "component " << made;
    doors.Add(std::move(door));
    ++made;
  });
  EXPECT_EQ(made, std::tuple_size_v<decltype(kComponents)>);
}

// A component whose counters are declared and never wired into its
// sources, the fault the scrape's general tests cannot see: the check
// above names it.
class UnwiredDoor final : public Door {
 public:
  void Open() override {}
  void Start() override {}
  void Stop() override {}
  States GetStates() const override { return {}; }
  PlacedSources GetSources() const override { return {}; }
};

TEST_F(ComponentsTest, ACounterDeclaredAndNotWiredFails) {
  struct NoSettings {};
  static constexpr Component<NoSettings> kPlanted{
      .read = [](const JsonConfig&) { return NoSettings{}; },
      .make = [](const NoSettings&, Assembly&) -> std::unique_ptr<Door> {
        return std::make_unique<UnwiredDoor>();
      },
      .declared = []() -> DeclaredFamilies {
        return {{ScrapePlace::kIntake,
                 Metrics::MakeByResultSource<Sampling::Counters, Sampling::kMetricRows,
                                             Sampling::kMetricReader>(nullptr)
                     ->Families()}};
      },
  };
  const UnwiredDoor door;
  EXPECT_EQ(Unwired(kPlanted, door), "declared: [" +
                                         std::to_string(static_cast<int>(ScrapePlace::kIntake)) +
                                         " pylo_sampling_requests_total counter]; written:");
}

// The fixture's sources are the daemon's: the road's (the same objects a
// road writes) and every declared family, in the scrape's order.
TEST_F(ComponentsTest, TheScrapeFixtureHoldsTheRoadAndEveryDeclaredFamily) {
  StatsTest::RunMainServiceJobs();
  const AdminTest::AllSources all(dir_);
  std::vector<std::string> fixture;
  for (const auto& source : all.Sources()->metrics) {
    for (const Metrics::Family& family : source->Families()) {
      fixture.push_back(std::string(family.name));
    }
  }
  static Service mainLoop;
  static Road road(Defaults().road, {true, 16}, mainLoop);
  DeclaredFamilies parts;
  for (const PlacedSource& source : road.GetSources()) {
    parts.push_back({source.place, source.source->Families()});
  }
  ForEachComponent([&](const auto& component, auto) {
    if (!component.declared) return;
    for (const PlacedFamilies& part : component.declared()) parts.push_back(part);
  });
  std::stable_sort(
      parts.begin(), parts.end(),
      [](const PlacedFamilies& a, const PlacedFamilies& b) { return a.place < b.place; });
  std::vector<std::string> declared;
  for (const PlacedFamilies& part : parts) {
    for (const Metrics::Family& family : part.families)
      declared.push_back(std::string(family.name));
  }
  EXPECT_EQ(fixture, declared);
  StatsTest::RunMainServiceJobs();
}

}  // namespace
