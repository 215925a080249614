#pragma once

// The one door of every listener (OTLP/HTTP, OTLP/gRPC, the sampling
// endpoint, and the doors to come), so that they open, fail and stop
// alike: none with port 0 (its state "disabled" on /health); at Open its
// server is made from the door's listener (below) and listens; a server
// that listens on nothing is dropped there (its state says why: "down",
// with the reason), so that no thread runs for a door that serves
// nothing, and the door's counters are still scraped, at 0. The counters
// are made with the door, before any server, so that the admin listener,
// made first, reads them. Main thread only.
//
// A door is its server, its counters and its families:
//
//   class ZipkinDoor final : public ListeningDoor<ZipkinServer, Families> {
//    public:
//     ZipkinDoor(ListenSettings settings, std::shared_ptr<BodyIntake> bodies)
//         : ListeningDoor("zipkin", std::move(settings), [bodies](const Listener& listener) {
//             return std::make_unique<ZipkinServer>(listener, bodies);
//           }) {}
//   };

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "collector/runtime/Door.h"
#include "collector/runtime/ListenSettings.h"
#include "sorn/core/common/DoorState.h"
#include "sorn/http/Server.h"
#include "sorn/metrics/Source.h"

// A door's families, declared once: its descriptor declares them
// (Component::declared, docs/metrics.md) and its scrape writes them, both
// from here. This one: a door's ByResultCounters list (Metrics::ByResultSource)
// at its place.
template <typename C, const auto& kRows, const auto& kRead,
          ScrapePlace kPlace = ScrapePlace::kIntake>
struct ByResultFamilies {
  using Counters = C;
  static PlacedSources Sources(std::shared_ptr<const Counters> counters) {
    return {{kPlace, Metrics::MakeByResultSource<Counters, kRows, kRead>(std::move(counters))}};
  }
  static DeclaredFamilies Declared() {
    return {{kPlace, Metrics::MakeByResultSource<Counters, kRows, kRead>(nullptr)->Families()}};
  }
};

// A door's families with those of its connections beside them (open now,
// closed or refused by reason: Sorn::Asio::ConnectionTally), from the
// door's list of them (ConnectionFamilyRows below).
template <typename Base, const auto& kRows, const auto& kRead,
          ScrapePlace kPlace = ScrapePlace::kIntake>
struct WithConnectionFamilies : Base {
  using Source = Metrics::CountersSource<Sorn::Asio::ConnectionTally, kRows, kRead>;
  static PlacedSources ConnectionSources(std::shared_ptr<const Sorn::Asio::ConnectionTally> tally) {
    return {{kPlace, std::make_shared<Source>(std::move(tally))}};
  }
  static DeclaredFamilies Declared() {
    DeclaredFamilies declared = Base::Declared();
    declared.push_back({kPlace, Source(nullptr).Families()});
    return declared;
  }
};

// The connection families of a door whose families start with kPrefix
// ("pylo_otlp") and which kWhat names in their help ("OTLP/HTTP"), for
// WithConnectionFamilies: PYLO_METRIC_ROWS and PYLO_METRIC_READER of it.
#define PYLO_DOOR_CONNECTION_METRICS(kPrefix, kWhat, FAMILY, SAMPLE)                          \
  FAMILY(kPrefix "_connections_open", kGauge, "", kWhat " connections open now.")             \
  SAMPLE(open, kCount, "")                                                                    \
  FAMILY(kPrefix "_connections_closed_total", kCounter, "reason",                             \
         kWhat " connections the door closed or refused, by reason.",                         \
         "reason: room (closed to make room for another at the connection cap: one that "     \
         "never sent a request, then the one idle longest), over_share (refused at the cap: " \
         "its peer address holds its share already), idle (no request within the idle "       \
         "timeout), deadline (a head, body or preface past its deadline); those the peer "    \
         "closed are not counted")                                                            \
  SAMPLE(room, kCount, "room")                                                                \
  SAMPLE(overShare, kCount, "over_share")                                                     \
  SAMPLE(idle, kCount, "idle")                                                                \
  SAMPLE(deadline, kCount, "deadline")

// What a door's server is made with, the same for every door: where it
// listens, where it counts, and its state on /health. What concerns every
// listener alike (a transport beside plain TCP, a filter every request
// passes before its route) is added here once, for every door.
template <typename Counters>
struct DoorListener {
  ListenSettings listen;
  std::shared_ptr<Counters> counters;
  std::shared_ptr<Sorn::DoorState> state;
  // Its connections' count, made with the counters.
  std::shared_ptr<Sorn::Asio::ConnectionTally> connections;
};

// Server: made at Open; bool Listen() (false: it listens on nothing),
// void Start(), void Stop(). Families: as ByResultFamilies.
template <typename Server, typename Families>
class ListeningDoor : public Door {
 public:
  using Counters = typename Families::Counters;
  using Listener = DoorListener<Counters>;
  using Make = std::function<std::unique_ptr<Server>(const Listener& listener)>;
  // How the server listens, when not with its Listen() (its own log lines).
  using Listen = std::function<bool(Server& server)>;

  // name: the door's state on /health ("otlp").
  ListeningDoor(std::string name, ListenSettings settings, Make make, Listen listen = nullptr)
      : listener_{std::move(settings), nullptr, std::make_shared<Sorn::DoorState>(std::move(name)),
                  nullptr},
        make_(std::move(make)),
        listen_(std::move(listen)) {
    if (listener_.listen.port != 0) {
      listener_.counters = std::make_shared<Counters>();
      listener_.connections = std::make_shared<Sorn::Asio::ConnectionTally>();
    }
  }

  void Open() override {
    if (listener_.listen.port == 0) {
      listener_.state->Set(Sorn::DoorState::Status::kDisabled);
      return;
    }
    server_ = make_(listener_);
    if (!(listen_ ? listen_(*server_) : server_->Listen())) server_.reset();
  }
  void Start() override {
    if (server_) server_->Start();
  }
  // After it nothing the door took is still on its way in.
  void Stop() override {
    if (server_) server_->Stop();
  }
  States GetStates() const override { return {listener_.state}; }
  PlacedSources GetSources() const override {
    if (!listener_.counters) return {};
    PlacedSources sources = Families::Sources(listener_.counters);
    if constexpr (requires { Families::ConnectionSources(listener_.connections); }) {
      for (auto& source : Families::ConnectionSources(listener_.connections)) {
        sources.push_back(std::move(source));
      }
    }
    return sources;
  }
  // What the door's descriptor declares: what GetSources writes.
  static DeclaredFamilies Declared() { return Families::Declared(); }

  // Where the door counts, and its connections; null with port 0.
  const std::shared_ptr<Counters>& GetCounters() const { return listener_.counters; }
  const std::shared_ptr<Sorn::Asio::ConnectionTally>& GetConnections() const {
    return listener_.connections;
  }
  // The server, after an Open that listens; null otherwise.
  const Server* GetServer() const { return server_.get(); }

 private:
  Listener listener_;
  Make make_;
  Listen listen_;
  // Last: it goes first, and its thread with it, before what its maker
  // holds and the counters its requests count in.
  std::unique_ptr<Server> server_;
};
