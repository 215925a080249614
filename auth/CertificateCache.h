#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/detail/TcpSocket.h"
#include "collector/runtime/LoopThread.h"
#include "sorn/core/common/DoorState.h"
#include "sorn/core/common/Mutex.h"

class Service;

// What the certificate cache takes besides its port; tests shorten the times.
struct CertificateCacheSettings {
  // Bound of a whole fetch: both documents, every connect, write and read
  // together, however the proxy paces its bytes.
  std::chrono::seconds fetchDeadline = TcpSocket::kDefaultDeadline;
  std::chrono::microseconds refreshInterval = std::chrono::seconds(1800);
  // Least time between two fetches asked for by RequestRefresh.
  std::chrono::microseconds requestSpacing = std::chrono::seconds(60);
  // After a failed fetch the cache tries again by itself, quietly, first
  // after retryFirst, then after twice as long each time up to retryLongest,
  // until the provider answers.
  std::chrono::milliseconds retryFirst = std::chrono::seconds(5);
  std::chrono::milliseconds retryLongest = std::chrono::minutes(5);
  // Told whether the provider answered the last fetch, and counts the
  // failed ones (may be null).
  std::shared_ptr<Sorn::DoorState> state;
};

// The X.509 certificates that SAML tokens must be signed with, fetched from
// the host's OpenID Connect provider through the local reverse proxy: the
// discovery document names the key set ("jwks_uri"), whose keys each carry
// their certificate first in "x5c". Fetched when made, every refresh interval
// (scheduled on the main loop), and on request after a token's signer was
// not among the certificates. A failed fetch keeps the certificates of the
// last good one. The fetch at start, and the retries after a failure, are
// quiet: without a provider (as on a host where none is set up yet) the
// start writes one warning that token calls are refused until it answers,
// not the error lines of every connection refused.
// Every fetch runs on the cache's own thread ("pylo-certs"), one at a time,
// so neither the API thread nor the main loop ever waits on the proxy; the
// cache's destruction stops a fetch in progress and waits for the thread's end.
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
  // Keys of a key set that are read; the rest are left out with one line.
  static constexpr std::size_t kMaxKeySetKeys = 256;
  // Lines about unusable keys per fetch; one more says how many were left out.
  static constexpr std::size_t kMaxSkippedKeyLines = 8;

  // Starts the thread and waits for the first fetch (at most the fetch
  // deadline), then refreshes every interval as scheduled on mainLoop, which
  // must outlive the cache's last scheduled refresh or never run again.
  static std::shared_ptr<CertificateCache> Create(int32_t port, Service& mainLoop,
                                                  Settings settings = {});
  ~CertificateCache();
  CertificateCache(const CertificateCache&) = delete;
  CertificateCache& operator=(const CertificateCache&) = delete;

  // A copy of the list; waits only for a fetch's final swap, never for the network.
  Certificates GetCertificates() const;

  // Has the cache's thread fetch and waits until that fetch ended (a fetch
  // in progress, or one asked for already, serves). Not for the API thread.
  void Refresh();

  // For a caller whose token's signer was not among the certificates: asks
  // the cache's thread for a fetch and returns at once. A fetch asked for
  // this way less than the request spacing ago, or one in progress, serves
  // instead (false), so a flood of such tokens costs one fetch per spacing.
  bool RequestRefresh();

  // The same, for a caller that waits for the outcome without blocking:
  // fetched runs (on the cache's thread, so it should only post) once a fetch
  // that started after this call ended, or once the fetch in progress ended
  // when the spacing allows no other yet. False, and fetched is dropped,
  // when no fetch is coming (the spacing holds and none is in progress, or
  // the cache is stopping).
  bool AwaitRefresh(std::function<void()> fetched);

  // Fetches that ended so far, successful or not.
  uint64_t FetchesEnded() const;

  // One fetch of the two documents, all of it within the budget; nothing
  // when it failed. Lines of every failure go to the default logger.
  static std::optional<Certificates> Fetch(uint16_t port, std::shared_ptr<SocketBudget> budget);

  struct Private {};
  CertificateCache(Private, uint16_t port, Service& mainLoop, Settings settings);

 private:
  void Run();
  // True when the fetch got certificates. quiet: the start's fetch or a
  // retry; first: the start's.
  bool FetchOnce(const std::shared_ptr<SocketBudget>& budget, bool quiet, bool first);
  void ScheduleRefresh();

  const uint16_t port_;
  Service& mainLoop_;
  const Settings settings_;

  mutable Sorn::Mutex mutex_;
  Sorn::CondVar changed_;
  Certificates certificates_ GUARDED_BY(mutex_);
  bool wanted_ GUARDED_BY(mutex_) = false;    // a fetch was asked for and has not started
  bool fetching_ GUARDED_BY(mutex_) = false;  // the thread is in a fetch
  bool stopping_ GUARDED_BY(mutex_) = false;
  uint64_t fetchesEnded_ GUARDED_BY(mutex_) = 0;
  // The next quiet retry after a failed fetch, and the wait before it.
  std::optional<std::chrono::steady_clock::time_point> retryAt_ GUARDED_BY(mutex_);
  std::chrono::milliseconds retryDelay_ GUARDED_BY(mutex_){0};
  bool answering_ = false;  // cache thread: the provider answered the last fetch
  std::shared_ptr<SocketBudget> budget_ GUARDED_BY(mutex_);  // of the fetch in progress
  std::optional<std::chrono::steady_clock::time_point> lastRequested_ GUARDED_BY(mutex_);
  // Callers of AwaitRefresh: each runs when fetchesEnded_ reaches its count.
  std::vector<std::pair<uint64_t, std::function<void()>>> waiters_ GUARDED_BY(mutex_);
  LoopEnd threadEnd_;  // last: started when the rest is in place
};
