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
#include <fstream>
#include <memory>
#include <sstream>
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

namespace {

// The ports table of docs/operating.md against the component list: each way
// in the list opens (as --help lists it) has its row, where it is named by
// its key and default, and each row of a port or a socket is one of the
// list's, so that a new door shows there or fails here.
TEST(ComponentDoors, ThePortsTableIsTheList) {
  DoorEntries doors;
  ForEachComponent([&doors](const auto& component, auto) {
    if (component.doors) component.doors(doors);
  });
  std::vector<std::string> wanted;
  for (const DoorEntry& door : doors) {
    wanted.push_back(
        std::string(door.transport) + " " +
        (door.key ? "\"" + std::string(door.key->key) + "\" (" + door.At() + ")" : door.At()));
  }
  std::ifstream file(std::string(PYLO_SOURCE_DIR) + "/docs/operating.md");
  std::stringstream text;
  text << file.rdbuf();
  const std::string doc = text.str();
  const auto begin = doc.find("## Ports and files");
  ASSERT_NE(begin, std::string::npos);
  std::istringstream table(doc.substr(begin, doc.find("\n## ", begin + 1) - begin));
  std::vector<std::string> rows;  // the "where" of each row
  for (std::string line; std::getline(table, line);) {
    const auto bar = line.find(" | ");
    if (line.rfind("| ", 0) != 0 || bar == std::string::npos) continue;
    rows.push_back(line.substr(bar + 3));
  }
  const auto names = [](const std::string& row, const std::string& where) {
    return row.rfind(where, 0) == 0 &&
           (row.size() == where.size() || row[where.size()] == ' ' || row[where.size()] == ',');
  };
  for (const std::string& where : wanted) {
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(),
                            [&](const std::string& row) { return names(row, where); }))
        << "docs/operating.md's ports table has no row for " << where;
  }
  for (const std::string& row : rows) {
    if (row.rfind("TCP ", 0) != 0 && row.rfind("UDP ", 0) != 0 &&
        row.rfind("Unix socket ", 0) != 0) {
      continue;
    }
    EXPECT_TRUE(std::any_of(wanted.begin(), wanted.end(),
                            [&](const std::string& where) { return names(row, where); }))
        << "docs/operating.md's ports table names a door the component list does not open: " << row;
  }
  EXPECT_GE(wanted.size(), 8u);
}

}  // namespace
