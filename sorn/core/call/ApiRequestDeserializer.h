#pragma once

// Sorn::Core::ApiRequestDeserializer: reads the body of one request of a
// protocol and hands the decoded call to a request visitor, or answers a
// protocol error value. Implementations hold no state; any thread may call
// them.

#include <cstddef>
#include <istream>
#include <memory>

#include <boost/asio/streambuf.hpp>

#include "sorn/core/call/ApiRequestVisitor.h"

namespace Sorn::Data {
class ErrorValue;
}

namespace Sorn::Core {

// A body read apart from its dispatch: reading on one thread, the visitor's
// call on another, later. Dispatch runs once.
class ReadRequest {
 public:
  virtual ~ReadRequest() = default;
  // As Deserialize answers.
  virtual bool Dispatch(ApiRequestVisitor& visitor,
                        std::shared_ptr<const Data::ErrorValue>& error) = 0;
  // About the memory its reading took (what it holds until it goes).
  virtual std::size_t Bytes() const { return 0; }
};

class ApiRequestDeserializer {
 public:
  virtual ~ApiRequestDeserializer() = default;

  // Reads the buffer's readable bytes now (they need not outlive the call)
  // for a later Dispatch; null when this protocol reads only together with
  // its dispatch (Deserialize).
  virtual std::shared_ptr<ReadRequest> Read(const boost::asio::streambuf&) { return nullptr; }

  // Both return true when the visitor has accepted the request, false with
  // a protocol error value in error otherwise.
  virtual bool Deserialize(std::istream& in, ApiRequestVisitor& visitor,
                           std::shared_ptr<const Data::ErrorValue>& error) = 0;
  // Reads the buffer's readable bytes without consuming them.
  virtual bool Deserialize(const boost::asio::streambuf& body, ApiRequestVisitor& visitor,
                           std::shared_ptr<const Data::ErrorValue>& error) = 0;
};

}  // namespace Sorn::Core
