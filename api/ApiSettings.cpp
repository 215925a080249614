#include "api/ApiSettings.h"

#include <grp.h>

#include <vector>

#include "collector/runtime/JsonConfig.h"
#include "collector/runtime/Logger.h"

namespace {

int32_t ReadReverseProxyPort(const JsonConfig& config) {
  constexpr int32_t kDefaultPort = 80;
  const std::string text = ReadConfig<kApiKeys, "/edgerelay/httpPort">(config);
  if (text.empty()) {
    PYLO_LOG(GetDefaultLogger(), kWarning)
        << "Config key /edgerelay/httpPort not set, using default port value: " << kDefaultPort;
    return kDefaultPort;
  }
  const auto port = ParseInt32(text);
  if (!port) {
    PYLO_LOG(GetDefaultLogger(), kWarning)
        << "Could not convert `" << text << "` to int, using default port value: " << kDefaultPort;
    return kDefaultPort;
  }
  if (*port >= 1024) {
    // The signing certificates of API tokens come over plain HTTP from this
    // port; one that needs no privilege to bind can be taken by any local user.
    PYLO_LOG(GetDefaultLogger(), kWarning)
        << "Config key /edgerelay/httpPort is " << *port
        << ": any local user may bind a port of 1024 or above and serve the certificates that "
           "API tokens are checked against";
  }
  return *port;
}

// Whether a group of the name, or else of the number, exists.
bool GroupExists(const std::string& group) {
  std::vector<char> buffer(16384);
  struct group entry {};
  struct group* found = nullptr;
  if (::getgrnam_r(group.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
    return true;
  }
  const auto number = ParseInt32(group);
  if (!number || *number < 0 || group.front() == '+' || group.front() == '-') return false;
  found = nullptr;
  return ::getgrgid_r(static_cast<gid_t>(*number), &entry, buffer.data(), buffer.size(), &found) ==
             0 &&
         found != nullptr;
}

}  // namespace

ApiSettings ReadApiSettings(const JsonConfig& config) {
  ApiSettings settings;
  settings.enabled = ReadConfig<kApiKeys, "/sornServices/enabled">(config);
  settings.maxOperationsPerService = ReadConfig<kApiKeys, "/stats/maxOperationsPerService">(config);
  if (!settings.enabled) return settings;
  settings.reverseProxyPort = ReadReverseProxyPort(config);
  settings.socketPath = ReadConfig<kApiKeys, "/localApi/socketPath">(config);
  settings.group = ReadConfig<kApiKeys, "/localApi/group">(config);
  if (!settings.socketPath.empty() && !settings.group.empty() && !GroupExists(settings.group)) {
    config.Fault(kError,
                 "Key `/localApi/group` names no group of this host: `" + settings.group + "`.");
  }
  return settings;
}
