/*
 * Computes a hex MD5 checksum over a map of interfaces. ComputeInterfacesChecksum runs one
 * MD5Context through all of them, and each function below passes it down a level, from interface
 * to method to definition. The context is shared state, so a changed order of calls changes the
 * checksum.
 */
#include "sorn/core/provider/detail/DefinitionDigest.h"

#include <boost/iostreams/stream.hpp>

#include "sorn/core/call/InterfaceIdentifier.h"
#include "sorn/core/validation/RawDefinitionAdapter.h"

namespace Sorn::Provider {

std::string ComputeInterfacesChecksum(const InterfaceMap& interfaces) {
  MD5Context context;
  context.Init();
  for (const auto& [id, iface] : interfaces) {
    // Null interfaces, like null methods and identifiers below, add no bytes, so the checksum is
    // the same as without them.
    if (iface) {
      DigestInterface(context, *iface);
    }
  }
  return context.ToHexString();
}

void DigestInterface(MD5Context& context, const AsyncApiInterface& iface) {
  if (iface.GetIdentifier()) {
    context.Update(iface.GetIdentifier()->GetName());
  }
  for (const auto& [name, method] : iface.GetMethods()) {
    if (method) {
      DigestMethod(context, *method);
    }
  }
}

void DigestMethod(MD5Context& context, const AsyncApiMethod& method) {
  context.Update(method.GetName());
  DigestDefinition(context, method.GetInputDefinition());
  DigestDefinition(context, method.GetOutputDefinition());
  for (const auto& error : method.GetErrorDefinitions()) {
    DigestDefinition(context, error);
  }
}

void DigestDefinition(MD5Context& context, const Data::DataDefinitionPtr& definition) {
  // The sink writes to the caller's context, so the definition's text is hashed as it is produced.
  boost::iostreams::stream<MD5Sink> out{MD5Sink(context)};
  Sorn::BaseMessageList messages;
  Data::RawDefinitionAdapter::Adapt(definition, out, messages);
  // The stream buffers: every byte must reach the context before the next
  // piece is fed.
  out.flush();
  out.close();
}

}  // namespace Sorn::Provider
