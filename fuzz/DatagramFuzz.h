#pragma once

// The span processor's decode path as the UDP intake drives it, for the
// datagram fuzz targets: the input copied into a pool buffer, decoded on the
// processor's own thread, and every delivered batch read in full.
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include <boost/log/core.hpp>

#include "collector/decode/SpanProcessorService.h"
#include "collector/intake/BufferPool.h"
#include "collector/runtime/Service.h"

namespace DatagramFuzz {

namespace detail {

// The tag type is decoded from the datagram and may lie outside its
// enumeration: read as the 32-bit integer it is.
inline std::int32_t RawType(const jaegertracing::thrift::Tag& tag) {
  static_assert(sizeof tag.vType == sizeof(std::int32_t));
  std::int32_t type = 0;
  std::memcpy(&type, &tag.vType, sizeof type);
  return type;
}

inline std::size_t Touch(const jaegertracing::thrift::Tag& tag) {
  return tag.key.size() + tag.vStr.size() + tag.vBinary.size() +
         static_cast<std::size_t>(RawType(tag)) + static_cast<std::size_t>(tag.vLong) +
         (tag.vBool ? 1 : 0) + (tag.vDouble > 0 ? 1 : 0);
}

inline std::size_t Touch(const jaegertracing::thrift::Batch& batch) {
  std::size_t sum = batch.process.serviceName.size();
  for (const auto& tag : batch.process.tags) {
    sum += Touch(tag);
  }
  for (const auto& span : batch.spans) {
    sum += span.operationName.size() +
           static_cast<std::size_t>(span.duration + span.startTime + span.spanId);
    for (const auto& tag : span.tags) {
      sum += Touch(tag);
    }
    for (const auto& log : span.logs) {
      for (const auto& tag : log.fields) {
        sum += Touch(tag);
      }
    }
    sum += span.references.size();
  }
  return sum;
}

struct Processor {
  Processor() {
    InitProcessObjects();
    boost::log::core::get()->set_logging_enabled(false);
    service->AddHandler(
        this, [this](const SpanProcessorService::BatchPtr& batch) { touched += Touch(*batch); });
    thread = std::thread([s = service] { s->Run(); });
    Drain();
  }
  ~Processor() {
    service->Stop();
    thread.join();
  }
  void Drain() {
    std::promise<void> done;
    service->Post([&] { done.set_value(); });
    done.get_future().wait();
  }

  std::shared_ptr<BufferPool> pool = std::make_shared<BufferPool>(4);
  std::shared_ptr<SpanProcessorService> service = std::make_shared<SpanProcessorService>();
  std::size_t touched = 0;  // span-processor thread
  std::thread thread;
};

}  // namespace detail

// Copies the input into a pool buffer and has it decoded as a datagram of
// `format`, waiting until it was.
inline int FeedDatagram(Scap::Format format, const std::uint8_t* data, std::size_t size) {
  if (size > BufferPool::kBufferSize) {
    return -1;
  }
  static detail::Processor processor;
  auto buffer = processor.pool->GetBuffer();
  if (size > 0) {
    std::memcpy(buffer->data(), data, size);
  }
  processor.service->Process(format, std::move(buffer), static_cast<std::uint16_t>(size));
  processor.Drain();
  return 0;
}

}  // namespace DatagramFuzz
