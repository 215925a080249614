#include "otlp/OtlpDoor.h"

#include <utility>

namespace Otlp {

OtlpDoor::OtlpDoor(ListenSettings settings, std::shared_ptr<BodyIntake> bodies)
    : settings_(std::move(settings)),
      intake_(std::move(bodies)),
      state_(std::make_shared<Sorn::DoorState>("otlp")),
      counters_(settings_.port != 0 ? std::make_shared<Counters>() : nullptr) {}

void OtlpDoor::Open() {
  if (settings_.port == 0) {
    state_->Set(Sorn::DoorState::Status::kDisabled);
    return;
  }
  server_ = std::make_unique<OtlpServer>(settings_.address, settings_.port, intake_, counters_,
                                         OtlpServer::kBodyBudget, state_);
  server_->Listen();
}

void OtlpDoor::Start() {
  if (server_) server_->Start();
}

void OtlpDoor::Stop() {
  if (server_) server_->Stop();
}

PlacedSources OtlpDoor::GetSources() const {
  if (!counters_) return {};
  return {{ScrapePlace::kIntake,
           Metrics::MakeByResultSource<Counters, kMetricRows, kMetricReader>(counters_)}};
}

}  // namespace Otlp
