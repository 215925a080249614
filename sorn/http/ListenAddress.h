#pragma once

// What a listener's address setting names: a literal IPv4 or IPv6 address,
// or a host name such as "localhost", which stands for what it resolves to.
// The configuration's reader and the listener resolve with this one
// function, so that a setting the reader accepts is one the listener can use.

#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace Sorn::Transport::PicoHttp {

struct ListenAddresses {
  // At most one address of each family, IPv4 first: the listener has one
  // acceptor per family.
  std::vector<boost::asio::ip::address> addresses;
  // Why there is none, when addresses is empty.
  std::string error;
};

// A literal address is taken as it is, without a lookup; anything else is
// looked up (getaddrinfo: the hosts file, then DNS), and the first address
// of each family is kept. An address of a family the host cannot open a
// socket of (IPv6 switched off) is left out, and when nothing is left the
// error names the family. Blocks for as long as a lookup takes; any thread.
ListenAddresses ResolveListenAddress(const std::string& text);

}  // namespace Sorn::Transport::PicoHttp
