#pragma once

// The HTTP vocabulary of the remote API: the six content types, the request
// spec that the request headers choose (decoder, response encoding,
// streaming, keep-alive), the per-request protocol settings and the standard
// response headers.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "sorn/core/call/ApiRequestDeserializer.h"
#include "sorn/core/call/ApiResponseSerializer.h"
#include "sorn/core/call/AsyncApiProvider.h"
#include "sorn/core/common/ExecutionContext.h"
#include "sorn/core/common/Log.h"
#include "sorn/core/l10n/Localizer.h"
#include "sorn/core/provider/Enqueuer.h"
#include "sorn/http/ServerCounters.h"
#include "sorn/http/detail/Header.h"

namespace Sorn::Data {
class ErrorValue;
}

namespace Sorn::Transport::Http {

enum ContentType : uint32_t {
  kJson = 1,
  kCleanJson = 2,
  kFramed = 4,
  kCleanFramed = 8,
  kStreamJson = 16,
  kCleanStreamJson = 32,
};

// The MIME text of one flag; empty for anything else.
std::string_view ContentTypeName(uint32_t flag);
// OR of every flag whose MIME text occurs in text (case-sensitive).
uint32_t ContentTypeFlags(std::string_view text);
// Tagged writer for 1, 4, 16; clean writer for 2, 8, 32; null otherwise.
std::shared_ptr<Core::ApiResponseSerializer> MakeResponseSerializer(uint32_t flag);

// What one request's headers ask for.
class RequestSpecExtractor {
 public:
  // Reads content-type, accept and connection (lower-cases connection values in place).
  static std::shared_ptr<RequestSpecExtractor> Extract(HeaderRange& headers);

  std::shared_ptr<Core::ApiRequestDeserializer> deserializer;
  std::shared_ptr<Core::ApiResponseSerializer> serializer;
  bool streaming = false;
  bool framed = false;  // never set here; a framed spec is refused
  bool keepAlive = true;
  uint32_t responseContentType = kJson;
};

// Adds to the execution context of a request from its headers.
using RequestExtractor = std::function<void(HeaderRange&, Core::ExecutionContext&)>;

// The settings one request is handled with; copied per request.
struct ProtocolHandlerSpec {
  struct ParamsToHead {
    uint32_t contentType = kJson;
    bool keepAlive = true;
  };
  using ErrToHeaders = std::function<std::shared_ptr<HeaderRange>(
      const std::shared_ptr<const Data::ErrorValue>&, const ParamsToHead&)>;

  ProtocolHandlerSpec();

  Core::AsyncApiProviderPtr provider;
  Asio::Enqueuer enqueuer;
  L10n::LocalizerPtr localizer;
  std::vector<RequestExtractor> extractors;
  uint64_t bodySizeLimit = 2'500'000;
  std::shared_ptr<Log::Logger> logger;
  ErrToHeaders errToHeaders;
  // Calls are counted here by result when set.
  std::shared_ptr<PicoHttp::ServerCounters> counters;
  // When set, large bodies are read by the tasks it queues (ServerConfig).
  Asio::Enqueuer readApart;
};

// ":status" 200, ":reason" OK, Content-Type, Connection (Keep-Alive or
// close), and "sorn-error" with the error's name when one is given.
std::shared_ptr<HeaderRange> StandardErrToHeaders(
    const std::shared_ptr<const Data::ErrorValue>& error,
    const ProtocolHandlerSpec::ParamsToHead& params);

}  // namespace Sorn::Transport::Http
