/*
 * Reads the intake's keys into IntakeSettings and turns an address key's text into addresses. The
 * settings keep the text, not the addresses, so the look-up made while reading serves only as a
 * check. A reader that reports a fault still has a value to return.
 */
#include "collector/intake/IntakeSettings.h"

#include <algorithm>
#include <limits>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "collector/runtime/JsonConfig.h"

IntakeSettings ReadIntakeSettings(const JsonConfig& config) {
  IntakeSettings settings;
  settings.bufferPoolSize = ReadConfig<kIntakeKeys, "/bufferPool/size">(config);
  settings.logStatsInterval = ReadLogStatsInterval(config);
  settings.binaryPort = ReadBinaryPort(config);
  settings.nice = static_cast<int>(ReadConfig<kIntakeKeys, "/intake/nice">(config));
  settings.address = ReadUdpAddress(config, DeclaredKey<kIntakeKeys, "/udp/address">());
  settings.binaryAddress = ReadUdpAddress(config, DeclaredKey<kIntakeKeys, "/udp/binaryAddress">());
  return settings;
}

std::vector<boost::asio::ip::address> UdpListenAddresses(const std::string& text,
                                                         std::string* why) {
  using boost::asio::ip::address;
  using boost::asio::ip::make_address;
  if (text == "any") return {make_address("0.0.0.0"), make_address("::")};
  boost::system::error_code ec;
  // Tried before the resolver, so a literal such as ::1 costs no look-up.
  const address literal = make_address(text, ec);
  if (!ec) return {literal};
  // Never run: the resolver needs a context, but this resolve() overload blocks until it has its
  // answer.
  boost::asio::io_context io;
  boost::asio::ip::udp::resolver resolver(io);
  const auto results = resolver.resolve(text, "", boost::asio::ip::udp::resolver::passive, ec);
  std::vector<address> addresses;
  if (ec) {
    if (why) *why = ec.message();
    return addresses;
  }
  for (const auto& entry : results) {
    // glibc may give one address twice when the hosts file names it twice.
    if (std::find(addresses.begin(), addresses.end(), entry.endpoint().address()) ==
        addresses.end()) {
      // Keeps the resolver's order, each address at its first appearance.
      addresses.push_back(entry.endpoint().address());
    }
  }
  return addresses;
}

std::string ReadUdpAddress(const JsonConfig& config, const ConfigKey& key) {
  const std::string text = ReadKey<std::string>(config, key);
  // The default "localhost" that names nothing is the host's fault, which
  // the door names on /health and in its lines.
  if (!config.Has(std::string(key.key))) return text;
  std::string why;
  // Only a key that is set gets here, so a default is returned without a look-up. The text is
  // returned after a fault too.
  if (UdpListenAddresses(text, &why).empty()) {
    config.Fault(kError, "Key `" + std::string(key.key) +
                             "` must be \"any\", an IPv4 or IPv6 address or a host name that "
                             "resolves, not `" +
                             text + "` (" + why + ").");
  }
  return text;
}

std::chrono::microseconds ReadLogStatsInterval(const JsonConfig& config) {
  // Ties the key's literal maximum to the clock: 9223372036854775807 / 1000000 is 9223372036854,
  // rounded down. That many seconds still fit as microseconds; one more would overflow.
  static_assert(DeclaredKey<kIntakeKeys, "/logStats/intervalInSeconds">().max ==
                static_cast<uint64_t>(std::numeric_limits<std::chrono::microseconds::rep>::max()) /
                    1000000);
  const uint64_t seconds = ReadConfig<kIntakeKeys, "/logStats/intervalInSeconds">(config);
  // At least one second whatever was read, since LogStats posts itself again after this interval
  // and zero would leave no pause between lines.
  return std::chrono::seconds(static_cast<int64_t>(std::max<uint64_t>(seconds, 1)));
}

std::uint16_t ReadBinaryPort(const JsonConfig& config) {
  const std::uint16_t port = ReadConfig<kIntakeKeys, "/udp/binaryPort">(config);
  // 6831 is reported and becomes 0, which means no binary port; 6832 passes unchanged.
  if (port != 0 && port == kAgentPort) {
    config.Fault(kError, "Key `/udp/binaryPort` must not be " + std::to_string(kAgentPort) +
                             ", the port of the compact protocol.");
    return 0;
  }
  return port;
}
