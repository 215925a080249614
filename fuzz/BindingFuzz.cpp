// Reads arbitrary bytes as a JSON-RPC request and its input through the
// binding readers of a structure of every member kind and of the standard
// message and error types, and checks what the adapters promise: they never
// throw or crash, whatever was read writes back without a failure, and what
// was written reads back and writes again to the same value.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "sorn/core/protocol/JsonApiRequestDeserializer.h"
#include "tests/sorn/binding/ToyBinding.h"
#include "tests/sorn/core/protocol/JsonTestSupport.h"

namespace {

template <typename T>
void Check(const Sorn::Data::DataValuePtr& input) {
  T native{};
  Sorn::BaseMessageList messages;
  if (!Sorn::Binding::FromValue(input, native, messages)) return;
  Sorn::Data::DataValuePtr written;
  if (!Sorn::Binding::ToValue(native, written, messages)) std::abort();
  T again{};
  Sorn::Data::DataValuePtr rewritten;
  if (!Sorn::Binding::FromValue(written, again, messages) ||
      !Sorn::Binding::ToValue(again, rewritten, messages) ||
      rewritten->ToString() != written->ToString()) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  JsonTest::RecordingVisitor visitor;
  std::shared_ptr<const Sorn::Data::ErrorValue> error;
  if (!Sorn::Protocol::Json::JsonApiRequestDeserializer().Deserialize(body, visitor, error)) {
    return 0;
  }
  Check<Com::Morvex::Toy::ShelfSvc::Item>(visitor.input);
  Check<Com::Morvex::Toy::ShelfSvc::AddMethod::Input>(visitor.input);
  Check<Com::Morvex::Sorn::Std::LocalizableMessage>(visitor.input);
  Check<Com::Morvex::Sorn::Std::Errors::Unauthenticated>(visitor.input);
  return 0;
}
