#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/TcpSocket.h"

class Service;

// What the certificate cache takes besides its port; tests shorten the times.
struct CertificateCacheSettings {
  // Bound of each network operation (connect, write, one read).
  std::chrono::seconds networkDeadline = TcpSocket::kDefaultDeadline;
  std::chrono::microseconds refreshInterval = std::chrono::seconds(1800);
  // Least time between two fetches asked for by RequestRefresh.
  std::chrono::microseconds requestSpacing = std::chrono::seconds(60);
};

// The X.509 certificates that SAML tokens must be signed with, fetched from
// the host's OpenID Connect provider through the local reverse proxy: the
// discovery document names the key set ("jwks_uri"), whose keys each carry
// their certificate first in "x5c". Fetched when made, every refresh interval
// on the main loop, and on request after a token failed to validate.
// A failed fetch keeps the certificates of the last good one.
// Every method: any thread.
class CertificateCache : public std::enable_shared_from_this<CertificateCache> {
 public:
  // DER bytes, shared with the validations that hold them; never changed.
  using Certificate = std::shared_ptr<const std::vector<unsigned char>>;
  using Certificates = std::vector<Certificate>;

  using Settings = CertificateCacheSettings;

  static constexpr const char* kLoopbackHost = "localhost";
  static constexpr const char* kDiscoveryPath = "/openidconnect/.well-known/openid-configuration";
  // Longer "jwks_uri" texts are refused before the URI expression sees them.
  static constexpr std::size_t kMaxUriLength = 2048;

  // Fetches on the calling thread, then refreshes every interval on mainLoop,
  // which must outlive the cache's last scheduled refresh or never run again.
  static std::shared_ptr<CertificateCache> Create(int32_t port, Service& mainLoop,
                                                  Settings settings = {});

  // A copy of the list; waits only for a fetch's final swap, never for the network.
  Certificates GetCertificates() const;

  // Fetches now; after a fetch that is running on another thread.
  void Refresh();

  // For a caller whose token failed to validate. Fetches on the calling
  // thread unless a fetch asked for this way started less than the request
  // spacing ago (then returns false at once); while another fetch is running
  // it waits for that one instead of starting its own. True when a fetch ran,
  // so the list may have changed.
  bool RequestRefresh();

  // One fetch of the two documents; nothing when it failed. Lines of every
  // failure go to the default logger.
  static std::optional<Certificates> Fetch(uint16_t port, std::chrono::seconds deadline);

  struct Private {};
  CertificateCache(Private, uint16_t port, Service& mainLoop, Settings settings);

 private:
  void AutoRefresh();

  const uint16_t port_;
  Service& mainLoop_;
  const Settings settings_;

  // Lock order: fetchMutex_, then stateMutex_.
  // Held across a whole fetch, so fetches run one after the other.
  std::mutex fetchMutex_;
  mutable std::mutex stateMutex_;
  std::condition_variable fetchEnded_;
  Certificates certificates_;
  bool fetching_ = false;
  uint64_t fetchesEnded_ = 0;
  std::optional<std::chrono::steady_clock::time_point> lastRequested_;
};
