#include "api/detail/ApiSettings.h"

#include <grp.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "collector/runtime/JsonConfig.h"
#include "collector/runtime/Logger.h"
#include "collector/runtime/Service.h"
#include "sorn/http/UnixServer.h"

namespace {

int32_t ReadReverseProxyPort(const JsonConfig& config) {
  constexpr int32_t kDefaultPort = 80;
  const ConfigKey& key = DeclaredKey<kApiKeys, "/edgerelay/httpPort">();
  // A number in its place is a fault already: no second word on it.
  const std::size_t faults = config.Faults().size();
  const std::string text = ReadKey<std::string>(config, key);
  if (config.Faults().size() != faults) return kDefaultPort;
  // The lines below are the start's own, word for word, as the key always
  // had them; the check prints them as its warnings.
  if (text.empty()) {
    config.Warn("Config key /edgerelay/httpPort not set, using default port value: " +
                    std::to_string(kDefaultPort),
                GetDefaultLogger());
    return kDefaultPort;
  }
  const auto port = ParseInt32(text);
  if (!port) {
    config.Warn("Key `/edgerelay/httpPort`: Could not convert `" + text +
                    "` to int, using default port value: " + std::to_string(kDefaultPort),
                GetDefaultLogger());
    return kDefaultPort;
  }
  if (*port < 1 || *port > 65535) {
    // Used as it is, as it always was: the fetches go to its low 16 bits.
    WarnOfChange(config, key, nlohmann::json(text).dump(),
                 std::to_string(static_cast<uint16_t>(*port)),
                 "a TCP port is 1 to 65535: the certificates are fetched from its low 16 bits");
  } else if (*port >= 1024) {
    // The signing certificates of API tokens come over plain HTTP from this
    // port; one that needs no privilege to bind can be taken by any local user.
    config.Warn("Config key /edgerelay/httpPort is " + std::to_string(*port) +
                    ": any local user may bind a port of 1024 or above and serve the "
                    "certificates that API tokens are checked against",
                GetDefaultLogger());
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

void CheckApiSettings(const JsonConfig& config, const ApiSettings& settings) {
  const std::string& socket = settings.socketPath;
  if (!settings.enabled || socket.empty()) return;
  if (socket.front() != '/') {
    config.Fault(kError,
                 "Key `/localApi/socketPath` must be an absolute path, not `" + socket + "`.");
    return;
  }
  // What the local door's listen would meet, found before anything opens:
  // the door's own reason, in its words, after the key.
  bool live = false;
  const std::string fault = Sorn::Transport::PicoHttp::UnixSocketPathFault(socket, live);
  if (!fault.empty()) {
    config.Fault(kError, "Key `/localApi/socketPath`: Local API socket " + socket +
                             " not offered: " + fault);
  } else if (live) {
    // Most likely this service, running while its next configuration is
    // checked: the verdict waits for the restart that stops it.
    config.Warn("Key `/localApi/socketPath`: another process answers on the socket at " + socket +
                " (this service, running?): while it does, the local API socket is not offered.");
  }
}
