/*
 * Turns counter values into Prometheus text, appending to the caller's string and keeping no state
 * between calls. AppendRows walks a declared list: a family with samples gets its head and then
 * one AppendSample line per instance and row, while a family without samples goes to the caller's
 * callback, which writes its own head. Each sample line is built from the name, the escaped label
 * value, the number and a line feed.
 */
#include "sorn/metrics/Exposition.h"

#include <charconv>
#include <cmath>

#include "sorn/core/common/Utf8.h"

namespace Metrics {

std::string_view TypeName(Type type) {
  switch (type) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
  }
  return "untyped";
}

void AppendFamilyHead(std::string& out, const Family& family) {
  out += "# HELP ";
  out += family.name;
  out += ' ';
  out += family.help;
  out += "\n# TYPE ";
  out += family.name;
  out += ' ';
  out += TypeName(family.type);
  out += '\n';
}

void AppendLabelValue(std::string& out, std::string_view value) {
  std::string mended;
  if (!Sorn::Utf8::IsValid(value)) {
    // The mended text is declared outside this block because value views it until the end.
    mended = Sorn::Utf8::ToValid(value);
    value = mended;
  }
  // Cut after mending, since a replacement character takes three bytes and may lengthen the value.
  // Escapes come later and are not counted, so 256 quotes still become 512 bytes.
  value = Sorn::Utf8::Cut(value, kMaxLabelValueBytes);
  std::size_t start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c != '\\' && c != '"' && c != '\n') continue;
    // Copies the run before the special byte in one go: for a"b the run is a, then \" is written,
    // and the tail append adds b.
    out.append(value.data() + start, i - start);
    out += '\\';
    out += c == '\n' ? 'n' : c;
    start = i + 1;
  }
  out.append(value.data() + start, value.size() - start);
}

void AppendUnsigned(std::string& out, std::uint64_t value) {
  // The largest value has 20 digits, so to_chars cannot run out of room.
  char text[24];
  const auto result = std::to_chars(text, text + sizeof text, value);
  out.append(text, result.ptr);
}

void AppendDouble(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  out.append(text, result.ptr);
}

namespace {

void AppendName(std::string& out, const Family& family, std::string_view labelValue) {
  out += family.name;
  if (!family.label.empty()) {
    out += '{';
    out += family.label;
    out += "=\"";
    AppendLabelValue(out, labelValue);
    out += "\"}";
  }
  out += ' ';
}

}  // namespace

void AppendSample(std::string& out, const Family& family, std::string_view labelValue,
                  std::uint64_t value) {
  AppendName(out, family, labelValue);
  AppendUnsigned(out, value);
  out += '\n';
}

void AppendSample(std::string& out, const Family& family, std::string_view labelValue,
                  double value) {
  AppendName(out, family, labelValue);
  AppendDouble(out, value);
  out += '\n';
}

void AppendSingle(std::string& out, const Family& family, std::uint64_t value) {
  AppendFamilyHead(out, family);
  AppendSample(out, family, {}, value);
}

void AppendRows(std::string& out, std::span<const Row> rows, std::span<const Instance> instances,
                const Computed& computed) {
  // The list must open with a head, or family is still null at the first sample. The sample index
  // runs on across families, because an instance's values hold one entry per SAMPLE row of the
  // whole list.
  const Family* family = nullptr;
  std::size_t sample = 0;
  std::size_t computedIndex = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    if (row.head) {
      family = &row.family;
      if (i + 1 == rows.size() || rows[i + 1].head) {
        if (computed) computed(out, *family, computedIndex);
        // Counted even without a callback; such a family then leaves no text at all.
        ++computedIndex;
      } else {
        AppendFamilyHead(out, *family);
      }
      continue;
    }
    // Instances are the inner loop, so a family's lines stay together under its head.
    for (const Instance& instance : instances) {
      const std::string_view label = row.value.empty() ? instance.label : row.value;
      const std::uint64_t value = instance.values[sample];
      if (row.unit == Unit::kNanoseconds) {
        AppendSample(out, *family, label, static_cast<double>(value) / 1e9);
      } else {
        AppendSample(out, *family, label, value);
      }
    }
    ++sample;
  }
}

}  // namespace Metrics
