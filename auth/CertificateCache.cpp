#include "auth/CertificateCache.h"

#include <algorithm>
#include <exception>
#include <regex>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <nlohmann/json.hpp>

#include "auth/HttpClient.h"
#include "collector/runtime/Logger.h"
#include "collector/runtime/Service.h"
#include "sorn/core/common/Base64.h"
#include "sorn/core/common/Mutex.h"

namespace {

// RFC 3986 appendix B; group 5 is the path.
const std::regex kUriExpression("^(([^:\\/?#]+):)?(//([^\\/?#]*))?([^?#]*)(\\?([^#]*))?(#(.*))?",
                                std::regex::extended);

// Outside text in a log line, with control bytes shown as '?' so that it
// cannot forge lines of its own.
std::string Printable(std::string text) {
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      c = '?';
    }
  }
  return text;
}

// The path of the key set's URI. Scheme, host, port, query and fragment are
// not used: the key set is read from the same local proxy.
std::optional<std::string> PathOfUri(const std::string& uri) {
  if (uri.size() > CertificateCache::kMaxUriLength) {
    // The expression's matcher recurses per byte: a long text could exhaust the stack.
    PYLO_LOG(GetDefaultLogger(), kError)
        << "Error: uri of " << uri.size() << " bytes is not valid (at most "
        << CertificateCache::kMaxUriLength << ")";
    return std::nullopt;
  }
  std::smatch match;
  if (!std::regex_match(uri, match, kUriExpression)) {
    PYLO_LOG(GetDefaultLogger(), kError) << "Error: uri " << Printable(uri) << " is not valid";
    return std::nullopt;
  }
  std::string path = match[5].matched ? match[5].str() : std::string();
  // The path goes into the request line as it is: a space or a line break
  // would let the document write requests of its own.
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) {
      PYLO_LOG(GetDefaultLogger(), kError) << "Error: uri " << Printable(uri) << " is not valid";
      return std::nullopt;
    }
  }
  return path;
}

// The first certificate of every key's "x5c" chain (the others are the
// issuers of that certificate, not signers of tokens). A key without one, or
// whose certificate does not decode, is skipped with a warning, so one bad
// key does not take the others with it. The proxy decides how many keys there
// are: only the first kMaxKeySetKeys are read, and only the first few
// skipped ones get a line of their own.
std::optional<CertificateCache::Certificates> ReadKeySet(const std::string& body) {
  nlohmann::json document;
  const nlohmann::json::array_t* keys = nullptr;
  try {
    document = nlohmann::json::parse(body);
    keys = &document.at("keys").get_ref<const nlohmann::json::array_t&>();
  } catch (const nlohmann::json::exception& e) {
    PYLO_LOG(GetDefaultLogger(), kError) << "Could not get the x5c certificates: " << e.what();
    return std::nullopt;
  }
  if (keys->size() > CertificateCache::kMaxKeySetKeys) {
    PYLO_LOG(GetDefaultLogger(), kWarning)
        << "The key set has " << keys->size() << " keys; only the first "
        << CertificateCache::kMaxKeySetKeys << " are read";
  }
  std::size_t skipped = 0;
  const auto skip = [&skipped] { return ++skipped <= CertificateCache::kMaxSkippedKeyLines; };
  CertificateCache::Certificates certificates;
  for (std::size_t i = 0; i < std::min(keys->size(), CertificateCache::kMaxKeySetKeys); ++i) {
    std::string text;
    try {
      text = (*keys)[i].at("x5c").at(0).get<std::string>();
    } catch (const nlohmann::json::exception& e) {
      if (skip()) {
        PYLO_LOG(GetDefaultLogger(), kWarning)
            << "Skipping key " << i << " of the key set: " << e.what();
      }
      continue;
    }
    std::string error;
    std::vector<unsigned char> der = Sorn::Base64Decode(text, error);
    if (!error.empty()) {
      if (skip()) {
        PYLO_LOG(GetDefaultLogger(), kWarning) << "Cannot decode X.509 Certificate. " << error;
      }
      continue;
    }
    const unsigned char* cursor = der.data();
    X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    if (certificate == nullptr) {
      ERR_clear_error();  // later OpenSSL callers on this thread must not see this failure
      if (skip()) {
        PYLO_LOG(GetDefaultLogger(), kWarning)
            << "Cannot decode X.509 Certificate. Not a DER X.509 certificate";
      }
      continue;
    }
    X509_free(certificate);
    certificates.push_back(std::make_shared<const std::vector<unsigned char>>(std::move(der)));
  }
  if (skipped > CertificateCache::kMaxSkippedKeyLines) {
    PYLO_LOG(GetDefaultLogger(), kWarning)
        << (skipped - CertificateCache::kMaxSkippedKeyLines)
        << " more unusable keys of the key set were skipped without a line";
  }
  if (certificates.empty()) {
    PYLO_LOG(GetDefaultLogger(), kError)
        << "Could not get the x5c certificates: no key of the key set has a usable certificate";
    return std::nullopt;
  }
  return certificates;
}

}  // namespace

std::shared_ptr<CertificateCache> CertificateCache::Create(int32_t port, Service& mainLoop,
                                                           Settings settings) {
  auto cache = std::make_shared<CertificateCache>(Private{}, static_cast<uint16_t>(port), mainLoop,
                                                  settings);
  cache->threadEnd_ = StartLoopThread("pylo-certs", [raw = cache.get()] {
    raw->Run();
    // The thread's OpenSSL state (its error queue) goes before the end is
    // told, not after it in the detached thread's exit, which may come after
    // the process is gone and leave the state to look leaked.
    OPENSSL_thread_stop();
  });
  cache->Refresh();
  cache->ScheduleRefresh();
  return cache;
}

CertificateCache::CertificateCache(Private, uint16_t port, Service& mainLoop, Settings settings)
    : port_(port), mainLoop_(mainLoop), settings_(settings) {}

CertificateCache::~CertificateCache() {
  {
    Sorn::MutexLock lock(mutex_);
    stopping_ = true;
    // A fetch in progress ends now instead of at its deadline.
    if (budget_) budget_->Stop();
  }
  changed_.NotifyAll();
  if (threadEnd_.HasThread()) threadEnd_.Wait();
}

CertificateCache::Certificates CertificateCache::GetCertificates() const {
  Sorn::MutexLock lock(mutex_);
  return certificates_;
}

uint64_t CertificateCache::FetchesEnded() const {
  Sorn::MutexLock lock(mutex_);
  return fetchesEnded_;
}

void CertificateCache::ScheduleRefresh() {
  // The task holds the cache weakly: a cache that is gone is not refreshed.
  // It only asks: the main loop never waits on the proxy.
  mainLoop_.PostDelayed(settings_.refreshInterval, [weak = weak_from_this()] {
    if (auto cache = weak.lock()) {
      {
        Sorn::MutexLock lock(cache->mutex_);
        cache->wanted_ = true;
      }
      cache->changed_.NotifyAll();
      cache->ScheduleRefresh();
    }
  });
}

void CertificateCache::Refresh() {
  Sorn::MutexLock lock(mutex_);
  // A fetch in progress may have read the documents before the caller's
  // reason to refresh: only one that starts from now on counts.
  const uint64_t target = fetchesEnded_ + (fetching_ ? 2 : 1);
  wanted_ = true;
  changed_.NotifyAll();
  while (fetchesEnded_ < target && !stopping_) {
    changed_.Wait(mutex_);
  }
}

bool CertificateCache::RequestRefresh() {
  {
    Sorn::MutexLock lock(mutex_);
    // One fetch at a time: one in progress or asked for serves this caller too.
    if (stopping_ || fetching_ || wanted_) return false;
    // Every token of an unknown signer asks; a flood of them must not turn
    // into a flood of fetches.
    const auto now = std::chrono::steady_clock::now();
    if (lastRequested_ && now - *lastRequested_ < settings_.requestSpacing) return false;
    lastRequested_ = now;
    wanted_ = true;
  }
  changed_.NotifyAll();
  return true;
}

bool CertificateCache::AwaitRefresh(std::function<void()> fetched) {
  {
    Sorn::MutexLock lock(mutex_);
    if (stopping_) return false;
    const auto now = std::chrono::steady_clock::now();
    const bool spaced = !lastRequested_ || now - *lastRequested_ >= settings_.requestSpacing;
    uint64_t target = 0;
    if (wanted_ || spaced) {
      // A fetch in progress may have read the documents before the signer
      // was published: only one that starts from now on tells.
      target = fetchesEnded_ + (fetching_ ? 2 : 1);
      if (!wanted_) {
        lastRequested_ = now;
        wanted_ = true;
      }
    } else if (fetching_) {
      // The spacing holds: the fetch in progress is all there is for now.
      target = fetchesEnded_ + 1;
    } else {
      return false;
    }
    waiters_.emplace_back(target, std::move(fetched));
  }
  changed_.NotifyAll();
  return true;
}

void CertificateCache::Run() {
  Sorn::MutexLock lock(mutex_);
  for (;;) {
    while (!wanted_ && !stopping_ && !(retryAt_ && std::chrono::steady_clock::now() >= *retryAt_)) {
      if (retryAt_) {
        changed_.WaitUntil(mutex_, *retryAt_);
      } else {
        changed_.Wait(mutex_);
      }
    }
    if (stopping_) return;
    // The start's fetch and the cache's own retries are quiet; a fetch that
    // the schedule or a refused token asked for is not.
    const bool first = fetchesEnded_ == 0;
    const bool quiet = first || !wanted_;
    wanted_ = false;
    retryAt_.reset();
    fetching_ = true;
    budget_ = std::make_shared<SocketBudget>(settings_.fetchDeadline, quiet);
    const std::shared_ptr<SocketBudget> budget = budget_;
    lock.Unlock();
    const bool fetched = FetchOnce(budget, quiet, first);
    lock.Lock();
    if (fetched) {
      retryDelay_ = std::chrono::milliseconds(0);
    } else {
      // Doubling, so that a host without a provider is asked seldom, and
      // one whose provider comes up late is served soon after.
      retryDelay_ = retryDelay_.count() == 0 ? settings_.retryFirst
                                             : std::min(retryDelay_ * 2, settings_.retryLongest);
      retryAt_ = std::chrono::steady_clock::now() + retryDelay_;
    }
    budget_.reset();
    fetching_ = false;
    ++fetchesEnded_;
    changed_.NotifyAll();
    std::vector<std::function<void()>> served;
    const uint64_t ended = fetchesEnded_;
    std::erase_if(waiters_, [&](auto& waiter) {
      if (waiter.first > ended) return false;
      served.push_back(std::move(waiter.second));
      return true;
    });
    lock.Unlock();
    for (auto& fetched : served) fetched();
    lock.Lock();
  }
}

bool CertificateCache::FetchOnce(const std::shared_ptr<SocketBudget>& budget, bool quiet,
                                 bool first) {
  // The start's fetch has its line as every asked-for one; a retry's would
  // repeat every few minutes on a host without a provider.
  PYLO_LOG(GetDefaultLogger(), quiet && !first ? kDebug : kInfo) << "Refreshing certificates";
  std::optional<Certificates> fetched;
  try {
    fetched = Fetch(port_, budget);
  } catch (const std::exception& e) {
    PYLO_LOG(GetDefaultLogger(), kError) << "Certificate fetch failed: " << e.what();
  }
  std::size_t count = 0;
  {
    Sorn::MutexLock lock(mutex_);
    if (fetched) {
      certificates_ = std::move(*fetched);
    }
    count = certificates_.size();
  }
  const std::string where = std::string(kLoopbackHost) + ":" + std::to_string(port_);
  if (fetched) {
    if (!first && !answering_) {
      PYLO_LOG(GetDefaultLogger(), kInfo)
          << "The identity provider answers on " << where << ": token calls are taken.";
    }
    answering_ = true;
    PYLO_LOG(GetDefaultLogger(), kInfo) << "Cached " << count << " certificates";
    if (settings_.state) settings_.state->Set(Sorn::DoorState::Status::kUp);
    return true;
  }
  if (settings_.state) {
    settings_.state->failures.fetch_add(1, std::memory_order_relaxed);
    settings_.state->Set(
        Sorn::DoorState::Status::kDown,
        "no certificates from " + where + " (" + kDiscoveryPath + "); " +
            (count == 0 ? std::string("token calls are refused")
                        : "keeping the " + std::to_string(count) + " cached certificates") +
            ", tried again in the background");
  }
  answering_ = false;
  if (first) {
    PYLO_LOG(GetDefaultLogger(), kWarning)
        << "No identity provider answers on " << where
        << " (\"/edgerelay/httpPort\"): calls with tokens are refused until it answers; it is "
           "asked again in the background.";
  } else if (quiet) {
    PYLO_LOG(GetDefaultLogger(), kDebug)
        << "The identity provider on " << where << " does not answer yet; keeping the " << count
        << " cached certificates";
  } else {
    // An outage of the proxy must not lock everyone out: the last good list stays.
    PYLO_LOG(GetDefaultLogger(), kWarning)
        << "Certificate refresh failed; keeping the " << count << " cached certificates";
  }
  return false;
}

std::optional<CertificateCache::Certificates> CertificateCache::Fetch(
    uint16_t port, std::shared_ptr<SocketBudget> budget) {
  const std::chrono::seconds deadline = budget->Total();
  HttpClient<TcpSocket> client(kLoopbackHost, port, deadline, std::move(budget));
  HttpClientResponse response;
  if (!client.Get(kDiscoveryPath, response)) {
    return std::nullopt;
  }
  std::string uri;
  try {
    uri = nlohmann::json::parse(response.body).at("jwks_uri").get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    PYLO_LOG(GetDefaultLogger(), kError) << "Could not get the JWKS uri: " << e.what();
    return std::nullopt;
  }
  const auto path = PathOfUri(uri);
  if (!path) {
    return std::nullopt;
  }
  if (!client.Get(*path, response)) {
    return std::nullopt;
  }
  return ReadKeySet(response.body);
}
