#pragma once

// Sorn::Core::ApiRequestSerializer: writes the request text of one protocol
// into an output range (the canonical text that request signatures cover).
// Implementations hold no state; any thread may call them.

#include <memory>
#include <string>

#include "sorn/core/call/MethodIdentifier.h"
#include "sorn/core/common/ExecutionContext.h"
#include "sorn/core/common/ORange.h"
#include "sorn/core/data/DataValue.h"

namespace Sorn::Core {

class ApiRequestSerializer {
 public:
  virtual ~ApiRequestSerializer() = default;

  virtual bool Serialize(const std::string& requestId, const MethodIdentifierPtr& method,
                         const Data::DataValuePtr& input,
                         const std::shared_ptr<const ExecutionContext>& context, ORange out,
                         std::shared_ptr<const Data::ErrorValue>& error) = 0;
};

}  // namespace Sorn::Core
