#pragma once

// The road every datagram and body takes once a door took it: the receive
// pool, the capture writer and the capture store behind it, the decoder
// and the statistics store it feeds, and the body intake the doors of
// whole bodies share. Every datagram and body is captured first, then
// decoded as its door's format says. Main makes the road before any door,
// starts its threads, and hands it to every component it makes. Main
// thread only but for what the doors call (TakeDatagrams, the body intake)
// and what the admin thread reads (the sources).
//
// Without counting (the API switched off) no decode or statistics thread
// runs: datagrams and bodies are captured only (the decoder drops what
// reaches it).

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "collector/capture/CaptureSettings.h"
#include "collector/capture/ScapFormat.h"
#include "collector/capture/SpanFileStoreService.h"
#include "collector/decode/SpanProcessorService.h"
#include "collector/intake/BufferPool.h"
#include "collector/intake/IntakeSettings.h"
#include "collector/intake/SpanFileSinkService.h"
#include "collector/road/BodyIntake.h"
#include "collector/runtime/Door.h"
#include "collector/runtime/LoopThread.h"
#include "collector/stats/StatsService.h"

class JsonConfig;
class Service;

class Road {
 public:
  // The road's keys: the intake's (the UDP door's too) and the capture's.
  static constexpr std::array kParts{&kIntakePart, &kCapturePart};
  struct Settings {
    IntakeSettings intake;
    CaptureSettings capture;
  };
  // Whether the road decodes and counts, and the statistics store's bound:
  // the API's settings say.
  struct Counting {
    bool on = true;
    std::uint64_t maxOperationsPerService = 0;
  };
  // Its parts' keys, in order.
  static Settings ReadSettings(const JsonConfig& config);
  // Before any component's: the receive pool against the UDP sockets, and
  // the capture directory.
  static void CheckSettings(const JsonConfig& config, const Settings& settings);

  // The pool and its line every interval; the decoder; the capture store
  // (it checks the directory and stores what an earlier run left) and its
  // thread ("pylo-store"); the capture writer, which opens its first file at
  // once; the statistics store, counting every decoded batch.
  // holder: what keeps capture files past their count (a component's,
  // Component::hold), or null.
  Road(const Settings& settings, Counting counting, Service& mainLoop,
       std::shared_ptr<CaptureHolder> holder = nullptr);
  Road(const Road&) = delete;
  Road& operator=(const Road&) = delete;

  // The decode and statistics threads ("pylo-decode", "pylo-stats"),
  // running once it returns: the decoder drops what reaches it before its
  // loop turns, so it turns before any door takes datagrams or bodies.
  void StartCounting();
  // The capture writer's thread ("pylo-capture"); when its loop stops it
  // flushes and closes the current file, which the next start compresses.
  // Under the sync policy "interval", the thread of its syncs too
  // ("pylo-sync"), which runs until the process ends.
  void StartCapture();
  // After every door stopped: the writer writes every record still queued
  // and closes its file (a clean stop loses no received datagram);
  // compressions in progress are cut short and their partial ".gz" files
  // removed (the originals stay for the next start), so that the process,
  // which ends without destructors, leaves no broken capture file.
  void Stop();

  // A drain of datagrams of one format: captured, then decoded. The UDP
  // door's thread.
  void TakeDatagrams(Scap::Format format, std::vector<ReceivedDatagram>& datagrams);

  const Settings& GetSettings() const { return settings_; }
  Service& MainLoop() const { return mainLoop_; }
  const std::shared_ptr<BufferPool>& Pool() const { return pool_; }
  const std::shared_ptr<SpanProcessorService>& Decoder() const { return decoder_; }
  const std::shared_ptr<SpanFileStoreService>& Store() const { return store_; }
  // Null without counting.
  const std::shared_ptr<StatsService>& Stats() const { return stats_; }
  const std::shared_ptr<BodyIntake>& Bodies() const { return bodies_; }
  // What keeps capture files past their count; null: nothing.
  const std::shared_ptr<CaptureHolder>& Holder() const { return holder_; }
  // The road's parts of the scrape.
  PlacedSources GetSources() const;

 private:
  Settings settings_;
  Counting counting_;
  Service& mainLoop_;
  std::shared_ptr<BufferPool> pool_;
  std::shared_ptr<SpanProcessorService> decoder_;
  std::shared_ptr<SpanFileStoreService> store_;
  std::unique_ptr<SpanFileSinkService> writer_;
  std::shared_ptr<StatsService> stats_;
  std::shared_ptr<BodyIntake> bodies_;
  std::shared_ptr<CaptureHolder> holder_;
  LoopEnd writerEnd_;
};
