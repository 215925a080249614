#include "collector/road/Road.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "collector/runtime/Service.h"
#include "tests/support/EndWithoutDestructors.h"

namespace {

class RoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitProcessObjects();
    dir_ = std::filesystem::temp_directory_path() / ("pylo-road-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  Road::Settings Settings() const {
    Road::Settings settings;
    settings.intake.bufferPoolSize = 8;
    settings.capture.directory = dir_.string();
    settings.capture.maxFileNum = 4;
    settings.capture.maxFileSize = 1 << 20;
    return settings;
  }
  std::filesystem::path dir_;
  Service mainLoop_;
};

// Doors take datagrams and bodies once started, in the list's order, and
// the decoder drops what reaches it before its loop turns: once the road
// counts, the decoder takes what comes, whichever door starts first. The
// threads run until the process ends, as in the daemon.
TEST_F(RoadTest, TheDecoderTakesInputOnceTheRoadCounts) {
  static Road road(Settings(), {true, 16}, mainLoop_);
  ASSERT_NE(road.Stats(), nullptr);
  EXPECT_TRUE(road.Decoder()->IsStopped());
  road.StartCounting();
  EXPECT_FALSE(road.Decoder()->IsStopped());
}

// Without the API nothing decodes or counts: no statistics store, no
// thread for the decoder, and the road's sources leave the statistics out.
TEST_F(RoadTest, WithoutCountingNothingDecodes) {
  static Road road(Settings(), {false, 16}, mainLoop_);
  road.StartCounting();
  EXPECT_EQ(road.Stats(), nullptr);
  EXPECT_TRUE(road.Decoder()->IsStopped());
  EXPECT_EQ(road.GetSources().size(), 4u);
}

}  // namespace
