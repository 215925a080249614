#pragma once

// Request-signature checking as the holder-of-key filter sees it: a factory
// that makes one verifier per request for an algorithm name and a public key,
// and the verifier that is fed the signed bytes and then checks the
// signature once. Failures are appended to the caller's message list as
// "sorn.crypto.*" messages; nothing is thrown or logged.

#include <cstddef>
#include <memory>
#include <string>

#include "sorn/core/common/BaseMessage.h"

namespace Sorn::Security::Dsig {

class Verifier {
 public:
  virtual ~Verifier() = default;
  // Adds bytes to the signed message.
  virtual void Update(const char* bytes, std::size_t length) = 0;
  // True only for a valid signature (standard base64) over every byte given
  // so far. Called once; the verifier is not reused.
  virtual bool Verify(const std::string& signature, BaseMessageList& messages) = 0;
};

using VerifierPtr = std::shared_ptr<Verifier>;

// Shared freely; any thread.
class VerifierFactory {
 public:
  virtual ~VerifierFactory() = default;
  // Null, with one message appended, when the key or the algorithm is unusable.
  virtual VerifierPtr Create(const std::string& algorithm, const std::string& key,
                             BaseMessageList& messages) = 0;
};

using VerifierFactoryPtr = std::shared_ptr<VerifierFactory>;

}  // namespace Sorn::Security::Dsig
