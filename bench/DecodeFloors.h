#pragma once

// The floors of the intake's decode and count stages: the least the same
// work can cost on the same datagrams.
//   decode  a minimal compact-protocol walker that visits every field of the
//           message (varints decoded, string lengths summed), writing nothing;
//   count   a flat hash map of the three counters of a (service, operation)
//           pair, filled from the packed tallies the statistics thread gets
//           (PackedCounter). FlatCounter, one increment per span read from
//           the decoded batches, costs about twice as much: it reads every
//           span's name through the decoded objects (the span, then its
//           name's own allocation, spread over megabytes of batches), and
//           compares against names kept one allocation per span, where the
//           statistics thread reads the names in a row from the tallies.
// bench/Decode_bench.cpp runs them beside the daemon's own code, and
// bench/IntakeLoad.cpp at the start of every repetition beside the running
// daemon.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "bench/ThreadCpu.h"
#include "collector/thrift/Agent.h"

namespace IntakeBench {

// The decode floor.
class Walker {
 public:
  Walker(const std::string& datagram)
      : p_(reinterpret_cast<const std::uint8_t*>(datagram.data())), end_(p_ + datagram.size()) {}

  // The sum of every integer and string length: all fields visited.
  bool Message(std::uint64_t& sum) {
    if (end_ - p_ < 2) {
      return false;
    }
    p_ += 2;
    std::uint64_t seq, nameSize;
    if (!Varint(seq) || !Varint(nameSize) || static_cast<std::uint64_t>(end_ - p_) < nameSize) {
      return false;
    }
    p_ += nameSize;
    const bool ok = Struct();
    sum += sum_;
    return ok;
  }

 private:
  bool Varint(std::uint64_t& value) {
    value = 0;
    for (int shift = 0; p_ < end_ && shift < 70; shift += 7) {
      const std::uint8_t byte = *p_++;
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) {
        return true;
      }
    }
    return false;
  }
  bool Value(std::uint8_t type, bool inField) {
    std::uint64_t v;
    switch (type) {
      case 1:
      case 2:
        if (!inField) {
          ++p_;
        }
        return p_ <= end_;
      case 3:
        return ++p_ <= end_;
      case 4:
      case 5:
      case 6:
        if (!Varint(v)) {
          return false;
        }
        sum_ += v;
        return true;
      case 7:
        p_ += 8;
        return p_ <= end_;
      case 8:
        if (!Varint(v) || static_cast<std::uint64_t>(end_ - p_) < v) {
          return false;
        }
        sum_ += v;
        p_ += v;
        return true;
      case 9:
      case 10: {
        if (p_ == end_) {
          return false;
        }
        const std::uint8_t header = *p_++;
        std::uint64_t size = header >> 4;
        if (size == 15 && !Varint(size)) {
          return false;
        }
        for (std::uint64_t i = 0; i < size; ++i) {
          if (!Value(header & 0x0f, false)) {
            return false;
          }
        }
        return true;
      }
      case 12:
        return Struct();
      default:
        return false;  // no map in the agent's messages
    }
  }
  bool Struct() {
    for (;;) {
      if (p_ == end_) {
        return false;
      }
      const std::uint8_t header = *p_++;
      const std::uint8_t type = header & 0x0f;
      if (type == 0) {
        return true;
      }
      std::uint64_t id;
      if ((header >> 4) == 0 && !Varint(id)) {
        return false;
      }
      if (!Value(type, true)) {
        return false;
      }
    }
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::uint64_t sum_ = 0;
};

// The count floor; every pair of the batches known before counting.
class FlatCounter {
 public:
  explicit FlatCounter(
      const std::vector<std::shared_ptr<const jaegertracing::thrift::Batch>>& batches) {
    for (const auto& batch : batches) {
      for (const auto& span : batch->spans) {
        const auto& names =
            names_.emplace_back(std::make_unique<std::pair<std::string, std::string>>(
                batch->process.serviceName, span.operationName));
        counts_.try_emplace(Key{names->first, names->second}, 0);
      }
    }
  }
  void Count(const jaegertracing::thrift::Batch& batch) {
    const std::string_view service = batch.process.serviceName;
    for (const auto& span : batch.spans) {
      ++counts_.find(Key{service, span.operationName})->second;
    }
  }

 private:
  using Key = std::pair<std::string_view, std::string_view>;
  std::vector<std::unique_ptr<std::pair<std::string, std::string>>> names_;
  absl::flat_hash_map<Key, std::uint64_t> counts_;
};

// The same map as the statistics thread fills it: the three counters of a
// pair (calls, errors, summed duration), counted from the tallies the
// decoder packs while the batch is in its cache (per batch the span count
// and the service's name, then per span its duration, an error flag and the
// operation's name, as StatsService::AppendTally lays them out), every pair
// known before counting, its names stored once, side by side (as the
// statistics store keeps them).
class PackedCounter {
 public:
  explicit PackedCounter(
      const std::vector<std::shared_ptr<const jaegertracing::thrift::Batch>>& batches) {
    std::size_t nameBytes = 0;
    for (const auto& batch : batches) {
      for (const auto& span : batch->spans) {
        nameBytes += batch->process.serviceName.size() + span.operationName.size();
      }
    }
    names_.reserve(nameBytes);  // never moves: the keys view it
    for (const auto& batch : batches) {
      Put(tallies_, static_cast<std::uint32_t>(batch->spans.size()));
      PutName(batch->process.serviceName);
      for (const auto& span : batch->spans) {
        Put(tallies_, static_cast<std::int64_t>(span.duration));
        bool error = false;
        for (const auto& tag : span.tags) {
          error = error || (tag.key == "error" && tag.vBool);
        }
        Put(tallies_, static_cast<std::uint8_t>(error));
        PutName(span.operationName);
        if (!counts_.contains(Key{batch->process.serviceName, span.operationName})) {
          const std::size_t at = names_.size();
          names_ += batch->process.serviceName;
          names_ += span.operationName;
          const std::string_view names(names_);
          counts_.try_emplace(
              Key{names.substr(at, batch->process.serviceName.size()),
                  names.substr(at + batch->process.serviceName.size(), span.operationName.size())});
        }
      }
    }
  }
  // Every tally once.
  void CountAll() {
    const char* at = tallies_.data();
    const char* const end = at + tallies_.size();
    while (at < end) {
      const auto spans = Take<std::uint32_t>(at);
      const std::string_view service = TakeName(at);
      for (std::uint32_t i = 0; i < spans; ++i) {
        const auto duration = Take<std::int64_t>(at);
        const auto error = Take<std::uint8_t>(at);
        Counters& c = counts_.find(Key{service, TakeName(at)})->second;
        ++c.calls;
        c.errors += error;
        c.durationSum += duration;
      }
    }
  }
  std::uint64_t Calls() const {
    std::uint64_t calls = 0;
    for (const auto& [key, c] : counts_) {
      calls += c.calls;
    }
    return calls;
  }

 private:
  struct Counters {
    std::uint64_t calls = 0;
    std::uint64_t errors = 0;
    std::int64_t durationSum = 0;
  };
  using Key = std::pair<std::string_view, std::string_view>;
  template <typename T>
  static void Put(std::vector<char>& out, T value) {
    const auto* bytes = reinterpret_cast<const char*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof value);
  }
  void PutName(const std::string& name) {
    Put(tallies_, static_cast<std::uint16_t>(name.size()));
    tallies_.insert(tallies_.end(), name.begin(), name.end());
  }
  template <typename T>
  static T Take(const char*& at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    at += sizeof value;
    return value;
  }
  static std::string_view TakeName(const char*& at) {
    const auto size = Take<std::uint16_t>(at);
    const std::string_view name(at, size);
    at += size;
    return name;
  }

  std::vector<char> tallies_;
  std::string names_;
  absl::flat_hash_map<Key, Counters> counts_;
};

// The datagrams' batches, read by the generated Thrift reader.
inline std::vector<std::shared_ptr<const jaegertracing::thrift::Batch>> ReadBatches(
    const std::vector<std::string>& datagrams) {
  std::vector<std::shared_ptr<const jaegertracing::thrift::Batch>> batches;
  for (const auto& datagram : datagrams) {
    auto batch = std::make_shared<jaegertracing::thrift::Batch>();
    auto protocolBuffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>(
        reinterpret_cast<std::uint8_t*>(const_cast<char*>(datagram.data())),
        static_cast<std::uint32_t>(datagram.size()));
    apache::thrift::protocol::TCompactProtocol protocol(protocolBuffer);
    std::string name;
    apache::thrift::protocol::TMessageType type;
    std::int32_t seq;
    protocol.readMessageBegin(name, type, seq);
    jaegertracing::agent::thrift::Agent_emitBatch_args args;
    args.read(&protocol);
    swap(*batch, args.batch);
    batches.push_back(std::move(batch));
  }
  return batches;
}

struct DecodeCountFloors {
  double walkerMicros = 0;   // per datagram
  double flatMapMicros = 0;  // per datagram
  double packedMicros = 0;   // per datagram
};

// Each floor over every datagram, passes repeated for about `seconds` of
// thread CPU time, after one untimed pass.
inline DecodeCountFloors MeasureDecodeCountFloors(const std::vector<std::string>& datagrams,
                                                  double seconds = 0.4) {
  const auto batches = ReadBatches(datagrams);
  FlatCounter flat(batches);
  std::uint64_t sink = 0;
  auto cpu = [] { return ThreadCpuSeconds(); };
  auto micros = [&](auto&& pass) {
    pass();
    const double start = cpu();
    std::uint64_t passes = 0;
    do {
      pass();
      ++passes;
    } while (cpu() - start < seconds);
    return 1e6 * (cpu() - start) / static_cast<double>(passes) /
           static_cast<double>(datagrams.size());
  };
  DecodeCountFloors floors;
  floors.walkerMicros = micros([&] {
    for (const auto& datagram : datagrams) {
      Walker(datagram).Message(sink);
    }
  });
  floors.flatMapMicros = micros([&] {
    for (const auto& batch : batches) {
      flat.Count(*batch);
    }
  });
  PackedCounter packed(batches);
  floors.packedMicros = micros([&] { packed.CountAll(); });
  sink += packed.Calls();
  // Keeps the walker's work from being optimised away.
  volatile std::uint64_t keep = sink;
  (void)keep;
  return floors;
}

}  // namespace IntakeBench
