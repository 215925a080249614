#include "otlp_grpc/GrpcDoor.h"

#include <utility>

#include "otlp_grpc/detail/GrpcServer.h"

namespace OtlpGrpc {

GrpcDoor::GrpcDoor(ListenSettings settings, std::shared_ptr<BodyIntake> intake)
    : settings_(std::move(settings)),
      intake_(std::move(intake)),
      state_(std::make_shared<Sorn::DoorState>("otlp grpc")),
      counters_(settings_.port != 0 ? std::make_shared<Counters>() : nullptr) {}

GrpcDoor::~GrpcDoor() = default;

void GrpcDoor::Open() {
  if (settings_.port == 0) {
    state_->Set(Sorn::DoorState::Status::kDisabled);
    return;
  }
  server_ = std::make_unique<GrpcServer>(settings_.address, settings_.port, intake_, counters_,
                                         GrpcServer::Bounds{}, state_);
  if (!server_->Listen()) server_.reset();
}

void GrpcDoor::Start() {
  if (server_) server_->Start();
}

void GrpcDoor::Stop() {
  if (server_) server_->Stop();
}

PlacedSources GrpcDoor::GetSources() const {
  if (!counters_) return {};
  return {{ScrapePlace::kIntake,
           Metrics::MakeByResultSource<Counters, kMetricRows, kMetricReader>(counters_)}};
}

}  // namespace OtlpGrpc
