#include "collector/road/Road.h"

#include <chrono>
#include <cstddef>
#include <future>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "collector/capture/StoreMetrics.h"
#include "collector/decode/DecodeMetrics.h"
#include "collector/intake/IntakeMetrics.h"
#include "collector/intake/LogStats.h"
#include "collector/intake/UdpDoor.h"
#include "collector/runtime/JsonConfig.h"
#include "collector/runtime/Logger.h"
#include "collector/stats/StatsMetrics.h"

Road::Settings Road::ReadSettings(const JsonConfig& config) {
  return {ReadIntakeSettings(config), ReadCaptureSettings(config)};
}

void Road::CheckSettings(const JsonConfig& config, const Settings& settings) {
  // The start counts the sockets it bound; one on each address of each UDP
  // port is what a free host gives.
  const std::size_t receivers =
      UdpListenAddresses(settings.intake.address).size() +
      (settings.intake.binaryPort != 0 ? UdpListenAddresses(settings.intake.binaryAddress).size()
                                       : 0);
  const std::string small = BufferPoolTooSmall(settings.intake.bufferPoolSize, receivers);
  // A size refused already (absent, of the wrong type) deserves no second
  // word on the default it left.
  const nlohmann::json& size = config.Value("/bufferPool/size");
  if (!small.empty() && (size.is_number() || size.is_boolean())) {
    config.Fault(kError, small, GetDefaultLogger());
  }
  if (const std::string fault = SpanFileStoreService::DirectoryFault(settings.capture.directory);
      !fault.empty()) {
    // The store's own channel, as when the store found it; the key in front.
    Logger store("SpanFileStoreService");
    config.Fault(kError, "Key `/spanCapture/directory`: " + fault, store);
  }
}

Road::Road(const Settings& settings, Counting counting, Service& mainLoop,
           std::shared_ptr<CaptureHolder> holder)
    : settings_(settings),
      counting_(counting),
      mainLoop_(mainLoop),
      pool_(std::make_shared<BufferPool>(settings.intake.bufferPoolSize)),
      decoder_(std::make_shared<SpanProcessorService>()),
      holder_(std::move(holder)) {
  LogStats(mainLoop_, settings_.intake.logStatsInterval, pool_);
  // With a holder (a forwarder) the store keeps what it has not sent yet,
  // within its bound, from its first pruning on.
  store_ = std::make_shared<SpanFileStoreService>(
      settings_.capture.directory, static_cast<std::uint32_t>(settings_.capture.maxFileNum), 0,
      std::chrono::minutes(1), holder_ ? holder_->Hold() : FileStore::Hold{},
      settings_.capture.sync.when != CaptureSync::kNone);
  // The capture writer waits for the store's loop at every finished file
  // (HandOver), so the loop is on every datagram's road as much as the writer.
  StartLoopThread("pylo-store", [store = store_, nice = settings_.intake.nice] {
    RaiseIntakeThread(nice);
    store->Run();
  });
  writer_ = std::make_unique<SpanFileSinkService>(
      settings_.capture.maxFileSize, [store = store_] { return store->NewFile(); },
      [store = store_](const std::string& path, std::uint64_t payloads) {
        store->HandOver(path, payloads);
      },
      std::chrono::seconds(5), settings_.capture.sync);
  SpanFileSinkService& writer = *writer_;
  bodies_ = std::make_shared<BodyIntake>(
      pool_,
      [&writer](Scap::Format format, const auto& pieces, BodyIntake::Written written) {
        writer.WriteContinued(format, pieces, std::move(written));
      },
      counting_.on ? decoder_ : nullptr);
  if (!counting_.on) return;
  stats_ = std::make_shared<StatsService>(mainLoop_, StatsService::kDefaultMaxPairs,
                                          StatsService::kMaxQueuedWeight,
                                          counting_.maxOperationsPerService);
  decoder_->AddTallyHandler(
      stats_.get(), [stats = stats_](const SpanTally::Run& run) { stats->PostTallies(run); });
}

void Road::StartCounting() {
  if (!counting_.on) return;
  StartLoopThread("pylo-decode", [decoder = decoder_, nice = settings_.intake.nice] {
    RaiseIntakeThread(nice);
    decoder->Run();
  });
  StartLoopThread("pylo-stats", [stats = stats_, nice = settings_.intake.nice] {
    RaiseIntakeThread(nice);
    stats->Run();
  });
  std::promise<void> turning;
  decoder_->Post([&turning] { turning.set_value(); });
  turning.get_future().wait();
}

void Road::StartCapture() {
  writerEnd_ =
      StartLoopThread("pylo-capture", [writer = writer_.get(), nice = settings_.intake.nice] {
        RaiseIntakeThread(nice);
        writer->RunWriter();
      });
  // It waits for the disk, at the process's priority: nothing queues behind it.
  if (settings_.capture.sync.when == CaptureSync::kInterval) {
    StartLoopThread("pylo-sync", [writer = writer_.get()] { writer->RunSyncer(); });
  }
}

void Road::Stop() {
  writer_->StopAfterQueued();
  writerEnd_.Wait();
  store_->StopCompressions();
}

void Road::TakeDatagrams(Scap::Format format, std::vector<ReceivedDatagram>& datagrams) {
  writer_->WriteAll(format, datagrams);
  decoder_->ProcessAll(format, datagrams);
}

PlacedSources Road::GetSources() const {
  PlacedSources sources{{ScrapePlace::kPool, MakeBufferPoolMetrics(pool_)},
                        {ScrapePlace::kDecode, MakeDecodeMetrics(decoder_)},
                        {ScrapePlace::kCapture, MakeCaptureWriterMetrics(*writer_)},
                        {ScrapePlace::kCapture, MakeCaptureStoreMetrics(store_)}};
  if (stats_) sources.push_back({ScrapePlace::kStatistics, MakeStatsMetrics(stats_)});
  return sources;
}
