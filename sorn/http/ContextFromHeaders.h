#pragma once

// Completes the execution context of one call from its HTTP headers:
// credentials ("authorization" Basic or Bearer, "morvex-api-session-id"),
// "sorn-ctx-*" entries, accept-language, user-agent and host; checks that
// "sorn-operation" and "sorn-service" name the operation of the body. Runs on
// the API thread on objects of one request. Nothing here logs: the headers
// carry credentials.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sorn/core/call/MethodIdentifier.h"
#include "sorn/core/common/ExecutionContext.h"
#include "sorn/http/ContentTypes.h"
#include "sorn/http/detail/Header.h"

namespace Sorn::Transport::Http {

// "sorn-ctx-" header name (lower case) -> application-context key.
const std::map<std::string, std::string, std::less<>>& ContextHeaderNames();

// False when "sorn-operation" or "sorn-service" contradicts method, or only
// one of the two came; the context may then be partly changed. A null range
// changes nothing. The extractors run last, each on the range reset.
bool HeadersToExecutionContext(const std::shared_ptr<HeaderRange>& headers,
                               const Core::MethodIdentifier& method,
                               Core::ExecutionContext& context,
                               const std::vector<RequestExtractor>& extractors);

}  // namespace Sorn::Transport::Http
