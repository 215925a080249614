#pragma once

// What every door of whole bodies shares, whatever its protocol (OTLP/HTTP,
// OTLP/gRPC, and the doors to come): a bounded gunzip that inflates a step at
// a time, the strings that held bodies kept for the next ones, and the
// descriptor of a door that listens on one address and port and hands its
// bodies to the road's body intake (collector/road/BodyIntake.h).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "collector/road/Component.h"
#include "door/HttpDoor.h"
#include "sorn/core/common/Mutex.h"

struct z_stream_s;

// Strings that held bodies, read into again: a body of a few hundred KiB
// in new memory is above the allocator's mapping threshold, and each was
// mapped, zero-filled by the kernel page by page, and unmapped again. At
// most kKeep of up to kMaxBytes each (4 MiB resident at most); smaller ones
// are not worth keeping. Any thread.
class BodyBuffers {
 public:
  static constexpr std::size_t kKeep = 4;
  static constexpr std::size_t kMinBytes = 64 << 10;
  static constexpr std::size_t kMaxBytes = 1 << 20;

  BodyBuffers() { kept_.reserve(kKeep); }
  // An empty string, with the capacity a kept one had.
  std::string Take();
  void Give(std::string buffer);

 private:
  Sorn::Mutex mutex_;
  std::vector<std::string> kept_ GUARDED_BY(mutex_);
};

// Inflates a gzip body into out, at most limit bytes, a step at a time, so
// that a loop serving many peers can take turns between the steps. in and
// out must outlive it.
class Inflater {
 public:
  enum class State {
    kMore,      // not done: Step again
    kDone,      // out holds the body
    kNotGzip,   // not gzip, cut short, or bytes after the gzip member
    kTooLarge,  // it inflates past the limit (out holds garbage)
  };
  Inflater(std::string_view in, std::size_t limit, std::string& out);
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Inflates about step bytes more (all of it with SIZE_MAX).
  State Step(std::size_t step);

 private:
  State Finish();

  std::unique_ptr<z_stream_s> z_;
  std::size_t limit_;
  std::string& out_;
  std::size_t used_ = 0;
  int rc_ = 0;
  State state_ = State::kMore;
};

// Inflates a gzip body into out, at most limit bytes, at once. False when
// it is not gzip (or is cut short); tooLarge when it inflates past the limit.
bool Gunzip(std::string_view in, std::size_t limit, std::string& out, bool& tooLarge);

// What a body door with connection keys reads (ConnectionKeys): where it
// listens and its connection limits.
struct BodyDoorSettings {
  ListenSettings listen;
  ConnectionLimits connections;
};

inline const ListenSettings& ListenOf(const ListenSettings& settings) { return settings; }
inline const ListenSettings& ListenOf(const BodyDoorSettings& settings) { return settings.listen; }

// The descriptor of a body door D (a ListeningDoor made with its
// ListenSettings and the road's BodyIntake, and its ConnectionLimits when
// kRead gives BodyDoorSettings): its port checked, its connection cap (the
// settings', else kCap) named kName counted when its port is not 0, its
// families the door's own declaration (D::Declared), and its way in on TCP
// named kName.
template <typename D, const ConfigPart& kPart, auto kRead, const ConfigKey& kPortKey,
          ConfigKeyName kName, std::size_t kCap = 0>
inline constexpr Component<std::invoke_result_t<decltype(kRead), const JsonConfig&>> kBodyListener{
    .part = &kPart,
    .read = kRead,
    .make = [](const auto& settings, Assembly& assembly) -> std::unique_ptr<Door> {
      if constexpr (std::is_same_v<std::decay_t<decltype(settings)>, BodyDoorSettings>) {
        return std::make_unique<D>(settings.listen, assembly.road.Bodies(), settings.connections);
      } else {
        return std::make_unique<D>(settings, assembly.road.Bodies());
      }
    },
    .check =
        [](const JsonConfig& config, const auto& settings) {
          WarnWhenBeyondLoopback(config, kPortKey, kName.View(), ListenOf(settings));
        },
    .declared = &D::Declared,
    .ports = [](const auto& settings, const Road::Settings&,
                ComponentPorts& ports) { AddListenPort(ports, kPortKey, ListenOf(settings)); },
    .caps =
        [](const auto& settings, std::uint64_t, ConnectionCaps& caps) {
          if (ListenOf(settings).port == 0) return;
          std::size_t cap = kCap;
          if constexpr (std::is_same_v<std::decay_t<decltype(settings)>, BodyDoorSettings>) {
            cap = settings.connections.cap;
          }
          caps.push_back({std::string(kName.View()), cap});
        },
    .doors =
        [](DoorEntries& doors) {
          doors.push_back({"TCP", &kPortKey, {}, kName.View()});
        },
};
