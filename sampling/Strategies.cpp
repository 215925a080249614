/*
 * Turns a JSON strategies file into ready-made answer texts and takes apart the request targets
 * that ask for them. Load reads the file and hands its text to Parse, which checks nesting, syntax
 * and members, reads the strategies through ReadStrategy and stores what Render makes of them, so
 * that AnswerFor is only a map lookup. The first problem found ends parsing with an error text and
 * no Strategies. ParseQuery does not depend on the file; it supplies the service name for
 * AnswerFor.
 */
#include "sampling/Strategies.h"

#include <cmath>
#include <iterator>
#include <set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "collector/runtime/RegularFile.h"

namespace Sampling {

namespace {

using Json = nlohmann::json;
using Rendered = nlohmann::ordered_json;

// Deeper than a strategies file ever is (4), shallow enough that the
// parser's recursion stays small whatever the file holds.
constexpr int kMaxDepth = 8;
constexpr int kMaxRate = 32767;

// The deepest nesting of arrays and objects in a JSON text, strings skipped.
int Depth(std::string_view text) {
  // Counts brackets without checking that they match, as syntax is the parser's concern.
  // {"a":[{}]} gives 3, and {"a":"[["} gives 1.
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return deepest;
}

// One strategy as read, before rendering. The initial values are the built-in default:
// probabilistic with probability 1, which samples every trace.
struct Strategy {
  bool rateLimiting = false;
  double param = 1.0;
  std::vector<std::pair<std::string, double>> operations;  // probabilistic, in the file's order
};

// Reads one strategy object; where: how the error names it ("the default strategy").
// nameMember: the member naming what the strategy is for ("service",
// "operation"; empty for the default). Operations have no operations.
bool ReadStrategy(const Json& object, const std::string& where, std::string_view nameMember,
                  Strategy& strategy, std::string& error) {
  // Unknown members are refused, so a misspelt one is reported and not ignored. For an operation
  // "operation_strategies" counts as unknown too, which keeps the recursion below to one level.
  for (const auto& [key, value] : object.items()) {
    if (key != "type" && key != "param" && (nameMember.empty() || key != nameMember) &&
        (key != "operation_strategies" || nameMember == "operation")) {
      error = where + " has an unknown member \"" + key + "\"";
      return false;
    }
  }
  const auto type = object.find("type");
  if (type == object.end() || !type->is_string() ||
      (*type != "probabilistic" && *type != "ratelimiting")) {
    error = where + " needs \"type\": \"probabilistic\" or \"ratelimiting\"";
    return false;
  }
  strategy.rateLimiting = *type == "ratelimiting";
  const auto param = object.find("param");
  if (param == object.end() || !param->is_number()) {
    error = where + " needs a number \"param\"";
    return false;
  }
  // As a rate, 0, 5 and 32767 pass, while 2.5 and 32768 are refused; 5.0 passes too, since only
  // the value must be whole. As a probability, 0.25 passes and 1.5 does not.
  strategy.param = param->get<double>();
  // The answer carries a rate as a 16-bit integer.
  if (strategy.rateLimiting ? !(strategy.param >= 0 && strategy.param <= kMaxRate &&
                                std::floor(strategy.param) == strategy.param)
                            : !(strategy.param >= 0 && strategy.param <= 1)) {
    error = where + (strategy.rateLimiting
                         ? "'s \"param\" (traces per second) must be a whole number from 0 to " +
                               std::to_string(kMaxRate)
                         : std::string("'s \"param\" (a probability) must be from 0 to 1"));
    return false;
  }
  const auto operations = object.find("operation_strategies");
  if (operations == object.end()) return true;
  if (!operations->is_array()) {
    error = where + "'s \"operation_strategies\" must be an array";
    return false;
  }
  // Clients take per-operation sampling in place of the service's strategy,
  // with the service's probability for the other operations: a rate limit
  // beside it would be silently ignored.
  if (strategy.rateLimiting) {
    error = where +
            " is \"ratelimiting\": only a \"probabilistic\" strategy can have "
            "\"operation_strategies\"";
    return false;
  }
  // Finds repeated names and also numbers the entries for errors: every earlier entry has added
  // one name, so size + 1 is the 1-based position.
  std::set<std::string, std::less<>> seen;
  for (const Json& entry : *operations) {
    const std::string at = where + "'s operation strategy " + std::to_string(seen.size() + 1);
    if (!entry.is_object()) {
      error = at + " must be an object";
      return false;
    }
    const auto name = entry.find("operation");
    if (name == entry.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) {
      error = at + " needs a non-empty \"operation\"";
      return false;
    }
    const std::string& operation = name->get_ref<const std::string&>();
    if (!seen.insert(operation).second) {
      error = where + " names operation \"" + operation + "\" twice";
      return false;
    }
    // Read into a separate Strategy, because only its param is kept, and only once it is known to
    // be probabilistic.
    Strategy own;
    if (!ReadStrategy(entry, "operation \"" + operation + "\" of " + where, "operation", own,
                      error)) {
      return false;
    }
    if (own.rateLimiting) {
      error = "operation \"" + operation + "\" of " + where +
              " is \"ratelimiting\": operations can only be \"probabilistic\"";
      return false;
    }
    strategy.operations.emplace_back(operation, own.param);
  }
  return true;
}

// Builds the answer's JSON text. The ordered JSON type keeps members in the order they are set
// here, so "strategyType" comes first.
std::string Render(const Strategy& strategy) {
  Rendered answer;
  if (strategy.rateLimiting) {
    answer["strategyType"] = "RATE_LIMITING";
    // The cast loses nothing: ReadStrategy lets through only whole rates up to kMaxRate.
    answer["rateLimitingSampling"] = {{"maxTracesPerSecond", static_cast<int>(strategy.param)}};
    return answer.dump();
  }
  answer["strategyType"] = "PROBABILISTIC";
  answer["probabilisticSampling"] = {{"samplingRate", strategy.param}};
  if (!strategy.operations.empty()) {
    Rendered perOperation = Rendered::array();
    for (const auto& [operation, rate] : strategy.operations) {
      perOperation.push_back(
          {{"operation", operation}, {"probabilisticSampling", {{"samplingRate", rate}}}});
    }
    // The strategy's own probability is repeated here as the one for operations not listed: with
    // param 0.5 and one operation at 0.1, other operations get 0.5.
    answer["operationSampling"] = {{"defaultSamplingProbability", strategy.param},
                                   {"defaultLowerBoundTracesPerSecond", 0.0},
                                   {"perOperationStrategies", std::move(perOperation)}};
  }
  return answer.dump();
}

// Returns 0 to 15, or -1 for a character that is not a hex digit.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a query component: "a+b%2Fc" becomes "a b/c". On false, `out` may hold the part decoded
// so far.
bool Decode(std::string_view text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%') {
      // Both digits must lie inside the text, so "%4" at the end is refused while "%41" is taken.
      if (i + 2 >= text.size()) return false;
      const int high = HexValue(text[i + 1]);
      const int low = HexValue(text[i + 2]);
      if (high < 0 || low < 0) return false;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return true;
}

}  // namespace

// Without a file the answer for every service is the rendered built-in default.
Strategies::Strategies() : default_(Render(Strategy{})) {}

std::optional<Strategies> Strategies::Parse(std::string_view json, std::string& error) {
  // Must come before the parser runs, since this check is what bounds its recursion.
  if (Depth(json) > kMaxDepth) {
    error = "it nests deeper than a strategies file does";
    return std::nullopt;
  }
  // With exceptions turned off, a syntax error comes back as a discarded value.
  const Json document = Json::parse(json, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    error = "it is not a JSON object";
    return std::nullopt;
  }
  for (const auto& [key, value] : document.items()) {
    if (key != "default_strategy" && key != "service_strategies") {
      error = "it has an unknown member \"" + key +
              "\" (it holds \"default_strategy\" and \"service_strategies\")";
      return std::nullopt;
    }
  }
  // Starts with the built-in default, which stays when the file has no "default_strategy"; a file
  // holding just {} is therefore valid.
  Strategies strategies;
  if (const auto found = document.find("default_strategy"); found != document.end()) {
    Strategy strategy;
    if (!found->is_object()) {
      error = "\"default_strategy\" must be an object";
      return std::nullopt;
    }
    if (!ReadStrategy(*found, "the default strategy", "", strategy, error)) return std::nullopt;
    strategies.default_ = Render(strategy);
  }
  const auto services = document.find("service_strategies");
  if (services == document.end()) return strategies;
  if (!services->is_array()) {
    error = "\"service_strategies\" must be an array";
    return std::nullopt;
  }
  for (const Json& entry : *services) {
    const std::string at = "service strategy " + std::to_string(strategies.services_.size() + 1);
    if (!entry.is_object()) {
      error = at + " must be an object";
      return std::nullopt;
    }
    const auto name = entry.find("service");
    if (name == entry.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) {
      error = at + " needs a non-empty \"service\"";
      return std::nullopt;
    }
    const std::string& service = name->get_ref<const std::string&>();
    Strategy strategy;
    if (!ReadStrategy(entry, "service \"" + service + "\"", "service", strategy, error)) {
      return std::nullopt;
    }
    // A failed insertion means the name was already there; refusing it avoids silently choosing
    // between two strategies.
    if (!strategies.services_.emplace(service, Render(strategy)).second) {
      error = "service \"" + service + "\" has two strategies";
      return std::nullopt;
    }
  }
  return strategies;
}

std::optional<Strategies> Strategies::Load(const std::string& path, std::string& error) {
  const std::optional<std::string> text = ReadRegularFile(path, kMaxFileBytes, error);
  if (!text) return std::nullopt;
  std::optional<Strategies> strategies = Parse(*text, error);
  // Parse does not know the path, so it is put in front here; a read failure above keeps the error
  // as ReadRegularFile left it.
  if (!strategies) error = "`" + path + "`: " + error;
  return strategies;
}

// The returned reference points into this object and is valid only as long as it lives unchanged.
const std::string& Strategies::AnswerFor(std::string_view service, bool& own) const {
  const auto found = services_.find(service);
  own = found != services_.end();
  return own ? found->second : default_;
}

// Takes "/sampling?service=a%20b&x=1" as a query for service "a b". Parameters with other names
// are skipped and their values are not decoded, but a broken escape in a name is refused.
Query ParseQuery(std::string_view target) {
  Query query;
  const std::size_t mark = target.find('?');
  const std::string_view path = target.substr(0, mark);
  if (path != "/sampling" && path != "/") return query;
  // Assumed until the whole query has passed, so every early return below reports a bad query.
  query.kind = Query::Kind::kBadQuery;
  auto refuse = [&query](const char* why) {
    // A failed Decode may have left part of a name, and a repeated parameter leaves the first one.
    query.service.clear();
    query.error = why;
    return query;
  };
  std::string_view rest = mark == std::string_view::npos ? "" : target.substr(mark + 1);
  bool found = false;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? "" : rest.substr(amp + 1);
    const std::size_t equals = pair.find('=');
    std::string name;
    if (!Decode(pair.substr(0, equals), name)) {
      return refuse("A query parameter's name has a broken %-escape.");
    }
    // Compared after decoding, so "ser%76ice" names the service too.
    if (name != "service") continue;
    if (found) {
      return refuse("The query names the service twice.");
    }
    // Set even when the value turns out empty, so "service=&service=a" is refused as naming it
    // twice.
    found = true;
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
    if (!Decode(value, query.service)) {
      return refuse("The service name has a broken %-escape.");
    }
  }
  // Covers a missing parameter, "service" without "=" and "service=" alike.
  if (query.service.empty()) {
    return refuse("The query needs the service: ?service=NAME.");
  }
  query.kind = Query::Kind::kStrategy;
  return query;
}

}  // namespace Sampling
