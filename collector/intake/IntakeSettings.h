#pragma once

// The UDP intake's keys (its sockets, its receive pool, the pool's periodic
// line and the priority of the threads every datagram passes), declared
// once: what the start and `pylo --check-config` read and what
// docs/configuration.md shows.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "collector/runtime/ConfigKey.h"

// The compact protocol's UDP port, fixed.
inline constexpr std::uint16_t kAgentPort = 6831;

inline constexpr std::array kIntakeKeys{
    ConfigKey{.key = "/bufferPool/size",
              .type = KeyType::kUint16,
              .rule = KeyRule::kConverted,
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
              .rule = KeyRule::kConverted,
              .meaning = "period of the \"Buffers allocated: ...\" line; 1 to 9223372036854"},
    ConfigKey{.key = "/udp/binaryPort",
              .type = KeyType::kUint16,
              .defaultJson = "6832",
              .min = 0,
              .max = 65535,
              .meaning = "UDP port of Jaeger agent batches in Thrift's binary protocol (on "
                         "\"/udp/binaryAddress\"); 0: none; 6831 (the compact port) is refused"},
    ConfigKey{.key = "/udp/address",
              .type = KeyType::kString,
              .defaultJson = "\"localhost\"",
              .values = "localhost, any, an address or a host name",
              .meaning =
                  "where the compact protocol's UDP port 6831 listens: \"localhost\" (127.0.0.1 "
                  "and ::1), \"any\" (every address of both families, for containers and "
                  "other hosts), an address or a host name (each address it resolves to); "
                  "anything but a loopback address is warned of at the start, as anyone "
                  "who can reach it may send spans"},
    ConfigKey{.key = "/udp/binaryAddress",
              .type = KeyType::kString,
              .defaultJson = "\"localhost\"",
              .values = "localhost, any, an address or a host name",
              .meaning = "where the binary protocol's UDP port listens, as \"/udp/address\""},
    ConfigKey{.key = "/intake/nice",
              .type = KeyType::kInt32,
              .defaultJson = "-10",
              .min = -20,
              .max = 19,
              .meaning = "nice value of the threads every datagram passes (receiving, capturing, "
                         "decoding, counting), -20 to 19; see \"Receive pool\""},
};

inline constexpr ConfigPart kIntakePart{
    .title = "UDP intake",
    .folder = "collector/intake/",
    .about =
        "Jaeger agent datagrams, on 127.0.0.1 and ::1 unless an address key says otherwise: "
        "the compact protocol on port 6831, the binary protocol on a port of its own.",
    .keys = kIntakeKeys};

inline constexpr int kDefaultIntakeNice =
    static_cast<int>(DeclaredInteger(DeclaredKey<kIntakeKeys, "/intake/nice">().defaultJson));

// Every key above, in its order.
struct IntakeSettings {
  std::uint16_t bufferPoolSize = 0;
  std::chrono::microseconds logStatsInterval{0};
  // 0: no binary port.
  std::uint16_t binaryPort = 0;
  // -20 to 19; out of range is a fault.
  int nice = kDefaultIntakeNice;
  // Where each UDP port listens (UdpListenAddresses).
  std::string address{DeclaredText(DeclaredKey<kIntakeKeys, "/udp/address">().defaultJson)};
  std::string binaryAddress{
      DeclaredText(DeclaredKey<kIntakeKeys, "/udp/binaryAddress">().defaultJson)};
};
IntakeSettings ReadIntakeSettings(const JsonConfig& config);

// The addresses a UDP port's address key stands for, each once: "any" for
// 0.0.0.0 and ::, a literal address for itself, a name (the default
// "localhost" too) for every address it resolves to. Empty, with why, when
// a name resolves to nothing. Blocks for as long as a look-up takes.
std::vector<boost::asio::ip::address> UdpListenAddresses(const std::string& text,
                                                         std::string* why = nullptr);

// "/logStats/intervalInSeconds" in microseconds. 0 (a statistics line on every
// turn of the loop) and intervals whose microseconds overflow are faults.
std::chrono::microseconds ReadLogStatsInterval(const JsonConfig& config);

// "/udp/binaryPort": 6832 when absent, 0 for none. The compact protocol's
// port is a fault (a second socket on it would take some of its datagrams
// and read them with the wrong protocol).
std::uint16_t ReadBinaryPort(const JsonConfig& config);

// A UDP address key: "any", an address, or a name that resolves (a fault
// otherwise, as for every door's address).
std::string ReadUdpAddress(const JsonConfig& config, const ConfigKey& key);
