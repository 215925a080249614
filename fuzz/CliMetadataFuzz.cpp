// Reads arbitrary bytes as a metadata file the way pylo-cli does, then walks
// what it read as a command line would: every command's parameter types as
// text, and an empty input turned into the tagged form against them.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/Convert.h"
#include "cli/Metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PyloCli::Metadata metadata;
  try {
    metadata.AddDocument(std::string(reinterpret_cast<const char*>(data), size), "fuzz");
  } catch (const PyloCli::MetadataError&) {
    return 0;
  }
  for (const PyloCli::Command& c : metadata.AllCommands()) {
    const auto* params = metadata.Params(c.serviceId, c.operationId);
    if (!params) continue;
    for (const PyloCli::Typed& p : *params) {
      PyloCli::TypeText(p.type);
      try {
        PyloCli::ToTagged(nlohmann::json::object(), p.type, metadata, p.name);
      } catch (const PyloCli::ConversionError&) {
      }
    }
  }
  return 0;
}
