// Reads arbitrary bytes as a JSON-RPC request body and checks what the
// reader promises: it never throws or crashes, an accepted request reaches
// the visitor exactly once with every part present and was one UTF-8 JSON
// text with nothing but white space after it, a refused one carries a
// protocol error value, and both written forms of the error and of any
// accepted input stay one UTF-8 JSON text that RapidJSON itself can read.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "sorn/core/common/RapidJson.h"
#include "sorn/core/protocol/JsonApiRequestDeserializer.h"
#include "sorn/core/protocol/JsonApiRequestSerializer.h"
#include "sorn/core/protocol/JsonApiResponseSerializer.h"
#include "tests/sorn/core/protocol/JsonTestSupport.h"

namespace {

using Visitor = JsonTest::RecordingVisitor;

// RapidJSON reads a zero byte as the end of the text, so none may be there.
void CheckJson(std::string_view text) {
  Sorn::Json::Document document;
  document.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(
      text.data(), text.size());
  if (document.HasParseError() || text.find('\0') != std::string_view::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  Visitor visitor;
  std::shared_ptr<const Sorn::Data::ErrorValue> error;
  const bool accepted =
      Sorn::Protocol::Json::JsonApiRequestDeserializer().Deserialize(body, visitor, error);
  if (accepted != (visitor.calls == 1) || accepted == (error != nullptr)) std::abort();

  auto buffer = std::make_shared<std::stringbuf>();
  if (!accepted) {
    Sorn::Protocol::Json::JsonApiDirectResponseSerializer<Sorn::Protocol::Json::Secure>()
        .SerializeError(error, Sorn::ORange(buffer));
    CheckJson(buffer->str());
    return 0;
  }
  if (!visitor.method || !visitor.input || !visitor.context || visitor.id.empty()) std::abort();
  CheckJson(body);
  std::shared_ptr<const Sorn::Data::ErrorValue> unused;
  Sorn::Protocol::Json::JsonApiRequestSerializer<Sorn::Protocol::Json::Secure>().Serialize(
      visitor.id, visitor.method, visitor.input, visitor.context, Sorn::ORange(buffer), unused);
  CheckJson(buffer->str());
  // What was written reads back and is written again to the same bytes.
  Visitor again;
  if (!Sorn::Protocol::Json::JsonApiRequestDeserializer().Deserialize(
          std::string_view(buffer->str()), again, unused)) {
    std::abort();
  }
  auto second = std::make_shared<std::stringbuf>();
  Sorn::Protocol::Json::JsonApiRequestSerializer<Sorn::Protocol::Json::Secure>().Serialize(
      again.id, again.method, again.input, again.context, Sorn::ORange(second), unused);
  if (second->str() != buffer->str()) std::abort();
  auto clean = std::make_shared<std::stringbuf>();
  Sorn::Protocol::Json::JsonApiDirectResponseSerializer<Sorn::Protocol::Json::Secure>()
      .SerializeResult(&visitor.id, Sorn::Core::MethodResult::CreateOutput(visitor.input),
                       Sorn::ORange(clean), false);
  CheckJson(clean->str());
  return 0;
}
