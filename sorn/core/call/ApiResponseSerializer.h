#pragma once

// Sorn::Core::ApiResponseSerializer: writes the response texts of one
// protocol (a call's result, a progress report, a protocol error) into an
// output range. Implementations hold no state; any thread may call them, one
// call per range at a time.

#include <memory>
#include <string>

#include "sorn/core/call/MethodResult.h"
#include "sorn/core/common/ORange.h"

namespace Sorn::Data {
class ErrorValue;
}

namespace Sorn::Core {

class ApiResponseSerializer {
 public:
  virtual ~ApiResponseSerializer() = default;

  // requestId is null when the request had none; streaming is true when the
  // client accepted a streamed response.
  virtual bool SerializeResult(const std::string* requestId, const MethodResultPtr& result,
                               ORange out, bool streaming) = 0;
  virtual bool SerializeProgress(const std::string* requestId, const Progress& progress,
                                 ORange out) = 0;
  // error: a protocol error value of the request reader.
  virtual bool SerializeError(const std::shared_ptr<const Data::ErrorValue>& error, ORange out) = 0;
};

}  // namespace Sorn::Core
