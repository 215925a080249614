#pragma once

// The HTTP server on TCP that every TCP door shares (the API on 6832, OTLP,
// the admin port): one listener per address family on one port, an accept
// loop per listener, a timed connection stream per accepted connection,
// handed to the request-head reader. All work runs on the event loop given
// to the constructor (the owning door's thread).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include "sorn/core/call/AsyncApiProvider.h"
#include "sorn/core/common/Log.h"
#include "sorn/core/l10n/Localizer.h"
#include "sorn/core/provider/Enqueuer.h"
#include "sorn/http/ContentTypes.h"
#include "sorn/http/ServerCounters.h"
#include "sorn/http/StreamHandler.h"
#include "sorn/http/detail/ConnectionLimiter.h"
#include "sorn/http/detail/Streams.h"

namespace Sorn::Transport::PicoHttp {

struct ServerConfig {
  std::chrono::nanoseconds readTimeout{std::chrono::seconds(1200)};
  std::chrono::nanoseconds writeTimeout{std::chrono::seconds(1800)};
  uint64_t httpBodySizeLimitInBytes = 2'500'000;
  Http::ProtocolHandlerSpec protocolHandlerSpec;
  // Open connections at most; 0: from the descriptor limit
  // (ConnectionLimiter::DefaultCap).
  std::size_t maxConnections = 0;
  // Whole-head and body-rate deadlines, the bound of queued answer bytes.
  Asio::ConnectionBounds bounds;
  // Empty: every IPv4 and IPv6 address. Else a literal address or a host
  // name (ListenAddress.h): one listener on the first address of each
  // family it resolves to ("localhost": 127.0.0.1 and ::1).
  std::string address;
  // Connections and calls are counted here when set.
  std::shared_ptr<ServerCounters> counters;
  // The door's own count of its connections, when set.
  std::shared_ptr<Asio::ConnectionTally> tally;
  // When set, request bodies of kReadApartBytes or more are read (parsed)
  // by the tasks it queues on a thread of their own, so that a wide body
  // never holds the server's loop; the call is then made on the loop.
  Asio::Enqueuer readApart;
  // When set, every accepted connection is handed to it whole, in place of
  // the HTTP/1 head reader (HTTP/2 with prior knowledge, say): it still
  // takes its place under the cap, and its deadlines are the taker's.
  ConnectionTaker takeConnection;
  // When set, told on the listener's loop when accepting starts failing
  // (failing, with the error's text: descriptors run out) and when it
  // takes a connection again; v6 tells which family's listener (false for
  // a local socket). The door shows it on /health.
  std::function<void(bool v6, bool failing, const std::string& why)> acceptWatch;
  // When set, told on the listener's loop each time accepting pauses at the
  // cap with no connection to close for room: a door whose calls can give
  // way (answered to come again) makes room with it, so that a new peer is
  // not left in the kernel's queue while the busy ones run.
  std::function<void()> roomWanted;
};

// What every request handler of the server is made with.
struct RequestHandlerSettings {
  Core::AsyncApiProviderPtr provider;
  Asio::Enqueuer enqueuer;
  std::shared_ptr<Log::Logger> logger;
  L10n::LocalizerPtr localizer;
  uint64_t httpBodySizeLimitInBytes = 0;
  Http::ProtocolHandlerSpec protocolHandlerSpec;
  std::shared_ptr<ServerCounters> counters;  // may be null
  Asio::Enqueuer readApart;                  // may be empty
};

// Makes the handler of accepted heads (body framing and the transaction).
using HeadHandlerFactory = std::function<HeadHandler(const RequestHandlerSettings&)>;

// The body framing and the transaction of every request (Transaction.h): an
// expect value other than 100-continue gets the fixed 417 reply; every other
// head becomes one transaction on the request stream its framing asks for.
HeadHandler MakeBodyHttpHandler(const RequestHandlerSettings& settings);

}  // namespace Sorn::Transport::PicoHttp

namespace Sorn::Asio {

struct AcceptResult {
  static constexpr unsigned kTerminalAcceptError = 1;
  static constexpr unsigned kDelayAcceptError = 2;

  boost::system::error_code error;
  unsigned flags = 0;
  std::string info;

  // "NoError", or the error text with ";TerminalAcceptError",
  // ";DelayAcceptError" and ";" + info as they apply.
  std::string ToString() const;
};

// "LocalEndpoint:" and the bound endpoint (a path for a local socket), or
// the error text.
std::string LocalEndpointToString(const boost::asio::ip::tcp::acceptor& acceptor);
std::string LocalEndpointToString(const boost::asio::local::stream_protocol::acceptor& acceptor);
// "0.0.0.0:6832", "[::]:6832".
std::string EndpointToString(const boost::asio::ip::tcp::endpoint& endpoint);

class PolymorphicStreamServer {
 public:
  virtual ~PolymorphicStreamServer() = default;
  virtual std::error_code Start() = 0;
  virtual std::error_code Stop() = 0;
};

// One accept loop over an acceptor of Protocol (TCP, or a local socket):
// one accept outstanding; every accepted connection goes through the tuner
// (TCP_NODELAY, or the peer's credentials; a refusal closes it unserved),
// takes a place in the limiter and goes to the head reader. An accept error
// (descriptors run out: EMFILE, ENFILE) pauses the loop for 500 ms, so that
// it neither spins nor ends while they are taken, and is logged at a
// bounded rate with the count of lines left out; the watch hears when
// accepting fails and when it works again. A closed acceptor ends the loop. At the connection
// cap the loop waits for room (see ConnectionLimiter). One thread runs the
// loop, which alone keeps the accept's completions and Stop's close (posted
// from any thread) apart.
template <typename Protocol>
class StreamServer final : public PolymorphicStreamServer,
                           public std::enable_shared_from_this<StreamServer<Protocol>> {
 public:
  using Acceptor = boost::asio::basic_socket_acceptor<Protocol>;
  // Called with each accepted connection before anything is read from it;
  // false closes it unserved.
  using StreamTuner = std::function<bool(TimeoutBaseStream&)>;
  // Told when accepting starts failing (with the error's text) and when it
  // works again; on the loop.
  using AcceptWatch = std::function<void(bool failing, const std::string& why)>;

  static constexpr std::chrono::milliseconds kAcceptErrorPause{500};
  // Connections taken from the kernel's queue in one turn of the loop.
  static constexpr int kAcceptBatch = 64;

  StreamServer(boost::asio::io_context& io, std::shared_ptr<Acceptor> acceptor, IOTimeouts timeouts,
               Transport::PicoHttp::PicoHttpStreamHandler handler,
               std::shared_ptr<Log::Logger> logger, std::shared_ptr<ConnectionLimiter> limiter,
               StreamTuner tuner, AcceptWatch watch = {}, std::function<void()> roomWanted = {});

  std::error_code Start() override;
  std::error_code Stop() override;

 private:
  void OnAccept(const AcceptResult& result, const ConnectionPtr& stream);
  // Sets up an accepted connection and starts reading it; false when the
  // tuner refused it (closed).
  bool Serve(const ConnectionPtr& stream);
  void ArmNext();

  boost::asio::io_context& io_;
  // Shared with the server: a completion may outlive the server.
  std::shared_ptr<Acceptor> acceptor_;
  IOTimeouts timeouts_;
  Transport::PicoHttp::PicoHttpStreamHandler handler_;
  std::shared_ptr<Log::Logger> logger_;
  std::shared_ptr<ConnectionLimiter> limiter_;
  StreamTuner tuner_;
  AcceptWatch watch_;
  std::function<void()> roomWanted_;
  bool paused_ = false;
  bool failing_ = false;  // the last accept failed
};

extern template class StreamServer<boost::asio::ip::tcp>;
extern template class StreamServer<boost::asio::local::stream_protocol>;

// Sets TCP_NODELAY (its failure does not matter: the connection works
// without it).
bool TuneTcpStream(TimeoutBaseStream& stream);

}  // namespace Sorn::Asio

namespace Sorn::Transport::PicoHttp {

// What every listener of the API has, whatever its socket: the request
// handlers made from the settings, its connection limiter and the sweep
// that enforces the head and body deadlines. On the listener's loop.
class ListenerCore {
 public:
  ListenerCore(boost::asio::io_context& io, Core::AsyncApiProviderPtr provider,
               Asio::Enqueuer enqueuer, std::shared_ptr<Log::Logger> logger,
               L10n::LocalizerPtr localizer, const ServerConfig& config,
               const HeadHandlerFactory& makeHeadHandler);
  ~ListenerCore();
  ListenerCore(const ListenerCore&) = delete;
  ListenerCore& operator=(const ListenerCore&) = delete;

  // "Connection limit: N" and the request deadlines, each line after prefix.
  void LogBounds(const std::string& prefix) const;

  const PicoHttpStreamHandler& Handler() const { return handler_; }
  const std::shared_ptr<Asio::ConnectionLimiter>& Limiter() const { return limiter_; }
  Asio::IOTimeouts Timeouts() const { return timeouts_; }
  const std::shared_ptr<Log::Logger>& Logger() const { return logger_; }
  // The config's acceptWatch for the listener of one family (empty when
  // none is set).
  std::function<void(bool failing, const std::string& why)> AcceptWatch(bool v6) const;
  const std::function<void()>& RoomWanted() const { return roomWanted_; }

 private:
  // Closes connections past their head or body deadline, at a tenth of the
  // shorter of the two (at most every quarter second).
  void ArmSweep(const Asio::ConnectionBounds& bounds);

  std::shared_ptr<Log::Logger> logger_;
  Asio::IOTimeouts timeouts_;
  PicoHttpStreamHandler handler_;
  std::shared_ptr<Asio::ConnectionLimiter> limiter_;
  std::shared_ptr<boost::asio::steady_timer> sweepTimer_;
  std::function<void(bool v6, bool failing, const std::string& why)> acceptWatch_;
  std::function<void()> roomWanted_;
};

// One door's listeners on TCP, with the bounds and deadlines of its
// ServerConfig; the local socket's twin is UnixServer (UnixServer.h).
class TcpServer {
 public:
  // Logs the configuration; nothing listens yet. localizer may be null.
  TcpServer(boost::asio::io_context& io, uint16_t port, Core::AsyncApiProviderPtr provider,
            Asio::Enqueuer enqueuer, std::shared_ptr<Log::Logger> logger,
            L10n::LocalizerPtr localizer, ServerConfig config,
            const HeadHandlerFactory& makeHeadHandler = MakeBodyHttpHandler);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Listens on 0.0.0.0 and [::] (IPv6 only) at the port, or on the
  // configured address's resolved addresses. Success when at least one
  // family listens, else PicoHttp error 4 (also for an address that does
  // not resolve).
  std::error_code Listen();

  // "ServerConfig{port:6832;Localizer not set;readTimeout:20 minutes;...}".
  std::string ConfigText() const;

  const boost::asio::ip::tcp::endpoint& Endpoint4() const { return endpoint4_; }
  const boost::asio::ip::tcp::endpoint& Endpoint6() const { return endpoint6_; }
  const boost::system::error_code& ListenResult4() const { return listenResult4_; }
  const boost::system::error_code& ListenResult6() const { return listenResult6_; }
  // After Listen: why the families asked for do not listen, each as
  // "IPv4 127.0.0.1:4318: Address already in use", joined by "; "; empty
  // when every one listens.
  std::string ListenFailureText() const;
  const Asio::ConnectionLimiter& Limiter() const { return *core_.Limiter(); }

 private:
  using TcpStreamServer = Asio::StreamServer<boost::asio::ip::tcp>;

  boost::system::error_code ListenOn(boost::asio::ip::tcp::acceptor& acceptor,
                                     boost::asio::ip::tcp::endpoint& endpoint,
                                     TcpStreamServer& server, bool v6);

  bool listenOnPort_ = true;
  uint16_t port_;
  boost::asio::ip::tcp::endpoint endpoint4_;
  boost::asio::ip::tcp::endpoint endpoint6_;
  std::shared_ptr<Log::Logger> logger_;
  L10n::LocalizerPtr localizer_;
  ServerConfig config_;
  ListenerCore core_;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor4_;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor6_;
  std::shared_ptr<TcpStreamServer> server4_;
  std::shared_ptr<TcpStreamServer> server6_;
  boost::system::error_code listenResult4_;
  boost::system::error_code listenResult6_;
  bool want4_ = true;
  bool want6_ = true;
  std::string addressFailure_;  // the configured address is not one
};

}  // namespace Sorn::Transport::PicoHttp
