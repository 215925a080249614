#pragma once

// The floors of the intake's decode and count stages: the least the same
// work can cost on the same datagrams.
//   decode  a minimal compact-protocol walker that visits every field of the
//           message (varints decoded, string lengths summed), writing nothing;
//   count   one flat hash map increment per span, keyed by the (service,
//           operation) names.
// bench/Decode_bench.cpp runs them beside the daemon's own code, and
// bench/IntakeLoad.cpp at the start of every repetition beside the running
// daemon.

#include <cstdint>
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
  // Keeps the walker's work from being optimised away.
  volatile std::uint64_t keep = sink;
  (void)keep;
  return floors;
}

}  // namespace IntakeBench
