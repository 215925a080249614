#include "forward/Transport.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>

#include <boost/asio/ip/address.hpp>

#include "collector/runtime/Logger.h"
#include "collector/runtime/RegularFile.h"
#include "forward/Gzip.h"
#include "forward/TransportWire.h"

namespace Forward {
namespace {

using Wire::Answer;

// What is kept of an answer's body: an Export answer or a refusal's status
// is small; the rest of a larger one is read and dropped.
constexpr std::size_t kMaxAnswerBody = 4 << 20;
// An answer's headers and trailers together.
constexpr std::size_t kMaxAnswerHeaders = 64 << 10;
// The files a setting names, read whole to check them.
constexpr std::size_t kMaxFileBytes = 1 << 20;
// The longest a transfer waits on its socket before libcurl is asked again.
// libcurl 7.88's HTTP/2 code can take a whole answer off the socket and then
// wait for the socket to become readable again, which it never does: on a
// busy host an answered request sat until the timeout and was sent again.
constexpr std::chrono::milliseconds kLongestWait{100};

constexpr std::string_view kStopping = "the forwarder is stopping";

SendResult Retryable(std::string_view reason) {
  SendResult result;
  result.kind = SendResult::Kind::kRetryable;
  result.reason = reason;
  return result;
}

// libcurl's own set-up, once per process, before any handle; what it
// answered (the library is loaded then: CurlLibrary.cpp).
CURLcode GlobalInit() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

std::string Duration(std::chrono::milliseconds time) {
  return time.count() % 1000 == 0 ? std::to_string(time.count() / 1000) + " s"
                                  : std::to_string(time.count()) + " ms";
}

// "grpc-timeout" holds at most 8 digits: milliseconds up to 27 hours, then
// seconds.
std::string GrpcTimeout(std::chrono::milliseconds timeout) {
  constexpr std::int64_t kMaxDigits = 99999999;
  const std::int64_t ms = std::max<std::int64_t>(timeout.count(), 1);
  return ms <= kMaxDigits ? std::to_string(ms) + "m"
                          : std::to_string(std::min(ms / 1000, kMaxDigits)) + "S";
}

// A passphrase is never asked for: the service has no terminal.
int NoPassphrase(char*, int, int, void*) { return -1; }

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The TLS files as libcurl will read them at the first request, checked
// before it so that `--check-config` and the start name what is wrong.
void TlsFileFaults(const TransportSettings& settings, std::vector<std::string>& faults) {
  // What a refused read leaves on the thread's error queue is not libcurl's.
  struct ClearErrors {
    ~ClearErrors() { ERR_clear_error(); }
  } clearErrors;
  const auto read = [&](const char* what, const std::string& path) -> std::optional<std::string> {
    if (path.empty()) {
      return std::nullopt;
    }
    std::string error;
    std::optional<std::string> text = ReadRegularFile(path, kMaxFileBytes, error);
    if (!text) {
      faults.push_back(std::string(what) + ": " + error);
    }
    return text;
  };
  const auto bio = [](const std::string& text) {
    return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
  };
  if (const auto ca = read("the CA file", settings.certificate)) {
    Bio in = bio(*ca);
    if (!Certificate(PEM_read_bio_X509(in.get(), nullptr, &NoPassphrase, nullptr), &X509_free)) {
      faults.push_back("the CA file `" + settings.certificate + "` holds no PEM certificate");
    }
  }
  const auto certificateText = read("the client certificate", settings.clientCertificate);
  const auto keyText = read("the client key", settings.clientKey);
  if (!certificateText) {
    return;
  }
  Bio certificateIn = bio(*certificateText);
  const Certificate certificate(
      PEM_read_bio_X509(certificateIn.get(), nullptr, &NoPassphrase, nullptr), &X509_free);
  if (!certificate) {
    faults.push_back("the client certificate `" + settings.clientCertificate +
                     "` holds no PEM certificate");
    return;
  }
  if (!settings.clientKey.empty() && !keyText) {
    return;
  }
  // Without a key file, the certificate's file holds the key too.
  const std::string& keyPath =
      settings.clientKey.empty() ? settings.clientCertificate : settings.clientKey;
  Bio keyIn = bio(keyText ? *keyText : *certificateText);
  const Key key(PEM_read_bio_PrivateKey(keyIn.get(), nullptr, &NoPassphrase, nullptr),
                &EVP_PKEY_free);
  if (!key) {
    faults.push_back("`" + keyPath + "` holds no PEM private key (or one with a passphrase)");
  } else if (X509_check_private_key(certificate.get(), key.get()) != 1) {
    faults.push_back("the client key `" + keyPath + "` does not match the client certificate `" +
                     settings.clientCertificate + "`");
  }
}

// The connection ended before the backend answered.
bool Lost(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return true;
    default:
      return false;
  }
}

using boost::asio::ip::address;

// Whether an address is this host's: a loopback one (all of 127.0.0.0/8
// reaches the host) or one of its interfaces' now.
bool IsLocal(const address& reached) {
  const address a = reached.is_v6() && reached.to_v6().is_v4_mapped()
                        ? address(reached.to_v6().to_v4())
                        : reached;
  if (a.is_loopback()) return true;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
    const sockaddr* at = entry->ifa_addr;
    if (at == nullptr) continue;
    if (at->sa_family == AF_INET && a.is_v4()) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(at);
      found = a.to_v4().to_uint() == ntohl(in->sin_addr.s_addr);
    } else if (at->sa_family == AF_INET6 && a.is_v6()) {
      const auto* in = reinterpret_cast<const sockaddr_in6*>(at);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::copy(std::begin(in->sin6_addr.s6_addr), std::end(in->sin6_addr.s6_addr), bytes.begin());
      found = a.to_v6().to_bytes() == bytes;
    }
  }
  ::freeifaddrs(list);
  return found;
}

// address:port as a reason shows it.
std::string Where(const address& a, int port) {
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(port);
}

constexpr std::string_view kLoopTail = ": every span sent there would come back to be sent again";

// What tells a file changed without reading it: a file replaced (a new
// inode), rewritten (its size or modification time), or gone (errno).
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modifiedSeconds = 0;
  long modifiedNanoseconds = 0;
  int error = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

FileIdentity IdentityOf(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return FileIdentity{.error = errno};
  return {.device = status.st_dev,
          .inode = status.st_ino,
          .size = status.st_size,
          .modifiedSeconds = status.st_mtim.tv_sec,
          .modifiedNanoseconds = status.st_mtim.tv_nsec,
          .error = 0};
}

// Where a TLS context of libcurl's keeps its transport, for the alert
// callback.
int TransportIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

struct Transport::State {
  TransportSettings settings;
  std::optional<Wire::Endpoint> endpoint;
  std::string fault;  // the settings' first fault: every Send answers it
  // Where settings.headers came from, and that file as last looked at.
  std::string headersFile;
  FileIdentity headersSeen;
  Logger logger{"Forward"};

  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  char error[CURL_ERROR_SIZE] = {};

  std::atomic<bool> cancelled{false};

  std::string body;  // what goes out when no body was made ahead
  Answer answer;
  // Under TLS 1.3 a backend that refuses the client's certificate (or its
  // lack) does so after the client has finished its handshake, and closes
  // (the gRPC library and Python's TLS without an alert): libcurl then
  // reports a connection cut short. Whether a handshake of this transfer
  // asked for a client certificate names the refusal instead.
  bool certificateAsked = false;
  std::size_t headerBytes = 0;
  // Why the connection of this transfer was refused before the request
  // went: it reached one of the service's own doors.
  std::string loop;

  ~State() {
    if (multi != nullptr) {
      curl_multi_cleanup(multi);
    }
    if (easy != nullptr) {
      curl_easy_cleanup(easy);
    }
    curl_slist_free_all(headers);
  }

  static std::size_t OnBody(char* data, std::size_t, std::size_t size, void* self) {
    Answer& answer = static_cast<State*>(self)->answer;
    answer.body.append(data, std::min(size, kMaxAnswerBody - answer.body.size()));
    return size;
  }

  static std::size_t OnHeader(char* data, std::size_t, std::size_t size, void* self) {
    auto* state = static_cast<State*>(self);
    std::string_view line(data, size);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new answer (after 100 Continue, say): the earlier one's headers go.
      state->answer.headers.clear();
      state->headerBytes = 0;
      return size;
    }
    state->headerBytes += size;
    if (state->headerBytes <= kMaxAnswerHeaders) {
      Wire::AddAnswerHeader(line, state->answer.headers);
    }
    return size;
  }

  static CURLcode OnTlsContext(CURL*, void* context, void* self) {
    auto* tls = static_cast<SSL_CTX*>(context);
    SSL_CTX_set_ex_data(tls, TransportIndex(), self);
    SSL_CTX_set_info_callback(tls, &State::OnTlsInfo);
    return CURLE_OK;
  }

  static void OnTlsInfo(const SSL* ssl, int where, int /*value*/) {
    auto* state = static_cast<State*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), TransportIndex()));
    if (state == nullptr) {
      return;
    }
    if ((where & SSL_CB_LOOP) != 0 && SSL_get_state(ssl) == TLS_ST_CR_CERT_REQ) {
      state->certificateAsked = true;
    }
  }

  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<State*>(self)->cancelled ? 1 : 0;
  }

  // Once connected (TLS included), before the request goes: the address the
  // endpoint's name led to against the service's own doors.
  static int OnConnected(void* self, char* primaryIp, char*, int primaryPort, int) {
    auto* state = static_cast<State*>(self);
    const ComponentPorts& doors = state->settings.ownDoors;
    const bool doorPort = std::any_of(doors.begin(), doors.end(), [&](const ComponentPort& door) {
      return door.tcp && door.port == primaryPort;
    });
    boost::system::error_code error;
    const address reached = boost::asio::ip::make_address(primaryIp, error);
    if (!doorPort || error) {
      return CURL_PREREQFUNC_OK;
    }
    const std::string door =
        Wire::OwnDoor(reached, static_cast<std::uint16_t>(primaryPort), doors, IsLocal(reached));
    if (door.empty()) {
      return CURL_PREREQFUNC_OK;
    }
    state->loop = state->endpoint->authority + " is " + Where(reached, primaryPort) +
                  ", this service's own door " + door + std::string(kLoopTail) +
                  " (nothing was sent)";
    return CURL_PREREQFUNC_ABORT;
  }

  void Configure() {
    const bool grpc = settings.protocol == Protocol::kGrpc;
    curl_easy_setopt(easy, CURLOPT_URL, endpoint->url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout.count()));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.timeout.count()));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &State::OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &State::OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &State::OnProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &State::OnConnected);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "pylo-forward");
    if (grpc) {
      // gRPC is HTTP/2 only: ALPN over TLS, prior knowledge in plaintext.
      // libcurl 7.88 fails the second request on a kept prior-knowledge
      // connection ("Error in the HTTP2 framing layer", before anything is
      // sent), so plaintext gRPC opens a connection per request; TLS keeps
      // its connection.
      if (!endpoint->tls) {
        curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
      }
      curl_easy_setopt(
          easy, CURLOPT_HTTP_VERSION,
          endpoint->tls ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
    }
    // Verification is never switched off; the operator's CA file or the system's.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    // Only libcurl on OpenSSL (Debian's) takes it; elsewhere a refusal is
    // named by libcurl's words alone.
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &State::OnTlsContext);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
    if (!settings.certificate.empty()) {
      curl_easy_setopt(easy, CURLOPT_CAINFO, settings.certificate.c_str());
    }
    if (!settings.clientCertificate.empty()) {
      curl_easy_setopt(easy, CURLOPT_SSLCERT, settings.clientCertificate.c_str());
      curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
    }
    if (!settings.clientKey.empty()) {
      curl_easy_setopt(easy, CURLOPT_SSLKEY, settings.clientKey.c_str());
      curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
    }
    SetHeaders();
  }

  // The request's header lines: the transport's own, then the operator's.
  void SetHeaders() {
    const bool grpc = settings.protocol == Protocol::kGrpc;
    std::vector<std::string> lines;
    if (grpc) {
      lines = {"content-type: application/grpc", "te: trailers",
               // The whole exchange's bound, told to the backend as well.
               "grpc-timeout: " + GrpcTimeout(settings.timeout)};
      if (settings.gzip) {
        lines.emplace_back("grpc-encoding: gzip");
      }
    } else {
      lines = {"content-type: application/x-protobuf"};
      if (settings.gzip) {
        lines.emplace_back("content-encoding: gzip");
      }
    }
    // No 100-continue round trip on HTTP/1.1.
    lines.emplace_back("expect:");
    for (const auto& [name, value] : settings.headers) {
      lines.push_back(name + ": " + value);
    }
    curl_slist* made = nullptr;
    for (const std::string& line : lines) {
      made = curl_slist_append(made, line.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, made);
    curl_slist_free_all(headers);
    headers = made;
  }

  // A token rotated in the headers file is sent from the next try on,
  // without a restart: the file is looked at (a stat) before each, read
  // only when it changed. A changed file that cannot be read, or has
  // faults, keeps the headers held before (a file being rewritten in
  // place may be caught half written): said once, by line, never a value.
  void ReloadHeaders() {
    if (headersFile.empty()) {
      return;
    }
    const FileIdentity now = IdentityOf(headersFile);
    if (now == headersSeen) {
      return;
    }
    headersSeen = now;
    std::vector<std::string> faults;
    Wire::Headers read = ReadHeadersFile(headersFile, faults);
    if (!faults.empty()) {
      std::string said;
      for (const std::string& fault : faults) {
        said += (said.empty() ? "" : "; ") + fault;
      }
      PYLO_LOG(logger, kWarning) << "The headers file changed and cannot be used: " << said
                                 << "; the headers read before are sent until it is put right.";
      return;
    }
    settings.headers = std::move(read);
    SetHeaders();
    PYLO_LOG(logger, kInfo) << "Read the headers file `" << headersFile
                            << "` again, changed: " << settings.headers.size() << " header(s).";
  }

  // A failed transfer of `handle`, named for the operator; what libcurl
  // says may hold what the backend sent, so it is redacted.
  SendResult Failure(CURLcode code, CURL* handle, const Wire::Redactor& redactor) const {
    SendResult result;
    result.kind = SendResult::Kind::kRetryable;
    const std::string detail =
        error[0] != '\0' ? redactor.Printable(error) : curl_easy_strerror(code);
    const std::string& where = endpoint->authority;
    long osError = 0;
    curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &osError);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (Lost(code) && status == 0 && certificateAsked) {
      result.reason = where + " asked for a client certificate and closed the connection" +
                      (settings.clientCertificate.empty()
                           ? std::string(" (no client certificate is set)")
                           : " (the client certificate `" + settings.clientCertificate + "`)") +
                      ": " + detail;
      return result;
    }
    switch (code) {
      case CURLE_COULDNT_CONNECT:
        result.reason = osError == ECONNREFUSED ? "connection refused to " + where
                                                : "cannot connect to " + where + ": " + detail;
        break;
      case CURLE_COULDNT_RESOLVE_HOST:
        result.reason = "cannot resolve the backend's host in " + where + ": " + detail;
        break;
      case CURLE_OPERATION_TIMEDOUT:
        result.reason = "no answer from " + where + " within " + Duration(settings.timeout);
        break;
      case CURLE_PEER_FAILED_VERIFICATION:
        result.reason =
            "certificate verify failed for " + where + " against " +
            (settings.certificate.empty() ? std::string("the system's CAs")
                                          : "the CA file `" + settings.certificate + "`") +
            ": " + detail;
        break;
      case CURLE_SSL_CACERT_BADFILE:
        result.reason = "cannot use the CA file `" + settings.certificate + "`: " + detail;
        break;
      case CURLE_SSL_CERTPROBLEM:
        result.reason =
            "cannot use the client certificate `" + settings.clientCertificate + "`: " + detail;
        break;
      case CURLE_SSL_CONNECT_ERROR:
        result.reason = "TLS handshake with " + where + " failed: " + detail;
        break;
      default:
        result.reason = (Lost(code) ? "connection to " + where + " lost: "
                                    : "request to " + where + " failed: ") +
                        detail;
    }
    return result;
  }

  // One transfer of `handle`, bounded by the timeout whole; Cancel ends it.
  // libcurl's code, or nullopt past the timeout (or at the stop).
  std::optional<CURLcode> Drive(CURL* handle) {
    error[0] = '\0';
    loop.clear();
    certificateAsked = false;
    curl_multi_add_handle(multi, handle);
    const auto deadline = std::chrono::steady_clock::now() + settings.timeout;
    std::optional<CURLcode> done;
    bool late = false;
    for (;;) {
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE) {
          done = message->data.result;
        }
      }
      if (done || running == 0 || cancelled) {
        break;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        late = true;
        break;
      }
      // libcurl wakes sooner for its own timers; Cancel wakes it at once.
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min(left, kLongestWait).count()),
                      nullptr);
    }
    // Removing a transfer that has not ended closes its connection.
    curl_multi_remove_handle(multi, handle);
    return late ? std::nullopt : done;
  }

  // Why a transfer Drive ran ended without an answer to read; nullopt when
  // it has one.
  std::optional<SendResult> Unfinished(std::optional<CURLcode> done, CURL* handle,
                                       const Wire::Redactor& redactor) const {
    if (cancelled) {
      return Retryable(kStopping);
    }
    if (!loop.empty()) {
      return Retryable(loop);
    }
    if (!done) {
      return Failure(CURLE_OPERATION_TIMEDOUT, handle, redactor);
    }
    if (*done != CURLE_OK) {
      return Failure(*done, handle, redactor);
    }
    return std::nullopt;
  }

  // `out` lives until the transfer ends.
  SendResult Perform(std::string_view out) {
    // The headers as they are now: what the backend may echo.
    const Wire::Redactor redactor(settings.headers);
    answer = Answer();
    headerBytes = 0;
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, out.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(out.size()));
    if (std::optional<SendResult> failed = Unfinished(Drive(easy), easy, redactor)) {
      return std::move(*failed);
    }
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
    if (settings.protocol == Protocol::kHttpProtobuf) {
      return Wire::ClassifyHttp(answer, std::time(nullptr), redactor);
    }
    long version = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
    if (version != CURL_HTTP_VERSION_2_0) {
      return Retryable(endpoint->authority + " answered without HTTP/2, which gRPC needs");
    }
    return Wire::ClassifyGrpc(answer, redactor);
  }
};

bool MakeBody(const TransportSettings& settings, std::string_view request, std::string& body) {
  // One compressor a thread, its tables kept from one request to the next.
  thread_local Gzip gzip;
  const bool grpc = settings.protocol == Protocol::kGrpc;
  // Cleared, not freed: the next request of about the same size reuses it.
  body.clear();
  if (grpc) {
    body.append(5, '\0');
  }
  if (settings.gzip) {
    if (!gzip.Append(request, body)) {
      body.clear();
      return false;
    }
  } else {
    body.append(request);
  }
  if (grpc) {
    const auto length = static_cast<std::uint32_t>(body.size() - 5);
    body[0] = settings.gzip ? '\1' : '\0';
    body[1] = static_cast<char>(length >> 24);
    body[2] = static_cast<char>(length >> 16);
    body[3] = static_cast<char>(length >> 8);
    body[4] = static_cast<char>(length);
  }
  return true;
}

std::vector<std::string> TransportFaults(const TransportSettings& settings) {
  std::vector<std::string> faults;
  std::string fault;
  const std::optional<Wire::Endpoint> endpoint =
      Wire::ParseEndpoint(settings.endpoint, settings.protocol, fault);
  if (!endpoint) {
    faults.push_back(fault);
  } else if (!endpoint->tls) {
    if (!settings.insecure) {
      faults.emplace_back(
          "the endpoint is plaintext (http://): use https://, or set insecure to "
          "send spans and headers unencrypted");
    }
    if (!settings.certificate.empty() || !settings.clientCertificate.empty() ||
        !settings.clientKey.empty()) {
      faults.emplace_back("certificates are given but the endpoint is plaintext (http://)");
    }
  }
  if (std::string loop = LoopFault(settings); !loop.empty()) {
    faults.push_back(std::move(loop));
  }
  TlsFileFaults(settings, faults);
  if (!settings.clientKey.empty() && settings.clientCertificate.empty()) {
    faults.emplace_back("a client key without a client certificate");
  }
  for (const auto& [name, value] : settings.headers) {
    if (std::string headerFault = Wire::HeaderFault(name, value); !headerFault.empty()) {
      faults.push_back(std::move(headerFault));
    }
  }
  if (settings.timeout.count() <= 0) {
    faults.emplace_back("the timeout must be above 0");
  }
  return faults;
}

std::string LoopFault(const TransportSettings& settings) {
  if (settings.ownDoors.empty()) return {};
  std::string fault;
  const std::optional<Wire::Endpoint> endpoint =
      Wire::ParseEndpoint(settings.endpoint, settings.protocol, fault);
  if (!endpoint) return {};
  std::vector<address> reached;
  std::string host = endpoint->host;
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (host == "localhost" || host.ends_with(".localhost")) {
    // libcurl takes these names as the loopback addresses, without asking.
    reached = {boost::asio::ip::address_v4::loopback(), boost::asio::ip::address_v6::loopback()};
  } else {
    boost::system::error_code error;
    const address literal = boost::asio::ip::make_address(endpoint->host, error);
    if (error) return {};
    reached = {literal};
  }
  for (const address& a : reached) {
    const std::string door = Wire::OwnDoor(a, endpoint->port, settings.ownDoors, IsLocal(a));
    if (!door.empty()) {
      return "the endpoint `" + Wire::Printable(settings.endpoint) +
             "` is this service's own door " + door + std::string(kLoopTail);
    }
  }
  return {};
}

std::vector<std::pair<std::string, std::string>> ReadHeadersFile(const std::string& path,
                                                                 std::vector<std::string>& faults) {
  std::string error;
  const std::optional<std::string> text = ReadRegularFile(path, kMaxFileBytes, error);
  if (!text) {
    faults.push_back("the headers file: " + error);
    return {};
  }
  // As ssh takes a private key: no access for group or others.
  if (struct stat st{}; ::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    faults.push_back("the headers file `" + path + "` is open to group or others (mode " + mode +
                     "): a file of secrets must be its owner's alone (chmod 0600)");
  }
  std::vector<std::string> lineFaults;
  auto headers = Wire::ParseHeaderLines(*text, lineFaults);
  for (std::string& fault : lineFaults) {
    faults.push_back("`" + path + "` " + fault);
  }
  return headers;
}

Transport::Transport(const TransportSettings& settings, std::string headersFile)
    : state_(std::make_unique<State>()) {
  const CURLcode init = GlobalInit();
  State& state = *state_;
  state.settings = settings;
  state.headersFile = std::move(headersFile);
  if (!state.headersFile.empty()) {
    // As the settings read it: a change from now on is read again.
    state.headersSeen = IdentityOf(state.headersFile);
  }
  if (const std::vector<std::string> faults = TransportFaults(settings); !faults.empty()) {
    state.fault = faults.front();
  }
  state.endpoint = Wire::ParseEndpoint(settings.endpoint, settings.protocol, state.fault);
  if (init != CURLE_OK) {
    state.fault = std::string("libcurl: ") + curl_easy_strerror(init);
  }
  state.easy = curl_easy_init();
  state.multi = curl_multi_init();
  if (state.fault.empty() && (state.easy == nullptr || state.multi == nullptr)) {
    state.fault = "out of memory";
  }
  if (state.fault.empty()) {
    state.Configure();
  }
}

Transport::~Transport() = default;

SendResult Transport::Send(std::string_view request, const std::string* body) {
  State& state = *state_;
  SendResult result;
  if (!state.fault.empty()) {
    result.reason = state.fault;
  } else if (state.cancelled) {
    result.reason = kStopping;
  } else if (body == nullptr && !MakeBody(state.settings, request, state.body)) {
    result.reason = "the request could not be compressed (out of memory)";
  } else {
    state.ReloadHeaders();
    result = state.Perform(body != nullptr ? std::string_view(*body) : state.body);
  }
  // Whatever else made the reason (libcurl's words): no value leaves in it.
  result.reason = Wire::Redactor(state.settings.headers).Apply(result.reason);
  return result;
}

SendResult Transport::Probe() {
  State& state = *state_;
  if (!state.fault.empty()) {
    return Retryable(state.fault);
  }
  if (state.cancelled) {
    return Retryable(kStopping);
  }
  // A handle of its own, with the request's connection and TLS settings:
  // a connection made only to connect is never reused for a request.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> probe(curl_easy_duphandle(state.easy),
                                                            &curl_easy_cleanup);
  if (!probe) {
    return Retryable("out of memory");
  }
  curl_easy_setopt(probe.get(), CURLOPT_CONNECT_ONLY, 1L);
  state.ReloadHeaders();
  const Wire::Redactor redactor(state.settings.headers);
  SendResult result;
  if (std::optional<SendResult> failed =
          state.Unfinished(state.Drive(probe.get()), probe.get(), redactor)) {
    result = std::move(*failed);
  } else {
    result.kind = SendResult::Kind::kSent;
  }
  result.reason = redactor.Apply(result.reason);
  return result;
}

void Transport::Cancel() {
  state_->cancelled = true;
  if (state_->multi != nullptr) {
    curl_multi_wakeup(state_->multi);
  }
}

}  // namespace Forward
