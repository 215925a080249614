#pragma once

// Sorn::Core::ApiRequestDeserializer: reads the body of one request of a
// protocol and hands the decoded call to a request visitor, or answers a
// protocol error value. Implementations hold no state; any thread may call
// them.

#include <istream>
#include <memory>

#include <boost/asio/streambuf.hpp>

#include "sorn/core/call/ApiRequestVisitor.h"

namespace Sorn::Data {
class ErrorValue;
}

namespace Sorn::Core {

class ApiRequestDeserializer {
 public:
  virtual ~ApiRequestDeserializer() = default;

  // Both return true when the visitor has accepted the request, false with
  // a protocol error value in error otherwise.
  virtual bool Deserialize(std::istream& in, ApiRequestVisitor& visitor,
                           std::shared_ptr<const Data::ErrorValue>& error) = 0;
  // Reads the buffer's readable bytes without consuming them.
  virtual bool Deserialize(const boost::asio::streambuf& body, ApiRequestVisitor& visitor,
                           std::shared_ptr<const Data::ErrorValue>& error) = 0;
};

}  // namespace Sorn::Core
