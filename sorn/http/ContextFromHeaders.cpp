/*
 * Walks the headers of a call once, checks them against the method being called and files their
 * values into the application, security and extra parts of its execution context. The
 * authorization header is tried as Basic credentials first and as a bearer token second; both
 * helpers report failure through a message list instead of an exception. Checks and values that
 * depend on more than one header wait until the loop has ended, so the order in which the headers
 * arrive does not matter to them. The caller's extractors then see the context as already filled.
 */
#include "sorn/http/ContextFromHeaders.h"

#include <string_view>

#include "sorn/core/common/Base64.h"
#include "sorn/core/common/BaseMessage.h"

namespace Sorn::Transport::Http {

namespace {

constexpr std::string_view kCtxPrefix = "sorn-ctx-";
constexpr const char* kUserPassScheme = "com.morvex.sorn.std.security.user_pass";
constexpr const char* kOAuthScheme = "com.morvex.sorn.std.security.oauth";
constexpr const char* kSessionScheme = "com.morvex.sorn.std.security.session_id";

using SecurityContext = Core::ExecutionContext::SecurityContext;

void SetText(SecurityContext& context, const std::string& key, std::string value) {
  Core::SecurityContextValue text;
  text = std::move(value);
  context[key] = std::move(text);
}

// The problems are built as messages and dropped: an unusable header leaves
// the call unauthenticated, and a credential never reaches a log.
SecurityContext BasicCredentials(const Header& header, BaseMessageList& problems) {
  SecurityContext result;
  if (header.Name() != "authorization") {
    problems.push_back(MakeMessage("sorn.core.extractor"));
    return result;
  }
  constexpr std::string_view kPrefix = "Basic ";
  const std::string_view value = header.Value();
  // substr clamps to the length of the value, so a value shorter than the prefix simply compares
  // unequal. The comparison is case-sensitive: "basic " is refused.
  if (value.substr(0, kPrefix.size()) != kPrefix) {
    problems.push_back(
        MakeMessage("sorn.core.extractor.arg", "Authz header does not start withBasic "));
    return result;
  }
  std::string complaint;
  const std::vector<unsigned char> decoded = Base64Decode(value.substr(kPrefix.size()), complaint);
  const std::string text(decoded.begin(), decoded.end());
  // Split at the first colon, because a password may contain more of them: "ann:p:q" gives user
  // "ann" and password "p:q". Either side may be empty, but the colon must be there.
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) {
    problems.push_back(MakeMessage("sorn.core.extractor.arg", "Wrong format user:password"));
    return result;
  }
  SetText(result, "schemeId", kUserPassScheme);
  SetText(result, "userName", text.substr(0, colon));
  SetText(result, "password", text.substr(colon + 1));
  return result;
}

SecurityContext BearerToken(const Header& header, BaseMessageList& problems) {
  SecurityContext result;
  if (header.Name() != "authorization") {
    problems.push_back(MakeMessage("sorn.core.extractor"));
    return result;
  }
  constexpr std::string_view kPrefix = "Bearer ";
  const std::string_view value = header.Value();
  if (value.substr(0, kPrefix.size()) != kPrefix) {
    problems.push_back(
        MakeMessage("sorn.core.extractor.arg", "Authz header does not start withBearer "));
    return result;
  }
  const std::string_view token = value.substr(kPrefix.size());
  // "Bearer " with nothing after it counts as a failure, so that no OAuth context with an empty
  // token is made.
  if (token.empty()) {
    problems.push_back(MakeMessage("sorn.core.extractor.arg", "OAuth token is empty"));
    return result;
  }
  SetText(result, "schemeId", kOAuthScheme);
  SetText(result, "accessToken", std::string(token));
  return result;
}

}  // namespace

// Header names are matched in lower case, so the mixed-case spelling of these keys has to be
// restored from a table. The transparent comparator lets a string_view be looked up without
// building a string.
const std::map<std::string, std::string, std::less<>>& ContextHeaderNames() {
  static const std::map<std::string, std::string, std::less<>> names = {
      {"sorn-ctx-$donotroute", "$doNotRoute"},
      {"sorn-ctx-$showunreleasedapis", "$showUnreleasedAPIs"},
      {"sorn-ctx-$useragent", "$userAgent"},
      {"sorn-ctx-actid", "actId"},
      {"sorn-ctx-activationid", "ActivationId"},
      {"sorn-ctx-opid", "opId"},
      {"sorn-ctx-morvexsessionid", "morvexSessionId"},
  };
  return names;
}

bool HeadersToExecutionContext(const std::shared_ptr<HeaderRange>& headers,
                               const Core::MethodIdentifier& method,
                               Core::ExecutionContext& context,
                               const std::vector<RequestExtractor>& extractors) {
  if (!headers) return true;
  bool operationSeen = false;
  bool serviceSeen = false;
  std::string userAgent;
  // The conditional yields a temporary, and binding it to this reference keeps it alive to the end
  // of the function. For a method without an interface the name is empty, and only an empty
  // "sorn-service" value matches it.
  const std::string& interfaceName =
      method.GetInterfaceIdentifier() ? method.GetInterfaceIdentifier()->GetName() : std::string();
  auto& app = context.GetApplicationContext();

  for (headers->Reset(); !headers->AtEnd(); headers->Next()) {
    const Header& header = headers->Front();
    const std::string_view name = header.Name();
    const std::string_view value = header.Value();
    if (name == "sorn-operation") {
      if (value != method.GetName()) return false;
      operationSeen = true;
    } else if (name == "sorn-service") {
      if (value != interfaceName) return false;
      serviceSeen = true;
    } else if (name == "accept-language") {
      // Only stored: a value the locale reader cannot parse gives the default
      // locale later, it never fails the call.
      app["accept-language"] = std::string(value);
    } else if (name.substr(0, kCtxPrefix.size()) == kCtxPrefix) {
      const auto& names = ContextHeaderNames();
      const auto known = names.find(name);
      // A known name takes its key from the table, so "sorn-ctx-opid" is stored as "opId"; an
      // unlisted one keeps the rest of its name, so "sorn-ctx-foo" becomes "foo".
      const std::string key =
          known != names.end() ? known->second : std::string(name.substr(kCtxPrefix.size()));
      app[key] = std::string(value);
    } else if (name == "morvex-api-session-id") {
      auto& security = context.GetSecurityContext();
      SetText(security, "schemeId", kSessionScheme);
      SetText(security, "sessionId", std::string(value));
    } else if (name == "user-agent") {
      userAgent = std::string(value);
    } else if (name == "authorization") {
      BaseMessageList problems;
      SecurityContext credentials = BasicCredentials(header, problems);
      // Any problem with Basic leads to the Bearer attempt. A malformed Basic value fails there
      // too, on the prefix, and the result stays empty.
      if (!problems.empty()) credentials = BearerToken(header, problems);
      // Replaces the whole security context, including entries that an earlier session header put
      // there.
      context.GetSecurityContext() = std::move(credentials);
    } else if (name == "host") {
      context.GetExtraContext()["host"] = std::string(value);
    }
  }
  // Both headers or neither: a call without the pair passes, while "sorn-operation" alone is
  // refused even though its value matched.
  if (operationSeen != serviceSeen) return false;
  // Stored after the loop so that a non-empty user-agent header wins over "sorn-ctx-$useragent",
  // whichever came first.
  if (!userAgent.empty()) app["$userAgent"] = userAgent;
  for (const RequestExtractor& extractor : extractors) {
    // The loop above leaves the range at its end, and an extractor may leave it anywhere, so each
    // one needs its own reset.
    headers->Reset();
    extractor(*headers, context);
  }
  return true;
}

}  // namespace Sorn::Transport::Http
