#pragma once

// Sorn::Core::ApiResponseSerializer: writes the response texts of one
// protocol (a call's result, a progress report, a protocol error) into an
// output range. Implementations hold no state; any thread may call them, one
// call per range at a time.

#include <cstddef>
#include <memory>
#include <string>

#include "sorn/core/call/MethodResult.h"
#include "sorn/core/common/ORange.h"

namespace Sorn::Data {
class ErrorValue;
}

namespace Sorn::Core {

// One result's text written in turns, for an answer that leaves as it is
// made (the values of paged lists are made only as they are written). Each
// Continue appends to the range the writing was started with.
class ResultTurns {
 public:
  virtual ~ResultTurns() = default;
  // Appends at least `bytes` more bytes, or the rest of the text; true once
  // the whole text is there.
  virtual bool Continue(std::size_t bytes) = 0;
};

class ApiResponseSerializer {
 public:
  virtual ~ApiResponseSerializer() = default;

  // The text SerializeResult writes for a response that is not streamed,
  // written in turns into out; null when the protocol writes results only
  // whole. The writing holds the result until it ends.
  virtual std::unique_ptr<ResultTurns> StartResult(const std::string* requestId,
                                                   const MethodResultPtr& result, ORange out) {
    (void)requestId;
    (void)result;
    (void)out;
    return nullptr;
  }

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
