#pragma once

// A listener's address and port, and the two keys every listener declares
// for them. Every door that listens on TCP reads its pair the same way
// (ReadListenSettings, door/HttpDoor.h) and documents it the same way:
// the key names, the port's line and the address's kind of value are
// written here once, and a door brings only its name, its defaults and
// what its address means.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "collector/runtime/ConfigKey.h"

struct ListenSettings {
  std::string address;
  std::uint16_t port = 0;  // 0: no listener
};

// A port a component listens on, for the start's check that no two
// components share one.
struct ComponentPort {
  std::string_view key;    // empty for a fixed port
  std::string_view named;  // how a fixed port is named: "the API's TCP port"
  bool tcp = true;
  std::uint16_t port = 0;
  std::vector<boost::asio::ip::address> addresses;
};
using ComponentPorts = std::vector<ComponentPort>;

// A listener's cap on its connections, for the process's descriptor budget.
struct ConnectionCap {
  std::string name;  // "API (TCP)"
  std::size_t cap = 0;
};
using ConnectionCaps = std::vector<ConnectionCap>;

// The address key of the pair whose port key is `portKey`
// ("otlp/port" -> "otlp/address"); empty when `portKey` is no pair's.
inline std::string AddressKeyOf(std::string_view portKey) {
  constexpr std::string_view kPort = "/port";
  if (!portKey.ends_with(kPort)) return {};
  return std::string(portKey.substr(0, portKey.size() - kPort.size())) + "/address";
}

// Texts joined at compile time, for declarations that must be constant.
template <ConfigKeyName... kParts>
struct JoinedText {
  static constexpr auto kChars = [] {
    std::array<char, (sizeof(kParts.text) + ... + 1) - sizeof...(kParts)> out{};
    std::size_t at = 0;
    for (const std::string_view part : {kParts.View()...}) {
      for (const char c : part) out[at++] = c;
    }
    return out;
  }();
  static constexpr std::string_view kView{kChars.data(), kChars.size() - 1};
};

// The keys "<kPrefix>/address" and "<kPrefix>/port" of the listener named
// kWhat ("OTLP/HTTP listener"), with their defaults (kPort as JSON text) and
// the address's line of the reference.
template <ConfigKeyName kPrefix, ConfigKeyName kWhat, ConfigKeyName kAddress, ConfigKeyName kPort,
          ConfigKeyName kAddressMeaning>
struct ListenKeys {
  static constexpr ConfigKey kAddressKey{.key = JoinedText<kPrefix, "/address">::kView,
                                         .type = KeyType::kString,
                                         .defaultJson = JoinedText<"\"", kAddress, "\"">::kView,
                                         .values = "an address or a host name",
                                         .meaning = kAddressMeaning.View()};
  static constexpr ConfigKey kPortKey{
      .key = JoinedText<kPrefix, "/port">::kView,
      .type = KeyType::kUint64,
      .defaultJson = kPort.View(),
      .min = 0,
      .max = 65535,
      .meaning = JoinedText<"port of the ", kWhat, "; 0: none; above 65535: fatal">::kView};
};
