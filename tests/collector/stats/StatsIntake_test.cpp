// Real datagrams on the loopback: UDP intake, decoding and fan-out, counted
// by the statistics engine and read through GetStats and a query.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/ip/udp.hpp>

#include "collector/decode/SpanProcessorService.h"
#include "collector/intake/BufferPool.h"
#include "collector/intake/UdpServer.h"
#include "collector/runtime/Service.h"
#include "collector/stats/StatsService.h"
#include "tests/collector/stats/StatsTestSupport.h"
#include "tests/support/AgentDatagram.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::udp;

using Testing::WaitUntil;

TEST(StatsIntake, DatagramsThroughUdpReachTheCounters) {
  InitProcessObjects();
  auto pool = std::make_shared<BufferPool>(4);
  auto processor = std::make_shared<SpanProcessorService>();
  auto stats = std::make_shared<StatsService>(StatsTest::MainLoop());
  // Wired as the daemon wires them: tallies, no batch made.
  processor->AddTallyHandler(stats.get(),
                             [stats](const SpanTally::Run& run) { stats->PostTallies(run); });
  UdpServer server(0, pool, [processor](BufferPool::SharedBuffer buffer, std::uint16_t length) {
    processor->Process(Scap::Format{}, std::move(buffer), length);
  });
  udp::endpoint target;
  for (const auto& endpoint : server.GetLocalEndpoints()) {
    if (endpoint.address().is_v4()) {
      target = endpoint;
    }
  }
  ASSERT_NE(target.port(), 0);
  const auto durations =
      stats->CreateQuery({CounterInstance{CounterKind::Durations, -1, {}, "", ""}});

  std::thread statsThread([stats] { stats->Run(); });
  std::thread processorThread([processor] { processor->Run(); });
  std::thread udpThread([&server] { server.Run(); });
  std::thread mainThread([] { StatsTest::MainLoop().Run(); });
  // The span processor drops datagrams until its loop runs.
  std::promise<void> processorRunning;
  processor->Post([&] { processorRunning.set_value(); });
  processorRunning.get_future().wait();

  boost::asio::io_context io;
  udp::socket socket(io, udp::v4());
  // One datagram at a time, each taken and decoded before the next: a burst
  // into a small receive buffer or pool may lose datagrams on a loaded machine.
  std::uint64_t sent = 0;
  auto send = [&](const std::string& payload) {
    socket.send_to(boost::asio::buffer(payload), target);
    ++sent;
    ASSERT_TRUE(WaitUntil([&] { return pool->GetStats().processed >= sent; }));
  };
  const std::string checkout = AgentDatagram::EmitBatch(AgentDatagram::FullBatch(2));
  send(checkout);
  send(checkout.substr(0, checkout.size() / 2));  // undecodable: counted nowhere
  send(AgentDatagram::EmitBatch(
      *StatsTest::Batch("cart", {StatsTest::Span("add", 2500), StatsTest::Span("add", -4000)})));

  const StatsSnapshot expected = {{"cart", {{"add", Stats{2, 0, 3}}}},
                                  {"checkout", {{"GET /cart", Stats{2, 2, 8}}}}};
  EXPECT_TRUE(WaitUntil([&] { return stats->GetStats() == expected; }));

  // The samples reach the query through the main thread, a little later.
  double samples = 0;
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& snapshot : stats->ExecuteQuery(durations)) {
      for (const auto& [bin, count] : StatsTest::HistogramOf(**snapshot->values.front()->opaque)) {
        samples += count;
      }
    }
    return samples == 4;
  }));

  server.Stop();
  processor->Stop();
  stats->Stop();
  StatsTest::MainLoop().Stop();
  for (auto* thread : {&udpThread, &processorThread, &statsThread, &mainThread}) {
    thread->join();
  }
}

}  // namespace
