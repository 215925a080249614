#pragma once

// The OTLP/HTTP intake as a door (OtlpServer.h): none with port 0 ("otlp"
// is then disabled on /health); a port it cannot bind costs only this
// intake ("otlp" down, with the reason). Main thread only.

#include <memory>

#include "collector/runtime/Door.h"
#include "otlp/OtlpServer.h"

namespace Otlp {

class OtlpDoor final : public Door {
 public:
  // bodies: the road's body intake, which the other body doors share.
  OtlpDoor(ListenSettings settings, std::shared_ptr<BodyIntake> bodies);

  void Open() override;
  void Start() override;
  // After it no body is captured.
  void Stop() override;
  States GetStates() const override { return {state_}; }
  PlacedSources GetSources() const override;

  // Where the answers are counted; null without the listener.
  const std::shared_ptr<Counters>& GetCounters() const { return counters_; }

 private:
  ListenSettings settings_;
  std::shared_ptr<BodyIntake> intake_;
  std::shared_ptr<Sorn::DoorState> state_;
  // Made before the server, so that the admin listener, made first, reads them.
  std::shared_ptr<Counters> counters_;
  std::unique_ptr<OtlpServer> server_;
};

}  // namespace Otlp
