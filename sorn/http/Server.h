#pragma once

// The TCP front of the remote API: one listener per address family on one
// port, an accept loop per listener, a timed connection stream per accepted
// connection, handed to the request-head reader. All work runs on the event
// loop given to the constructor (the API thread).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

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
  // Empty: every IPv4 and IPv6 address. Else the one address (either family)
  // to listen on.
  std::string address;
  // Connections and calls are counted here when set.
  std::shared_ptr<ServerCounters> counters;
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

// "LocalEndpoint:" and the bound endpoint, or the error text.
std::string LocalEndpointToString(const boost::asio::ip::tcp::acceptor& acceptor);
// "0.0.0.0:6832", "[::]:6832".
std::string EndpointToString(const boost::asio::ip::tcp::endpoint& endpoint);

class PolymorphicStreamServer {
 public:
  virtual ~PolymorphicStreamServer() = default;
  virtual std::error_code Start() = 0;
  virtual std::error_code Stop() = 0;
};

// One accept loop: one accept outstanding; every accepted connection gets
// TCP_NODELAY, a place in the limiter and the head reader. An accept error
// pauses the loop for 500 ms; a closed acceptor ends it. At the connection
// cap the loop waits for room (see ConnectionLimiter).
class StreamServer final : public PolymorphicStreamServer,
                           public std::enable_shared_from_this<StreamServer> {
 public:
  static constexpr std::chrono::milliseconds kAcceptErrorPause{500};

  StreamServer(boost::asio::io_context& io,
               std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor, IOTimeouts timeouts,
               Transport::PicoHttp::PicoHttpStreamHandler handler,
               std::shared_ptr<Log::Logger> logger, std::shared_ptr<ConnectionLimiter> limiter);

  std::error_code Start() override;
  std::error_code Stop() override;

 private:
  void OnAccept(const AcceptResult& result, const ConnectionPtr& stream);
  void ArmNext();

  boost::asio::io_context& io_;
  // Shared with the server: a completion may outlive the server.
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  IOTimeouts timeouts_;
  Transport::PicoHttp::PicoHttpStreamHandler handler_;
  std::shared_ptr<Log::Logger> logger_;
  std::shared_ptr<ConnectionLimiter> limiter_;
  bool paused_ = false;
};

}  // namespace Sorn::Asio

namespace Sorn::Transport::PicoHttp {

class AsioTcpApiServer {
 public:
  // Logs the configuration; nothing listens yet. localizer may be null.
  AsioTcpApiServer(boost::asio::io_context& io, uint16_t port, Core::AsyncApiProviderPtr provider,
                   Asio::Enqueuer enqueuer, std::shared_ptr<Log::Logger> logger,
                   L10n::LocalizerPtr localizer, ServerConfig config,
                   const HeadHandlerFactory& makeHeadHandler = MakeBodyHttpHandler);
  ~AsioTcpApiServer();
  AsioTcpApiServer(const AsioTcpApiServer&) = delete;
  AsioTcpApiServer& operator=(const AsioTcpApiServer&) = delete;

  // Listens on 0.0.0.0 and [::] (IPv6 only) at the port, or on the
  // configured address alone. Success when at least one family listens,
  // else PicoHttp error 4 (also for an address that is not one).
  std::error_code Listen();

  // "ServerConfig{port:6832;Localizer not set;readTimeout:20 minutes;...}".
  std::string ConfigText() const;

  const boost::asio::ip::tcp::endpoint& Endpoint4() const { return endpoint4_; }
  const boost::asio::ip::tcp::endpoint& Endpoint6() const { return endpoint6_; }
  const boost::system::error_code& ListenResult4() const { return listenResult4_; }
  const boost::system::error_code& ListenResult6() const { return listenResult6_; }
  const Asio::ConnectionLimiter& Limiter() const { return *limiter_; }

 private:
  boost::system::error_code ListenOn(boost::asio::ip::tcp::acceptor& acceptor,
                                     boost::asio::ip::tcp::endpoint& endpoint,
                                     Asio::StreamServer& server, bool v6);

  // Closes connections past their head or body deadline, at a tenth of the
  // shorter of the two (at most every second).
  void ArmSweep();

  bool listenOnPort_ = true;
  uint16_t port_;
  boost::asio::ip::tcp::endpoint endpoint4_;
  boost::asio::ip::tcp::endpoint endpoint6_;
  std::shared_ptr<Log::Logger> logger_;
  L10n::LocalizerPtr localizer_;
  ServerConfig config_;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor4_;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor6_;
  std::shared_ptr<Asio::ConnectionLimiter> limiter_;
  std::shared_ptr<Asio::StreamServer> server4_;
  std::shared_ptr<Asio::StreamServer> server6_;
  boost::system::error_code listenResult4_;
  boost::system::error_code listenResult6_;
  std::shared_ptr<boost::asio::steady_timer> sweepTimer_;
};

}  // namespace Sorn::Transport::PicoHttp
