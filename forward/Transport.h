#pragma once

// The forwarder's way out: one OTLP export request at a time to the backend,
// over libcurl (OTLP/HTTP protobuf as a POST; OTLP/gRPC as the unary Export
// call over HTTP/2, nghttp2 under libcurl), with TLS, the operator's headers
// and gzip, and the backend's answer sorted as the OTLP exporters sort it:
// sent, partly rejected, worth retrying (with the delay the backend asked
// for) or rejected for good; and, beyond them, the credentials refused
// (held, not dropped) and a request refused whole (worth sending in parts).
//
// Header values are secrets (an authorization token): no fault, reason or
// log line holds one.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collector/runtime/ListenSettings.h"

namespace Forward {

enum class Protocol { kGrpc, kHttpProtobuf };

struct TransportSettings {
  // As the OTel SDKs write it: https://host:4317, http://host:4318/v1/traces.
  std::string endpoint;
  Protocol protocol = Protocol::kGrpc;
  std::string certificate;        // CA file (PEM); empty: the system's
  std::string clientCertificate;  // mTLS (PEM; may hold the key too)
  std::string clientKey;
  // From the headers file (ReadHeadersFile); never logged.
  std::vector<std::pair<std::string, std::string>> headers;
  bool gzip = true;
  bool insecure = false;                     // plaintext allowed (http:// needs it)
  std::chrono::milliseconds timeout{10000};  // the whole exchange
  // The service's own listening ports (every component's, as the start
  // checks them): an endpoint that reaches one of its TCP doors would send
  // every span back to be captured and sent again, for ever.
  ComponentPorts ownDoors;
};

struct SendResult {
  enum class Kind {
    kSent,
    kPartial,
    kRetryable,
    kRejected,
    // 401, 403, UNAUTHENTICATED, PERMISSION_DENIED: the backend refuses
    // this service's credentials, not the spans. Tried again (a rotated
    // token is read from the headers file), never dropped.
    kUnauthorized,
    // 400, 413, INVALID_ARGUMENT, RESOURCE_EXHAUSTED without RetryInfo:
    // the request refused as a whole for what it holds or its size; a part
    // of it may pass.
    kRefusedWhole,
  };
  Kind kind = Kind::kRetryable;
  std::uint64_t rejectedSpans = 0;                      // partial success
  std::optional<std::chrono::milliseconds> retryAfter;  // Retry-After / RetryInfo
  std::string reason;  // for the log and /health, never holding a header value
};

// Faults in the settings, as `--check-config` and the start report them
// (empty: none): endpoint syntax and scheme against `insecure`, readable
// regular files, the headers' names and values, and the loop (LoopFault).
std::vector<std::string> TransportFaults(const TransportSettings& settings);

// The endpoint's fault when the configuration alone shows that it is one of
// `ownDoors` (empty: none, or not known before connecting): a literal
// address, or localhost, with a door's port on that address or on every
// address of its family. A name is found out once connected (Send).
std::string LoopFault(const TransportSettings& settings);

// Reads a headers file of `name: value` lines (# comments, blank lines);
// faults name the line number, never a name or a value. A file that group
// or others may read or write (mode & 077) is a fault, as ssh refuses such
// a private key.
std::vector<std::pair<std::string, std::string>> ReadHeadersFile(const std::string& path,
                                                                 std::vector<std::string>& faults);

// What a request goes out as: its bytes, gzip'd when the settings say so
// (igzip level 1), in gRPC's length-prefixed message for gRPC. Any thread,
// several at once (each compresses with its own state): the forwarder's
// workers make bodies ahead of their turn. False when the request could
// not be compressed (out of memory); `body` is then empty.
bool MakeBody(const TransportSettings& settings, std::string_view request, std::string& body);

// One connection (kept and reused between requests) to one backend. Made
// from settings with faults (TransportFaults), it answers every Send as
// kRetryable with the first fault as the reason.
class Transport {
 public:
  // headersFile: where settings.headers came from (empty: nowhere). It is
  // looked at before each try (its inode, size and modification time): a
  // changed file is read again, and its headers sent from then on; one
  // with faults is logged once (by line) and the headers held before stay.
  explicit Transport(const TransportSettings& settings, std::string headersFile = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // One request (the serialized ExportTraceServiceRequest), bounded by the
  // timeout. One thread at a time. `body`: what MakeBody made of `request`
  // with these settings, sent as it is (null: made here). A connection that
  // reaches one of the settings' own doors is refused before anything is
  // sent on it (kRetryable, the reason naming the door): the endpoint's
  // name may resolve elsewhere later.
  SendResult Send(std::string_view request, const std::string* body = nullptr);
  // A connection and TLS handshake with the backend, nothing sent, bounded
  // by the timeout: kSent when it is reachable, else kRetryable with the
  // reason a request would have met. A backend that refuses a client
  // certificate after the handshake (TLS 1.3) is not seen by it.
  SendResult Probe();
  // Any thread (the stop): a Send in progress returns at once as kRetryable,
  // and so does every later one.
  void Cancel();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace Forward
