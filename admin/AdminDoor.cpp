/*
 * Opening gathers the sources at that moment, adds the shared probe counters to them, and starts
 * the server's thread only once its port is bound.
 */
#include "admin/AdminDoor.h"

#include <utility>

#include "door/HttpDoor.h"

namespace Admin {

AdminDoor::AdminDoor(Settings settings, std::function<Sources()> sources)
    : settings_(std::move(settings)), sources_(std::move(sources)) {}

void AdminDoor::Open() {
  if (settings_.listen.port == 0) return;
  Sources sources = sources_();
  // The same object that GetSources reads, so what the server counts shows in that source.
  sources.captureProbe = probe_;
  server_ = std::make_unique<AdminServer>(settings_.listen.address, settings_.listen.port,
                                          std::move(sources));
  if (server_->Listen()) server_->Start();
}

PlacedSources AdminDoor::GetSources() const {
  return {{ScrapePlace::kProbe, MakeCaptureProbeMetrics(probe_)}};
}

DeclaredFamilies AdminDoor::Declared() {
  // Null counters will do here: only the family list is asked for, and nothing is appended.
  return {{ScrapePlace::kProbe, MakeCaptureProbeMetrics(nullptr)->Families()}};
}

void AdminDoor::AddPorts(const Settings& settings, ComponentPorts& ports) {
  AddListenPort(ports, Listen::kPortKey, settings.listen);
}

void AdminDoor::AddCaps(const Settings& settings, ConnectionCaps& caps) {
  if (settings.listen.port != 0) caps.push_back({"admin", AdminServer::kMaxConnections});
}

}  // namespace Admin
