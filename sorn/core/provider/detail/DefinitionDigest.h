#pragma once

// The provider checksum: one MD5 digest over the identifiers of all
// registered interfaces, the names of their operations and the canonical
// text (RawDefinitionAdapter) of every operation's input, output and error
// definitions, fed in ascending order of interface identifiers and operation
// names with nothing between the pieces. A client compares it to tell
// whether the API it knows is still the one served.
//
// Called by the interface container on the thread that adds interfaces, over
// the new interface map before it is published; reads only immutable
// definitions.

#include <string>

#include "sorn/core/common/MD5.h"
#include "sorn/core/data/DataDefinition.h"
#include "sorn/core/provider/AsyncApiInterface.h"
#include "sorn/core/provider/AsyncApiInterfaceContainer.h"
#include "sorn/core/provider/AsyncApiMethod.h"

namespace Sorn::Provider {

// 32 lower-case hexadecimal digits; an empty map gives the digest of no bytes.
std::string ComputeInterfacesChecksum(const InterfaceMap& interfaces);

// The identifier's text, then each operation in name order.
void DigestInterface(MD5Context& context, const AsyncApiInterface& iface);
// The operation name, the input, the output and each declared error in order.
void DigestMethod(MD5Context& context, const AsyncApiMethod& method);
// The canonical text of one definition.
void DigestDefinition(MD5Context& context, const Data::DataDefinitionPtr& definition);

}  // namespace Sorn::Provider
