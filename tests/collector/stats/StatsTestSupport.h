#pragma once

// Support for the statistics engine's tests: builders of decoded Jaeger
// batches, a way to run what the engine posted to the main Service, and a
// reader of histogram values.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "collector/runtime/Service.h"
#include "collector/thrift/jaeger_types.h"
#include "sorn/core/data/DataValue.h"
#include "tests/support/AgentDatagram.h"

namespace StatsTest {

inline jaegertracing::thrift::Tag BoolTag(const std::string& key, bool value) {
  jaegertracing::thrift::Tag tag;
  tag.key = key;
  tag.vType = jaegertracing::thrift::TagType::BOOL;
  tag.__set_vBool(value);
  return tag;
}

using AgentDatagram::StringTag;

inline jaegertracing::thrift::Span Span(const std::string& operation, std::int64_t durationUs,
                                        std::vector<jaegertracing::thrift::Tag> tags = {}) {
  jaegertracing::thrift::Span span;
  span.operationName = operation;
  span.duration = durationUs;
  if (!tags.empty()) {
    span.__set_tags(std::move(tags));
  }
  return span;
}

inline std::shared_ptr<const jaegertracing::thrift::Batch> Batch(
    const std::string& service, std::vector<jaegertracing::thrift::Span> spans) {
  auto batch = std::make_shared<jaegertracing::thrift::Batch>();
  batch->process.serviceName = service;
  batch->spans = std::move(spans);
  return batch;
}

// The main loop the tests hand to their stores (it runs the query updates).
inline Service& MainLoop() {
  static Service loop;
  return loop;
}

// Runs the jobs queued on the main loop (the query updates) on the calling
// thread and returns how many ran; the loop is left stopped.
inline std::size_t RunMainServiceJobs() {
  InitProcessObjects();
  auto& io = MainLoop().GetIoContext();
  io.restart();
  const std::size_t ran = io.poll();
  io.stop();
  return ran;
}

// (bin in microseconds, count) pairs of a simple_histogram value.
inline std::vector<std::pair<double, double>> HistogramOf(const Sorn::Data::DataValue& value) {
  using Sorn::Data::DoubleValue;
  using Sorn::Data::ListValue;
  const auto& fields = dynamic_cast<const Sorn::Data::StructValue&>(value).GetFields();
  const auto& bins = dynamic_cast<const ListValue&>(*fields.at("bins"));
  const auto& counts = dynamic_cast<const ListValue&>(*fields.at("values"));
  std::vector<std::pair<double, double>> out;
  auto count = counts.begin();
  for (const auto& bin : bins) {
    out.emplace_back(dynamic_cast<const DoubleValue&>(*bin).GetValue(),
                     dynamic_cast<const DoubleValue&>(**count++).GetValue());
  }
  return out;
}

}  // namespace StatsTest
