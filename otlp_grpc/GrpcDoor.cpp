#include "otlp_grpc/GrpcDoor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "otlp_grpc/detail/GrpcServer.h"
#include "sorn/http/ListenAddress.h"

namespace OtlpGrpc {

namespace {

// Binds a TCP socket to address and port as the library will (with
// SO_REUSEADDR) and lets it go: "" when it can, "absent: <why>" when the
// host has no such address, else why not.
std::string TryBind(const boost::asio::ip::address& address, std::uint16_t port) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (address.is_v6()) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    const auto bytes = address.to_v6().to_bytes();
    std::memcpy(&in6->sin6_addr, bytes.data(), bytes.size());
    length = sizeof *in6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    const auto bytes = address.to_v4().to_bytes();
    std::memcpy(&in4->sin_addr, bytes.data(), bytes.size());
    length = sizeof *in4;
  }
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return (errno == EAFNOSUPPORT ? "absent: " : "") + std::string(std::strerror(errno));
  }
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  std::string fault;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    fault = (errno == EADDRNOTAVAIL ? "absent: " : "") + std::string(std::strerror(errno));
  }
  ::close(fd);
  return fault;
}

}  // namespace

GrpcDoor::GrpcDoor(ListenSettings settings, std::shared_ptr<Otlp::BodyIntake> intake)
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
  const auto resolved = Sorn::Transport::PicoHttp::ResolveListenAddress(settings_.address);
  if (resolved.addresses.empty()) {
    state_->Set(Sorn::DoorState::Status::kDown, resolved.error);
    PYLO_LOG(logger_, kError) << "The OTLP/gRPC listener cannot listen on " << settings_.address
                              << " (" << resolved.error << "): OTLP/gRPC spans are not received.";
    return;
  }
  // The library binds every address or none and does not say why; a bind
  // tried here first leaves out an address the host does not have (a
  // loopback without ::1), as the UDP door does, and names the fault of one
  // it cannot bind.
  std::vector<std::string> endpoints;
  std::string absent;
  for (const auto& address : resolved.addresses) {
    const std::string text = address.to_string();
    const std::string endpoint =
        (address.is_v6() ? "[" + text + "]" : text) + ":" + std::to_string(settings_.port);
    const std::string fault = TryBind(address, settings_.port);
    if (fault.empty()) {
      endpoints.push_back(endpoint);
    } else if (fault.starts_with("absent: ")) {
      absent += (absent.empty() ? "" : "; ") + endpoint + " " + fault;
      PYLO_LOG(logger_, kInfo) << "The OTLP/gRPC listener leaves out " << endpoint << " ("
                               << fault.substr(8) << ").";
    } else {
      state_->Set(Sorn::DoorState::Status::kDown, endpoint + ": " + fault);
      PYLO_LOG(logger_, kError) << "The OTLP/gRPC listener cannot listen on " << endpoint << " ("
                                << fault << "): OTLP/gRPC spans are not received.";
      return;
    }
  }
  if (endpoints.empty()) {
    state_->Set(Sorn::DoorState::Status::kAbsent, absent);
    return;
  }
  server_ = std::make_unique<GrpcServer>(std::move(endpoints), intake_, counters_);
}

void GrpcDoor::Start() {
  if (!server_) return;
  std::string where;
  for (const std::string& endpoint : server_->Endpoints()) {
    where += (where.empty() ? "" : " and ") + endpoint;
  }
  if (!server_->Start()) {
    server_.reset();
    state_->Set(Sorn::DoorState::Status::kDown, "cannot listen on " + where);
    PYLO_LOG(logger_, kError) << "The OTLP/gRPC listener cannot listen on " << where
                              << ": OTLP/gRPC spans are not received.";
    return;
  }
  state_->Set(Sorn::DoorState::Status::kUp);
  PYLO_LOG(logger_, kInfo) << "OTLP/gRPC listener on " << where << " (" << kExportMethod << ").";
}

void GrpcDoor::Stop() {
  if (server_) server_->Stop();
}

}  // namespace OtlpGrpc
