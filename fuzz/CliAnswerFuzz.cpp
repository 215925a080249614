// Arbitrary bytes as the de-chunked body of an answer, cut into documents
// the way pylo-cli does (both framings, with a small bound), each document
// read as JSON; the bytes as a response whose output is written as it is
// read, which must give the document's own text; and the bytes as a message
// template whose arguments hold marks of their own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/Cli.h"
#include "cli/Client.h"
#include "cli/Metadata.h"
#include "sorn/core/common/JsonNesting.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  for (const bool framed : {true, false}) {
    PyloCli::Frames frames(framed, 4096);
    try {
      // In two pieces, as the socket may hand them over.
      const std::size_t half = size / 2;
      frames.Add(text, half);
      std::string_view frame;
      while (frames.Next(frame)) {
        if (Sorn::Json::NestingDepth(frame) <= PyloCli::kMaxJsonDepth) {
          [[maybe_unused]] const auto parsed =
              nlohmann::json::parse(frame.begin(), frame.end(), nullptr, false);
        }
      }
      frames.Add(text + half, size - half);
      while (frames.Next(frame)) {
      }
    } catch (const PyloCli::ProtocolError&) {
    }
  }
  const std::string_view whole(text, size);
  nlohmann::json rest;
  std::optional<std::string> output;
  if (Sorn::Json::NestingDepth(whole) <= PyloCli::kMaxJsonDepth &&
      PyloCli::ReadResponse(whole, rest, output)) {
    const nlohmann::json document = nlohmann::json::parse(whole);
    const bool has = document.is_object() && document.contains("result") &&
                     document["result"].is_object() && document["result"].contains("output");
    if (has != output.has_value()) __builtin_trap();
    if (has && *output != document["result"]["output"].dump()) __builtin_trap();
  }
  const std::string message(text, size);
  const std::string expanded = PyloCli::ExpandMessage(message, {message, "{1}{2}", "{}"});
  if (expanded.size() > size + 65536 + 3) __builtin_trap();
  return 0;
}
