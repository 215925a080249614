#pragma once

// OTLP requests of good spans with a few spans past a bound of their own
// among them (Otlp::Limits, the doors' defaults), in protobuf and in OTLP's
// JSON: what the decoder, the forwarder and the doors' end-to-end tests
// refuse one by one while taking the rest.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "collector/decode/OtlpLimits.h"
#include "collector/otlp/trace.pb.h"

namespace OtlpOffenders {

namespace v1 = pylo::otlp::v1;

// A span past one bound, and the reason the decoder gives for it.
struct Offender {
  const char* name;
  std::function<void(v1::Span&)> make;
  const char* reason;
};

inline void AddAttribute(google::protobuf::RepeatedPtrField<v1::KeyValue>& list,
                         const std::string& key, const std::string& value) {
  auto* pair = list.Add();
  pair->set_key(key);
  pair->mutable_value()->set_string_value(value);
}

// `value` big-endian in the last 8 of `bytes` bytes (8 or 16).
inline std::string Id(std::uint64_t value, int bytes) {
  std::string id(static_cast<std::size_t>(bytes), '\0');
  for (int b = 0; b < 8; ++b) {
    id[static_cast<std::size_t>(bytes - 1 - b)] = static_cast<char>(value >> (8 * b));
  }
  return id;
}

// One past each of the bounds of one span, and of what a span holds.
inline std::vector<Offender> Offenders() {
  const Otlp::Limits limits;
  const int over = static_cast<int>(limits.maxAttributes) + 1;
  return {
      {"attributes",
       [over](v1::Span& span) {
         for (int i = 0; i < over; ++i) {
           AddAttribute(*span.mutable_attributes(), "k" + std::to_string(i), "v");
         }
       },
       "more than 1024 attributes in one Span"},
      {"events",
       [](v1::Span& span) {
         for (std::size_t i = 0; i <= Otlp::Limits{}.maxEvents; ++i) {
           span.add_events()->set_name("e");
         }
       },
       "more than 1024 events in one Span"},
      {"links",
       [](v1::Span& span) {
         for (std::size_t i = 0; i <= Otlp::Limits{}.maxLinks; ++i) {
           auto* link = span.add_links();
           link->set_trace_id(Id(1, 16));
           link->set_span_id(Id(i + 1, 8));
         }
       },
       "more than 1024 links in one Span"},
      {"string",
       [](v1::Span& span) { span.set_name(std::string(Otlp::Limits{}.maxString + 1, 'n')); },
       "a name of 65537 bytes (at most 65536)"},
      {"event attributes",
       [over](v1::Span& span) {
         auto* event = span.add_events();
         event->set_name("e");
         for (int i = 0; i < over; ++i)
           AddAttribute(*event->mutable_attributes(), "k" + std::to_string(i), "v");
       },
       "more than 1024 attributes in one Event"},
      {"link attributes",
       [over](v1::Span& span) {
         auto* link = span.add_links();
         link->set_trace_id(Id(1, 16));
         link->set_span_id(Id(1, 8));
         for (int i = 0; i < over; ++i)
           AddAttribute(*link->mutable_attributes(), "k" + std::to_string(i), "v");
       },
       "more than 1024 attributes in one Link"},
      {"array values",
       [over](v1::Span& span) {
         auto* pair = span.add_attributes();
         pair->set_key("list");
         auto* values = pair->mutable_value()->mutable_array_value();
         for (int i = 0; i < over; ++i) values->add_values()->set_string_value("v");
       },
       "more than 1024 values in one ArrayValue"},
      {"attribute value",
       [](v1::Span& span) {
         AddAttribute(*span.mutable_attributes(), "big",
                      std::string(Otlp::Limits{}.maxString + 1, 'v'));
       },
       "a string_value of 65537 bytes (at most 65536)"},
  };
}

// A good span: span id `id`, in the trace 1.
inline void GoodSpan(v1::Span& span, std::uint64_t id) {
  span.set_trace_id(Id(1, 16));
  span.set_span_id(Id(id, 8));
  span.set_name("op");
  span.set_start_time_unix_nano(1'700'000'000'000'000'000);
  span.set_end_time_unix_nano(1'700'000'000'100'000'000);
  AddAttribute(*span.mutable_attributes(), "k", "v");
}

// `good` spans of the ids [first, first + good), with the offenders at the
// given places among the request's spans (from 0, ascending), each made
// from a good span of the id 1,000,000 + its place; in one resource and
// one scope.
inline v1::ExportTraceServiceRequest Request(
    std::uint64_t first, std::uint64_t good,
    const std::vector<std::pair<std::size_t, Offender>>& offenders) {
  v1::ExportTraceServiceRequest request;
  auto* resource = request.add_resource_spans();
  AddAttribute(*resource->mutable_resource()->mutable_attributes(), "service.name", "partial");
  auto* scope = resource->add_scope_spans();
  scope->mutable_scope()->set_name("lib");
  auto next = offenders.begin();
  std::uint64_t id = first;
  for (std::size_t place = 0; place < good + offenders.size(); ++place) {
    auto* span = scope->add_spans();
    if (next != offenders.end() && next->first == place) {
      GoodSpan(*span, 1'000'000 + place);
      next->second.make(*span);
      ++next;
    } else {
      GoodSpan(*span, id++);
    }
  }
  return request;
}

inline std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

inline nlohmann::json Attributes(const google::protobuf::RepeatedPtrField<v1::KeyValue>& list) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& pair : list) {
    nlohmann::json value;
    if (pair.value().has_array_value()) {
      nlohmann::json values = nlohmann::json::array();
      for (const auto& element : pair.value().array_value().values()) {
        values.push_back({{"stringValue", element.string_value()}});
      }
      value = {{"arrayValue", {{"values", values}}}};
    } else {
      value = {{"stringValue", pair.value().string_value()}};
    }
    out.push_back({{"key", pair.key()}, {"value", value}});
  }
  return out;
}

// The request in OTLP's JSON (ids in hex), for the fields Request writes.
inline std::string Json(const v1::ExportTraceServiceRequest& request) {
  nlohmann::json resources = nlohmann::json::array();
  for (const auto& resource : request.resource_spans()) {
    nlohmann::json scopes = nlohmann::json::array();
    for (const auto& scope : resource.scope_spans()) {
      nlohmann::json spans = nlohmann::json::array();
      for (const auto& span : scope.spans()) {
        nlohmann::json events = nlohmann::json::array();
        for (const auto& event : span.events()) {
          events.push_back(
              {{"name", event.name()}, {"attributes", Attributes(event.attributes())}});
        }
        nlohmann::json links = nlohmann::json::array();
        for (const auto& link : span.links()) {
          links.push_back({{"traceId", Hex(link.trace_id())},
                           {"spanId", Hex(link.span_id())},
                           {"attributes", Attributes(link.attributes())}});
        }
        spans.push_back({{"traceId", Hex(span.trace_id())},
                         {"spanId", Hex(span.span_id())},
                         {"name", span.name()},
                         {"startTimeUnixNano", std::to_string(span.start_time_unix_nano())},
                         {"endTimeUnixNano", std::to_string(span.end_time_unix_nano())},
                         {"attributes", Attributes(span.attributes())},
                         {"events", events},
                         {"links", links}});
      }
      scopes.push_back({{"scope", {{"name", scope.scope().name()}}}, {"spans", spans}});
    }
    resources.push_back(
        {{"resource", {{"attributes", Attributes(resource.resource().attributes())}}},
         {"scopeSpans", scopes}});
  }
  return nlohmann::json{{"resourceSpans", resources}}.dump();
}

}  // namespace OtlpOffenders
