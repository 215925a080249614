#pragma once

// The forwarder's keys, declared once: what the start and `pylo
// --check-config` read and what docs/configuration.md shows. Named after the
// OpenTelemetry SDKs' exporter variables (OTEL_EXPORTER_OTLP_*), so that an
// operator who has configured an SDK recognises every one.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "collector/road/Component.h"
#include "collector/runtime/ConfigKey.h"
#include "forward/Transport.h"

namespace Forward {

inline constexpr std::array kKeys{
    ConfigKey{.key = "/forward/endpoint",
              .type = KeyType::kString,
              .defaultJson = "\"\"",
              .defaultShown = "\"\" (no forwarding)",
              .values = "a URL: http(s)://host:port[/path]",
              .meaning = "the OTLP backend every captured span is passed on to, as the SDKs write "
                         "it (https://gateway:4317, http://gateway:4318/v1/traces); empty: off"},
    ConfigKey{.key = "/forward/protocol",
              .type = KeyType::kString,
              .defaultJson = "\"grpc\"",
              .values = "\"grpc\" or \"http/protobuf\"",
              .meaning = "OTLP/gRPC (the TraceService's Export) or OTLP/HTTP protobuf (a POST to "
                         "the endpoint's path, /v1/traces when it has none)"},
    ConfigKey{.key = "/forward/certificate",
              .type = KeyType::kString,
              .defaultJson = "\"\"",
              .defaultShown = "\"\" (the system's CAs)",
              .values = "a PEM file, or empty",
              .meaning = "CA certificates the backend's certificate is verified against"},
    ConfigKey{.key = "/forward/clientCertificate",
              .type = KeyType::kString,
              .defaultJson = "\"\"",
              .values = "a PEM file, or empty",
              .meaning = "client certificate for mutual TLS (with \"/forward/clientKey\")"},
    ConfigKey{.key = "/forward/clientKey",
              .type = KeyType::kString,
              .defaultJson = "\"\"",
              .values = "a PEM file, or empty",
              .meaning = "private key of the client certificate"},
    ConfigKey{.key = "/forward/headersFile",
              .type = KeyType::kString,
              .defaultJson = "\"\"",
              .values = "a regular file, or empty",
              .meaning = "headers sent with every request, one `name: value` a line (# starts a "
                         "comment), such as `authorization`; read at the start and again when it "
                         "changes, never logged nor shown"},
    ConfigKey{.key = "/forward/compression",
              .type = KeyType::kString,
              .defaultJson = "\"gzip\"",
              .values = "\"gzip\" or \"none\"",
              .meaning = "compression of the requests"},
    ConfigKey{.key = "/forward/insecure",
              .type = KeyType::kBoolean,
              .defaultJson = "false",
              .meaning = "plaintext allowed: an http:// endpoint is refused without it"},
    ConfigKey{.key = "/forward/timeoutSeconds",
              .type = KeyType::kUint64,
              .defaultJson = "10",
              .min = 1,
              .max = 600,
              .unit = " seconds",
              .meaning = "deadline of one request, connection and TLS included; a request past "
                         "it is tried again"},
    ConfigKey{.key = "/forward/maxRetryIntervalSeconds",
              .type = KeyType::kUint64,
              .defaultJson = "30",
              .min = 1,
              .max = 3600,
              .unit = " seconds",
              .meaning = "the longest wait between two tries of a request the backend did not "
                         "take (as the OTel exporters' max_interval): the delay doubles from 1 "
                         "second up to it, with jitter; a delay the backend asks for "
                         "(Retry-After, RetryInfo) is honoured up to it, never past it"},
    ConfigKey{.key = "/forward/maxExportBatchSize",
              .type = KeyType::kUint64,
              .defaultJson = "8192",
              .min = 1,
              .max = 1048576,
              .unit = " spans",
              .meaning = "the most spans one request holds (as the SDKs' "
                         "OTEL_BSP_MAX_EXPORT_BATCH_SIZE); a request also closes at 4 MiB and "
                         "once its first span has waited 200 ms. One request is in flight at a "
                         "time: a backend that answers in 10 ms takes at most 100 of them a "
                         "second"},
    ConfigKey{.key = "/forward/workers",
              .type = KeyType::kUint64,
              .defaultJson = "0",
              .defaultShown = "0 (half the processors, 1 to 4)",
              .max = 64,
              .unit = " threads",
              .meaning = "the threads that translate the records and compress the requests, at "
                         "the lowest priority (nice 19); the requests still go one at a time, in "
                         "order. 0: half the processors the service may run on, at least 1, at "
                         "most 4"},
    ConfigKey{.key = "/forward/maxBacklogBytes",
              .type = KeyType::kUint64,
              .defaultJson = "1073741824",
              .defaultShown = "1073741824 (1 GiB)",
              .max = (std::uint64_t{1} << 50),
              .meaning =
                  "capture files not forwarded yet are kept past \"/spanCapture/maxFileNum\" "
                  "while together they take at most this many bytes; past it the oldest "
                  "is deleted and its spans counted lost"},
    ConfigKey{.key = "/forward/diskReservePercent",
              .type = KeyType::kUint64,
              .defaultJson = "10",
              .max = 90,
              .unit = " percent",
              .meaning = "the share of the capture file system's size the backlog leaves free "
                         "(at most 4 GiB of it, and at least two \"/spanCapture/maxFileSize\"): "
                         "below it the oldest unsent file is deleted and its spans counted lost, "
                         "as past \"/forward/maxBacklogBytes\""},
};

inline constexpr ConfigPart kPart{
    .title = "Forwarding",
    .folder = "forward/",
    .about =
        "Every captured span passed on to an OTLP backend, read from the capture files "
        "(docs/forwarding.md).",
    .keys = kKeys};

struct Settings {
  TransportSettings transport;  // an empty endpoint: no forwarder
  std::string headersFile;
  std::uint64_t maxBacklogBytes = 0;
  std::uint64_t diskReservePercent = 10;
  std::chrono::seconds maxRetryInterval{30};
  std::uint64_t maxExportBatchSize = 8192;
  std::uint64_t workers = 0;  // 0: DefaultWorkers()
  // The headers file's faults (line numbers, never values), for CheckSettings.
  std::vector<std::string> headerFaults;

  bool Enabled() const { return !transport.endpoint.empty(); }
};

// Reads the keys in their order, and the headers file. Without an endpoint
// nothing else is looked at: forwarding that is off has no files to check.
Settings ReadSettings(const JsonConfig& config);

// What the start refuses beyond each key's own value (the endpoint against
// the TLS keys, files that cannot be read, headers lines that are no
// header), by the start and `pylo --check-config` alike. No line holds a
// header's value.
void CheckSettings(const JsonConfig& config, const Settings& settings);

// An endpoint that the configuration shows to be one of the service's own
// doors (Forward::LoopFault).
void CheckDoors(const JsonConfig& config, const Settings& settings, const ComponentPorts& doors);

// The headers file and the TLS files, when forwarding is on.
void FilesRead(const Settings& settings, ComponentFiles& files);

}  // namespace Forward
