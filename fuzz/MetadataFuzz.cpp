// Reads arbitrary bytes as a metadata file and runs the three metadata
// readers over it, as a container's load path does, and checks what they
// promise: they never throw or crash, nesting beyond the bound is refused
// before any reader runs, a refused file leaves exactly one message for the
// strict metamodel reader (its first fault), every refusal leaves a
// message, and whatever was read converts into API values.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "sorn/metadata/store/AuthenticationContainer.h"
#include "sorn/metadata/store/AuthenticationReader.h"
#include "sorn/metadata/store/CliContainer.h"
#include "sorn/metadata/store/MetamodelContainer.h"

namespace {

namespace Metadata = Sorn::Provider::Metadata;

template <typename T>
void CheckConverts(const T& record) {
  Sorn::Data::DataValuePtr value;
  Sorn::BaseMessageList messages;
  if (!Sorn::Binding::ToValue(record, value, messages) || !value) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Metadata::JsonDocument document;
  Sorn::BaseMessageList messages;
  if (!Metadata::ParseDocument(bytes, document, messages)) {
    if (messages.size() != 1) std::abort();
    return 0;
  }

  messages.clear();
  const bool authenticated = Metadata::Authentication::ReadMetadataDocument(
      document,
      [](const std::string&,
         const std::shared_ptr<const Com::Morvex::Sorn::Metadata::Authentication::ComponentInfo>&
             info) { CheckConverts(*info); },
      messages);
  if (!authenticated && messages.empty()) std::abort();

  messages.clear();
  Metadata::Cli::SourceData cli(std::make_shared<Metadata::Cli::CreateSpec>());
  if (Metadata::Cli::ReadMetadataDocument(document, cli, messages)) {
    for (const auto& [key, info] : cli.namespaces) CheckConverts(*info);
    for (const auto& [key, info] : cli.commands) CheckConverts(*info);
  } else if (messages.empty()) {
    std::abort();
  }

  messages.clear();
  std::shared_ptr<const Com::Morvex::Sorn::Metadata::Metamodel::ComponentInfo> component;
  const Metadata::Metamodel::ReaderCallbacks callbacks{
      [&](const auto& info) { component = info; }, [](const std::string&) {},
      [](const std::string&, const std::string&) {}};
  if (Metadata::Metamodel::ReadMetamodel(document, callbacks, messages)) {
    if (!component || !messages.empty()) std::abort();
    CheckConverts(*component);
  } else if (component || messages.size() != 1) {
    std::abort();
  }
  return 0;
}
