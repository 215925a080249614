/*
 * Reads the capture keys from the configuration into one settings struct, turning the sync name
 * into its enum value.
 */
#include "collector/capture/CaptureSettings.h"

#include <algorithm>

CaptureSettings ReadCaptureSettings(const JsonConfig& config) {
  CaptureSettings settings;
  settings.maxFileNum = ReadConfig<kCaptureKeys, "/spanCapture/maxFileNum">(config);
  settings.directory = ReadConfig<kCaptureKeys, "/spanCapture/directory">(config);
  settings.maxFileSize = ReadConfig<kCaptureKeys, "/spanCapture/maxFileSize">(config);
  const std::string sync =
      ReadChoice(config, DeclaredKey<kCaptureKeys, "/spanCapture/sync">(), kCaptureSyncNames);
  // The name's position becomes the enum value, so kCaptureSyncNames must keep the order of
  // CaptureSync: "write" is at index 2, which is kWrite.
  settings.sync.when =
      static_cast<CaptureSync>(std::find(kCaptureSyncNames.begin(), kCaptureSyncNames.end(), sync) -
                               kCaptureSyncNames.begin());
  settings.sync.interval = std::chrono::milliseconds(
      ReadConfig<kCaptureKeys, "/spanCapture/syncIntervalMilliseconds">(config));
  return settings;
}
