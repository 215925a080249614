#include "forward/Transport.h"

#include <curl/curl.h>

namespace Forward {

struct Transport::State {
  TransportSettings settings;
  std::atomic<bool> cancelled{false};
};

std::vector<std::string> TransportFaults(const TransportSettings& settings) {
  std::vector<std::string> faults;
  if (settings.endpoint.empty()) {
    faults.emplace_back("the endpoint is empty");
  }
  return faults;
}

std::vector<std::pair<std::string, std::string>> ReadHeadersFile(const std::string& path,
                                                                std::vector<std::string>& faults) {
  faults.push_back("cannot read `" + path + "`: not built yet");
  return {};
}

Transport::Transport(const TransportSettings& settings) : state_(std::make_unique<State>()) {
  state_->settings = settings;
  (void)curl_version_info(CURLVERSION_NOW);
}

Transport::~Transport() = default;

SendResult Transport::Send(std::string_view) {
  SendResult result;
  result.reason = "not built yet";
  return result;
}

void Transport::Cancel() { state_->cancelled = true; }

}  // namespace Forward
