/*
 * Turns the `/forward/` keys into Settings, then judges them in separate steps. ReadSettings fills
 * the struct and keeps what was wrong with the headers file in headerFaults; CheckSettings passes
 * those to the configuration as errors, with the transport's own faults. CheckDoors looks for a
 * loop once the components' ports are known, and FilesRead lists the files the settings name.
 * These last three do nothing unless the settings are enabled.
 */
#include "forward/detail/ForwardSettings.h"

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "collector/runtime/JsonConfig.h"

namespace Forward {

namespace {

constexpr std::array<std::string_view, 2> kProtocols{"grpc", "http/protobuf"};
constexpr std::array<std::string_view, 2> kCompressions{"gzip", "none"};

}  // namespace

Settings ReadSettings(const JsonConfig& config) {
  Settings settings;
  TransportSettings& transport = settings.transport;
  transport.endpoint = ReadConfig<kKeys, "/forward/endpoint">(config);
  // Without an endpoint no further key is read and no headers file opened: the rest keeps its
  // defaults.
  if (transport.endpoint.empty()) return settings;
  // Whatever is not "grpc" becomes kHttpProtobuf, so a third entry in kProtocols would need a case
  // of its own here.
  transport.protocol =
      ReadChoice(config, DeclaredKey<kKeys, "/forward/protocol">(), kProtocols) == "grpc"
          ? Protocol::kGrpc
          : Protocol::kHttpProtobuf;
  transport.certificate = ReadConfig<kKeys, "/forward/certificate">(config);
  transport.clientCertificate = ReadConfig<kKeys, "/forward/clientCertificate">(config);
  transport.clientKey = ReadConfig<kKeys, "/forward/clientKey">(config);
  settings.headersFile = ReadConfig<kKeys, "/forward/headersFile">(config);
  transport.gzip =
      ReadChoice(config, DeclaredKey<kKeys, "/forward/compression">(), kCompressions) == "gzip";
  transport.insecure = ReadConfig<kKeys, "/forward/insecure">(config);
  transport.timeout = std::chrono::seconds(ReadConfig<kKeys, "/forward/timeoutSeconds">(config));
  settings.maxRetryInterval =
      std::chrono::seconds(ReadConfig<kKeys, "/forward/maxRetryIntervalSeconds">(config));
  settings.maxExportBatchSize = ReadConfig<kKeys, "/forward/maxExportBatchSize">(config);
  settings.workers = ReadConfig<kKeys, "/forward/workers">(config);
  settings.maxBacklogBytes = ReadConfig<kKeys, "/forward/maxBacklogBytes">(config);
  settings.diskReservePercent = ReadConfig<kKeys, "/forward/diskReservePercent">(config);
  if (!settings.headersFile.empty()) {
    std::vector<std::string> faults;
    transport.headers = ReadHeadersFile(settings.headersFile, faults);
    for (const std::string& fault : faults) {
      // Kept rather than reported, since CheckSettings does the reporting: a fault "x" is stored
      // as "Key `/forward/headersFile`: x."
      settings.headerFaults.push_back("Key `/forward/headersFile`: " + fault + ".");
    }
  }
  return settings;
}

void CheckSettings(const JsonConfig& config, const Settings& settings) {
  if (!settings.Enabled()) return;
  // The transport's words name files and lines, never a header's value.
  for (const std::string& fault : settings.headerFaults) config.Fault(kError, fault);
  for (const std::string& fault : TransportFaults(settings.transport)) {
    config.Fault(kError, "Forwarding: " + fault + ".");
  }
}

void CheckDoors(const JsonConfig& config, const Settings& settings, const ComponentPorts& doors) {
  if (!settings.Enabled()) return;
  // A copy, because the settings are const here and the ports are not part of what was read;
  // LoopFault gets them through ownDoors.
  TransportSettings transport = settings.transport;
  transport.ownDoors = doors;
  if (const std::string fault = LoopFault(transport); !fault.empty()) {
    config.Fault(kError, "Key `/forward/endpoint`: " + fault + ".");
  }
}

void FilesRead(const Settings& settings, ComponentFiles& files) {
  if (!settings.Enabled()) return;
  const std::pair<std::string_view, const std::string*> named[] = {
      {DeclaredKey<kKeys, "/forward/certificate">().key, &settings.transport.certificate},
      {DeclaredKey<kKeys, "/forward/clientCertificate">().key,
       &settings.transport.clientCertificate},
      {DeclaredKey<kKeys, "/forward/clientKey">().key, &settings.transport.clientKey},
      {DeclaredKey<kKeys, "/forward/headersFile">().key, &settings.headersFile},
  };
  for (const auto& [key, path] : named) {
    // An empty path means that the key names no file, so it adds no entry.
    if (!path->empty()) files.push_back({key, *path});
  }
}

}  // namespace Forward
