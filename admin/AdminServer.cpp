/*
 * Serves health and metrics from one HTTP door and watches whether the capture directory can be
 * written. Start queues the first probe on the door's loop, and each probe schedules the next; a
 * health request goes through the same probe, so both share its last result and its age limit.
 * That state has no lock: it belongs to the admin thread once Start has run. Health is answered as
 * one finished JSON text, while metrics are produced piece by piece by a writer made for each
 * request.
 */
#include "admin/AdminServer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "admin/Metrics.h"
#include "api/adapters/LoggerEx.h"
#include "collector/runtime/Version.h"
#include "sorn/metrics/Exposition.h"

namespace Admin {

namespace {

using Sorn::Transport::PicoHttp::Resource;

// Takes over fd and closes it whether or not the write succeeds; an empty result means success.
// Writing a byte goes further than creating the file, which can still succeed on a full disk.
std::string WriteProbe(int fd) {
  const char byte = 0;
  std::string error;
  // The text is taken before close, which may change errno.
  if (::write(fd, &byte, 1) != 1) error = std::strerror(errno);
  ::close(fd);
  return error;
}

}  // namespace

std::string ProbeDirectory(const std::string& directory) {
  // An unnamed file vanishes with its descriptor: nothing is left behind.
  int fd = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) return WriteProbe(fd);
  // Only these two errors lead to the named file. Any other, such as a missing directory or a
  // denied permission, is already the answer.
  if (errno != EOPNOTSUPP && errno != EISDIR) return std::strerror(errno);
  // A file system without unnamed files: a named one, removed at once.
  const std::string path = directory + "/.pylo-health-" + std::to_string(::getpid());
  // O_EXCL and O_NOFOLLOW make this fail rather than write to a file, or through a link, that
  // already has the name.
  fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::strerror(errno);
  // Held until after the unlink, so the name is removed even when the write failed.
  std::string error = WriteProbe(fd);
  ::unlink(path.c_str());
  return error;
}

AdminServer::AdminServer(std::string address, std::uint16_t port, Sources sources,
                         std::chrono::steady_clock::duration stallAfter)
    : sources_(std::make_shared<const Sources>(std::move(sources))), stallAfter_(stallAfter) {
  Sorn::Transport::PicoHttp::ServerConfig config;
  config.readTimeout = kAnswerDeadline;
  config.writeTimeout = kAnswerDeadline;
  config.httpBodySizeLimitInBytes = 0;
  config.maxConnections = kMaxConnections;
  config.bounds.headTimeout = kHeadDeadline;
  config.bounds.bodyGrace = kHeadDeadline;
  config.bounds.queuedAnswerLimit = 8 << 20;
  // The handlers call back into this object, so door_ must never outlive the members that Route
  // reads.
  auto route = [this](std::string_view path, bool head) { return Route(path, head); };
  door_ = std::make_unique<HttpDoor>(
      ThreadName("pylo-admin"), ListenSettings{std::move(address), port},
      std::make_shared<LoggerEx>(logger_), config,
      Sorn::Transport::PicoHttp::MakeResourceHandlerFactory(route, kAnswerDeadline),
      std::make_shared<Sorn::DoorState>("admin"));
}

// The door goes first (a member declared last): its thread ends before
// anything its handlers read.
AdminServer::~AdminServer() = default;

bool AdminServer::Listen() {
  return door_->Listen(logger_, {.failing = "The admin listener",
                                 .listening = "Admin listener",
                                 .lost = "/health and /metrics are not served",
                                 .serves = "/health, /metrics"});
}

std::uint16_t AdminServer::GetPort() const { return door_->GetPort(); }

void AdminServer::Start() {
  // Queued before the door starts, so the first check waits for the loop to turn instead of
  // touching the directory on the caller's thread.
  door_->Loop().Post([this] { ProbeLoop(); });
  door_->Start();
}

void AdminServer::ProbeLoop() {
  ProbeCapture(kProbeMaxAge);
  // Scheduled only after the probe returns, so a slow directory delays the next check and checks
  // never pile up. If /health probed half a second before this turn, the check is skipped and the
  // next comes five seconds later.
  door_->Loop().PostDelayed(kProbeInterval, [this] { ProbeLoop(); });
}

void AdminServer::ProbeCapture(std::chrono::steady_clock::duration maxAge) {
  // Without a store nothing is probed, and captureWritable_ keeps its initial true, so the part
  // reads "ok".
  if (!sources_->captureStore) return;
  const auto now = std::chrono::steady_clock::now();
  // probed_ lets the first call through whatever the clock reads, since lastProbe_ starts at the
  // clock's zero and means nothing until then.
  if (probed_ && now - lastProbe_ < maxAge) return;
  probed_ = true;
  lastProbe_ = now;
  captureError_ = ProbeDirectory(sources_->captureStore->GetDirectory());
  const bool writable = captureError_.empty();
  // Every failed check counts, while the log below speaks only on a change. captureProbe must
  // therefore be set whenever captureStore is.
  if (!writable) sources_->captureProbe->failures.fetch_add(1, std::memory_order_relaxed);
  // captureWritable_ starts true, so a first success is silent and a first failure is logged; ten
  // failures in a row give one log line and ten counts.
  if (writable != captureWritable_) {
    if (writable) {
      PYLO_LOG(logger_, kInfo) << "The capture directory is writable again.";
    } else {
      PYLO_LOG(logger_, kError) << "A capture file cannot be created in the capture directory: "
                                << captureError_;
    }
  }
  captureWritable_ = writable;
}

Health AdminServer::CheckHealth() {
  ProbeCapture(kProbeMaxAge);
  const Sources& s = *sources_;
  nlohmann::json parts = nlohmann::json::object();
  nlohmann::json failing = nlohmann::json::array();
  auto part = [&](const char* name, bool ok, const std::string& why) {
    parts[name] = ok ? "ok" : why;
    if (!ok) failing.push_back(name);
  };
  // The summary parts first, as they always were; then every door by name.
  part("udp", s.udpBound, "no UDP socket");
  part("capture", captureWritable_, "capture files cannot be created: " + captureError_);
  if (s.apiEnabled) {
    part("api", s.api && s.api->listening.load(std::memory_order_relaxed), "not listening");
    const auto beat = s.stats ? s.stats->GetLastBeat() : std::nullopt;
    // No beat at all fails just as an old one does. At the default of 10 seconds, a beat 12
    // seconds ago is a stall and one 9 seconds ago is not.
    part("statistics", beat && std::chrono::steady_clock::now() - *beat < stallAfter_,
         "the statistics thread is stalled");
  } else {
    // Written past the part helper, so a disabled API is shown without making the whole answer
    // fail.
    parts["api"] = "disabled";
    parts["statistics"] = "disabled";
  }
  // Answering this, the admin listener is up, though perhaps on one of its
  // two addresses only: then it says which failed, as the other doors do.
  if (door_->State()->GetStatus() == Sorn::DoorState::Status::kDown) {
    part("admin", false, door_->State()->GetReason());
  } else {
    parts["admin"] = "ok";
  }
  // Every door's state is shown, but only a vital one that is starting or down makes the answer
  // fail; disabled and absent doors never do.
  for (const auto& door : s.doors) {
    using Status = Sorn::DoorState::Status;
    switch (door->GetStatus()) {
      case Status::kUp:
        parts[door->Name()] = "ok";
        break;
      case Status::kDisabled:
        parts[door->Name()] = "disabled";
        break;
      case Status::kStarting:
        // Not tried yet (the API opens its doors once it is assembled).
        parts[door->Name()] = "starting";
        if (door->Vital()) failing.push_back(door->Name());
        break;
      case Status::kAbsent:
        parts[door->Name()] = "absent: " + door->GetReason();
        break;
      case Status::kDown: {
        const std::string reason = door->GetReason();
        parts[door->Name()] = reason.empty() ? "down" : reason;
        if (door->Vital()) failing.push_back(door->Name());
        break;
      }
    }
  }
  Health health;
  health.ok = failing.empty();
  nlohmann::json document;
  document["status"] = health.ok ? "ok" : "failing";
  document["version"] = PYLO_VERSION;
  // Counted from the making of this server, in whole seconds rounded down, on a clock that changes
  // to the system time do not move.
  document["uptimeSeconds"] =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_)
          .count();
  document["parts"] = std::move(parts);
  document["failing"] = std::move(failing);
  health.document = document.dump() + "\n";
  return health;
}

Resource AdminServer::Route(std::string_view path, bool) {
  // Drops the query: "/health?x=1" becomes "/health". With no question mark, find gives npos and
  // the path stays whole.
  path = path.substr(0, path.find('?'));
  Resource resource;
  if (path == "/" || path == "/health") {
    Health health = CheckHealth();
    if (!health.ok) {
      resource.status = 503;
      resource.reason = "Service Unavailable";
    }
    resource.contentType = "application/json";
    resource.body = std::move(health.document);
    return resource;
  }
  if (path == "/metrics") {
    resource.contentType = Metrics::kExpositionContentType;
    // Shared with the closure because the writer keeps its place in the text from one call to the
    // next; Next returns false once nothing is left.
    auto writer = std::make_shared<MetricsWriter>(sources_);
    resource.produce = [writer](std::string& out) { return writer->Next(out); };
    return resource;
  }
  resource.status = 404;
  resource.reason = "Not Found";
  resource.body = "Not found. Try /health or /metrics.\n";
  return resource;
}

}  // namespace Admin
