/*
 * Resolves an address setting in two steps, first as a numeric literal and then by name, and
 * reduces the answer to one usable address per family. A family is probed by opening a socket
 * before its address is accepted. Failure is returned as text in the result, with an empty address
 * list.
 */
#include "sorn/http/ListenAddress.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

namespace Sorn::Transport::PicoHttp {

namespace {

using boost::asio::ip::address;

struct FreeAddrInfo {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, FreeAddrInfo>;

int Lookup(const std::string& text, int flags, AddrInfoList& list) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  const int result = ::getaddrinfo(text.c_str(), nullptr, &hints, &found);
  // The list pointer means something only on success, so on failure the owner is set to null and
  // nothing is freed.
  list.reset(result == 0 ? found : nullptr);
  return result;
}

address FromSockaddr(const addrinfo& entry) {
  if (entry.ai_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(entry.ai_addr);
    // address_v4 takes the number in host byte order, hence ntohl; the IPv6 bytes below are copied
    // in network order as they stand. The scope id is kept because a link-local address cannot be
    // used without it.
    return boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry.ai_addr);
  boost::asio::ip::address_v6::bytes_type bytes{};
  std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
  return boost::asio::ip::address_v6(bytes, in6->sin6_scope_id);
}

// errno of a socket of the family that cannot be opened, else 0.
int FamilyRefused(int family) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

}  // namespace

ListenAddresses ResolveListenAddress(const std::string& text) {
  ListenAddresses result;
  if (text.empty()) {
    result.error = "an empty address";
    return result;
  }
  AddrInfoList list;
  // A literal first: "::1" must never reach the resolver's configuration.
  int status = Lookup(text, AI_NUMERICHOST, list);
  if (status != 0) status = Lookup(text, 0, list);
  if (status != 0) {
    // EAI_SYSTEM means that the reason is in errno; the other codes have their own texts.
    result.error =
        status == EAI_SYSTEM ? std::string(std::strerror(errno)) : ::gai_strerror(status);
    return result;
  }
  std::array<bool, 2> taken{};  // IPv4, IPv6
  std::string refused;
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    const bool v6 = entry->ai_family == AF_INET6;
    if (taken[v6]) continue;
    if (const int error = FamilyRefused(entry->ai_family); error != 0) {
      refused = std::string(v6 ? "IPv6" : "IPv4") + " sockets cannot be opened on this host (" +
                std::strerror(error) + ")";
      // The family is not marked as taken, so a later address of it is probed again.
      continue;
    }
    taken[v6] = true;
    const address found = FromSockaddr(*entry);
    result.addresses.insert(v6 ? result.addresses.end() : result.addresses.begin(), found);
  }
  if (result.addresses.empty()) {
    result.error = refused.empty() ? "no IPv4 or IPv6 address" : refused;
  }
  return result;
}

}  // namespace Sorn::Transport::PicoHttp
