// Reads arbitrary text as a sampling request's target (path and query) and
// as a strategies file: neither may crash, a strategy asked for names a
// service, and every strategy the file gives is JSON a client can parse.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sampling/Strategies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Sampling::Query query = Sampling::ParseQuery(text);
  switch (query.kind) {
    case Sampling::Query::Kind::kStrategy:
      if (query.service.empty() || !query.error.empty()) std::abort();
      break;
    case Sampling::Query::Kind::kBadQuery:
      if (query.error.empty()) std::abort();
      break;
    case Sampling::Query::Kind::kNotFound:
      if (text.starts_with("/sampling?") || text.starts_with("/?")) std::abort();
      break;
  }
  std::string error;
  const auto strategies = Sampling::Strategies::Parse(text, error);
  if (!strategies) {
    if (error.empty()) std::abort();
    return 0;
  }
  bool own = false;
  const std::string& answer = strategies->AnswerFor(query.service, own);
  const auto parsed = nlohmann::json::parse(answer, nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("strategyType")) std::abort();
  return 0;
}
