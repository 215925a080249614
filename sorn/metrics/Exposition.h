#pragma once

// Writing the Prometheus text exposition format (version 0.0.4): family
// heads, samples, label values. Appends to a string; no allocation beyond
// the string's own growth. A head is written only from a declared Family.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "sorn/metrics/Family.h"

namespace Metrics {

inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

// "# HELP name help\n# TYPE name type\n". help must not hold a backslash or
// a line break (the texts are the program's own).
void AppendFamilyHead(std::string& out, const Family& family);

// Label values come from outside (service and operation names: any local
// process sends datagrams, any client OTLP bodies), and one value that is not
// UTF-8 makes Prometheus refuse the whole scrape. Bytes of a value kept
// before escaping: longer values are cut on a character boundary.
inline constexpr std::size_t kMaxLabelValueBytes = 256;

// A label value as the format wants it inside its double quotes: valid UTF-8
// (each invalid sequence becomes U+FFFD, as in the API's answers), at most
// kMaxLabelValueBytes bytes of it, then backslash, double quote and line feed
// escaped; every other byte (control bytes included) as it is.
void AppendLabelValue(std::string& out, std::string_view value);

void AppendUnsigned(std::string& out, std::uint64_t value);
// Shortest text that reads back as the same double; "+Inf", "-Inf", "NaN".
void AppendDouble(std::string& out, double value);

// name{label="value"} n\n, or name n\n for a family without a label.
void AppendSample(std::string& out, const Family& family, std::string_view labelValue,
                  std::uint64_t value);
void AppendSample(std::string& out, const Family& family, std::string_view labelValue,
                  double value);

// A family of one unlabelled sample.
void AppendSingle(std::string& out, const Family& family, std::uint64_t value);

// One owner of a counter struct on a family with a run-time label (a
// socket, a sender): its label value and the struct's values, one per
// SAMPLE row.
struct Instance {
  std::string_view label;
  std::span<const std::uint64_t> values;
};

// Writes a family of a list that has no SAMPLE rows (a computed gauge, a
// value read from a getter, labels known at run time), head included; the
// index counts such families in the list from 0.
using Computed = std::function<void(std::string& out, const Family& family, std::size_t index)>;

// The families of a declared list and their samples: each SAMPLE row once
// per instance, labelled with its own value or, when it has none, with the
// instance's. Nanoseconds are written in seconds. A family without SAMPLE
// rows is computed's to write.
void AppendRows(std::string& out, std::span<const Row> rows, std::span<const Instance> instances,
                const Computed& computed = {});

// A member's value as the rows write it: a signed one from 0 up.
inline std::uint64_t Read(const std::atomic<std::uint64_t>& member) {
  return member.load(std::memory_order_relaxed);
}
inline std::uint64_t Read(const std::atomic<std::int64_t>& member) {
  const std::int64_t n = member.load(std::memory_order_relaxed);
  return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

}  // namespace Metrics
