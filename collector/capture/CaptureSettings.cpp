#include "collector/capture/CaptureSettings.h"

CaptureSettings ReadCaptureSettings(const JsonConfig& config) {
  CaptureSettings settings;
  settings.maxFileNum = ReadConfig<kCaptureKeys, "/spanCapture/maxFileNum">(config);
  settings.directory = ReadConfig<kCaptureKeys, "/spanCapture/directory">(config);
  settings.maxFileSize = ReadConfig<kCaptureKeys, "/spanCapture/maxFileSize">(config);
  return settings;
}
