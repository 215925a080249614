#pragma once

// Sorn::Core::ApiRequestVisitor: the receiver of one decoded request,
// implemented by the transport, which completes the execution context from
// the HTTP headers, checks them and starts the call. Called on the thread that
// reads the request.

#include <memory>
#include <string>
#include <system_error>

#include "sorn/core/call/MethodIdentifier.h"
#include "sorn/core/common/ExecutionContext.h"
#include "sorn/core/data/DataValue.h"

namespace Sorn::Core {

class ApiRequestVisitor {
 public:
  virtual ~ApiRequestVisitor() = default;

  // A zero code means the visitor has taken the request over; any other
  // code means nothing was started and the reader answers a protocol error.
  virtual std::error_code Visit(const std::string& requestId, const MethodIdentifierPtr& method,
                                const Data::DataValuePtr& input,
                                const std::shared_ptr<ExecutionContext>& context) = 0;
};

}  // namespace Sorn::Core
