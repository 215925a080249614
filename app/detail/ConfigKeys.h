#pragma once

// Every key of the configuration file, once: what the start and
// `pylo --check-config` read (through ReadSettings, Startup.h) and what the
// documentation's configuration table shows, row for row in this order
// (tests/app/ConfigKeys_test.cpp holds the two together). A key is read
// as ReadConfig<"/admin/port">(config): a name missing here does not
// compile, and the value's type is the one declared.

#include <array>
#include <cstddef>
#include <string_view>

#include "collector/runtime/ConfigKey.h"

inline constexpr std::array kConfigKeys{
    ConfigKey{.key = "/fileLog/level",
              .type = KeyType::kString,
              .defaultJson = "\"\"",
              .defaultShown = "\"\" (= info)",
              .meaning = "emergency, alert, critical, error, warning, notice, info or debug; "
                         "anything else means info"},
    ConfigKey{.key = "/syslogLog/enabled",
              .type = KeyType::kBoolean,
              .defaultJson = "false",
              .meaning = "log to syslog; the other fileLog keys are then ignored"},
    ConfigKey{.key = "/fileLog/directory",
              .type = KeyType::kString,
              .defaultJson = "\"\"",
              .meaning = "directory of the rotating log files; empty: lines go to standard error"},
    ConfigKey{.key = "/fileLog/maxFileNum",
              .type = KeyType::kInt32,
              .defaultShown = "required when the directory is set",
              .meaning = "log files kept, the active one included (at least 2)"},
    ConfigKey{.key = "/fileLog/maxFileSize",
              .type = KeyType::kInt32,
              .defaultShown = "required when the directory is set",
              .meaning = "bytes at which a log file rotates (at least 65535)"},
    ConfigKey{.key = "/bufferPool/size",
              .type = KeyType::kUint16,
              .meaning = "the receive pool's size, in datagrams of the largest size (65535 bytes): "
                         "size x 65,600 bytes, which hold as many smaller datagrams as fit (see "
                         "\"Receive pool\"); at least one more than the receiving sockets (5 with "
                         "IPv4, IPv6 and the binary port; 3 without the binary port)"},
    ConfigKey{.key = "/logStats/intervalInSeconds",
              .type = KeyType::kUint64,
              .min = 1,
              // Whole seconds whose microseconds fit the clock's signed 64 bits.
              .max = 9223372036854,
              .unit = " seconds",
              .meaning = "period of the \"Buffers allocated: ...\" line; 1 to 9223372036854"},
    ConfigKey{.key = "/spanCapture/maxFileNum",
              .type = KeyType::kInt32,
              .meaning = "capture files kept, the one being written included (at least 2)"},
    ConfigKey{.key = "/spanCapture/directory",
              .type = KeyType::kString,
              .meaning = "directory of the capture files"},
    ConfigKey{.key = "/spanCapture/maxFileSize",
              .type = KeyType::kUint64,
              .meaning = "bytes after which a capture file is finished"},
    ConfigKey{.key = "/sornServices/enabled",
              .type = KeyType::kBoolean,
              .defaultJson = "true",
              .meaning = "false: no statistics and no API; datagrams are only captured"},
    ConfigKey{.key = "/stats/maxOperationsPerService",
              .type = KeyType::kUint64,
              .defaultJson = "2048",
              .min = 1,
              .max = 1048576,
              .meaning =
                  "(service, operation) pairs one service has at most, 1 to 1048576; "
                  "its further spans count in its overflow pair (see \"Bounds under load\")"},
    ConfigKey{.key = "/udp/binaryPort",
              .type = KeyType::kUint16,
              .defaultJson = "6832",
              .meaning = "UDP port of Jaeger agent batches in Thrift's binary protocol, on "
                         "127.0.0.1 and ::1; 0: none; 6831 (the compact port) is refused"},
    ConfigKey{.key = "/intake/nice",
              .type = KeyType::kInt32,
              .defaultJson = "-10",
              .min = -20,
              .max = 19,
              .meaning = "nice value of the threads every datagram passes (receiving, capturing, "
                         "decoding, counting), -20 to 19; see \"Receive pool\""},
    ConfigKey{.key = "/localApi/socketPath",
              .type = KeyType::kString,
              .defaultJson = "\"/run/morvex-pylo/api.sock\"",
              .meaning = "the local API socket; empty: none (see \"Local socket and pylo-cli\")"},
    ConfigKey{.key = "/localApi/group",
              .type = KeyType::kString,
              .defaultJson = "\"\"",
              .meaning = "a group (name or number) whose members may use the local socket too: "
                         "mode 0660 instead of 0600; a group that does not exist: fatal"},
    ConfigKey{.key = "/admin/address",
              .type = KeyType::kString,
              .defaultJson = "\"127.0.0.1\"",
              .meaning = "address of the admin listener: an IPv4 or IPv6 address (\"::\" or "
                         "\"0.0.0.0\" for all of a family) or a host name, which stands for the "
                         "first address of each family it resolves to (\"localhost\": 127.0.0.1 "
                         "and ::1); a name that does not resolve: fatal"},
    ConfigKey{.key = "/admin/port",
              .type = KeyType::kUint64,
              .defaultJson = "14271",
              .min = 0,
              .max = 65535,
              .meaning = "port of the admin listener; 0: none; above 65535: fatal"},
    ConfigKey{.key = "/admin/perOperationMetrics",
              .type = KeyType::kBoolean,
              .defaultJson = "true",
              .meaning = "false: /metrics leaves out the per (service, operation) families"},
    ConfigKey{.key = "/admin/maxOperationSeries",
              .type = KeyType::kUint64,
              .defaultJson = "1000",
              .min = 2,
              .max = 1048576,
              .meaning = "series each per (service, operation) family has at most in a scrape, "
                         "2 to 1048576: the first half of the pairs on their own, the rest "
                         "summed per service (see \"Admin port: health and metrics\")"},
    ConfigKey{.key = "/otlp/address",
              .type = KeyType::kString,
              .defaultJson = "\"127.0.0.1\"",
              .meaning = "address of the OTLP/HTTP listener, as \"/admin/address\"; a name that "
                         "does not resolve: fatal"},
    ConfigKey{.key = "/otlp/port",
              .type = KeyType::kUint64,
              .defaultJson = "4318",
              .min = 0,
              .max = 65535,
              .meaning = "port of the OTLP/HTTP listener; 0: none; above 65535: fatal"},
    ConfigKey{.key = "/edgerelay/httpPort",
              .type = KeyType::kString,
              .defaultJson = "\"\"",
              .defaultShown = "\"\" (= 80)",
              .meaning =
                  "port of the local reverse proxy, as text (\"80\"); empty or not a decimal "
                  "32-bit number: 80 with a warning; 1024 or above: used, with a warning "
                  "that any local user may serve the certificates there; a JSON number is "
                  "an error"},
};

// A key's name as a template argument.
template <std::size_t N>
struct ConfigKeyName {
  char text[N]{};
  consteval ConfigKeyName(const char (&name)[N]) {  // NOLINT: implicit by design
    for (std::size_t i = 0; i < N; ++i) text[i] = name[i];
  }
  constexpr std::string_view View() const { return {text, N - 1}; }
};

template <ConfigKeyName name>
consteval std::size_t ConfigKeyIndex() {
  for (std::size_t i = 0; i < kConfigKeys.size(); ++i) {
    if (kConfigKeys[i].key == name.View()) return i;
  }
  throw "not a key of kConfigKeys";
}

template <ConfigKeyName name>
constexpr const ConfigKey& DeclaredKey() {
  return kConfigKeys[ConfigKeyIndex<name>()];
}

// The key's value as its declaration says (ReadKey, ConfigKey.h).
template <ConfigKeyName name>
auto ReadConfig(const JsonConfig& config) {
  constexpr std::size_t index = ConfigKeyIndex<name>();
  using T = typename KeyValue<kConfigKeys[index].type>::Type;
  return ReadKey<T>(config, kConfigKeys[index]);
}
