// Where the SAML library reports conditions that are not failures (for
// example a trusted certificate that could not be parsed and was skipped).
// The library links no logging framework; the application installs a sink.
#pragma once

#include <functional>
#include <string_view>

namespace Saml {

using WarningSink = std::function<void(std::string_view message)>;

// Any thread. An empty sink restores the default, which writes to stderr.
void SetWarningSink(WarningSink sink);

// Any thread. The sink runs on the calling thread.
void Warn(std::string_view message);

}  // namespace Saml
