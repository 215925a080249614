/*
 * Accepts TCP and local stream connections and hands them to the head handler under a common
 * connection limit. TcpServer opens one acceptor for IPv4 and one for IPv6 and gives each to a
 * StreamServer. There, Start arms one asynchronous accept, OnAccept serves that connection and
 * others already queued, and ArmNext arms the next accept or waits for room. ListenerCore owns
 * what both listeners share: the handler, the limiter and a timer that sweeps out slow
 * connections. The accept loop keeps its state in plain members, so it relies on the io_context
 * being run by one thread.
 */
#include "sorn/http/Server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>
#include <type_traits>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include "sorn/core/common/ErrorCategories.h"
#include "sorn/core/common/LineLimiter.h"
#include "sorn/http/ListenAddress.h"
#include "sorn/http/detail/Errors.h"
#include "sorn/http/detail/Text.h"

namespace Sorn::Asio {

// The flags are tested bit by bit, after the error's own text: a failed accept on an open acceptor
// reads as that text followed by ";DelayAcceptError".
std::string AcceptResult::ToString() const {
  if (!error && flags == 0) return "NoError";
  std::string text = ErrorCodeToString(error);
  if (flags & kTerminalAcceptError) text += ";TerminalAcceptError";
  if (flags & kDelayAcceptError) text += ";DelayAcceptError";
  if (!info.empty()) text += ";" + info;
  return text;
}

std::string EndpointToString(const boost::asio::ip::tcp::endpoint& endpoint) {
  std::ostringstream out;
  out << endpoint;
  return out.str();
}

// Never fails on a closed acceptor: the error's text takes the endpoint's place. OnAccept needs
// that, as it logs the accept that ended because the acceptor was closed.
std::string LocalEndpointToString(const boost::asio::ip::tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  const auto endpoint = acceptor.local_endpoint(ec);
  if (ec) return "LocalEndpoint:" + ErrorCodeToString(ec);
  return "LocalEndpoint:" + EndpointToString(endpoint);
}

std::string LocalEndpointToString(const boost::asio::local::stream_protocol::acceptor& acceptor) {
  boost::system::error_code ec;
  const auto endpoint = acceptor.local_endpoint(ec);
  if (ec) return "LocalEndpoint:" + ErrorCodeToString(ec);
  return "LocalEndpoint:" + endpoint.path();
}

// A failure to set the option is ignored and the connection kept, only with small writes possibly
// delayed. Returning false would make Serve close it.
bool TuneTcpStream(TimeoutBaseStream& stream) {
  boost::system::error_code ignored;
  stream.GetSocket().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  return true;
}

namespace {

// Every listener, of either kind, meets the same lack of descriptors at
// once, twice a second each while it lasts: one bound for all of them.
Log::LineLimiter& AcceptErrorLines() {
  // Kept in a function outside the template: a static inside StreamServer would exist once per
  // protocol, and the two kinds of listener would no longer share the bound.
  static Log::LineLimiter limiter(5, std::chrono::seconds(10));
  return limiter;
}

// The pause at the cap and its resumption, for every listener.
Log::LineLimiter& PauseLines() {
  static Log::LineLimiter limiter(10, std::chrono::seconds(10));
  return limiter;
}

// Newcomers refused for their peer's share: a peer that keeps connecting
// is refused as often as it tries.
Log::LineLimiter& ShareLines() {
  static Log::LineLimiter limiter(10, std::chrono::seconds(10));
  return limiter;
}

// The peer's address for the per-peer share (IPv4 as IPv6-mapped, so that
// a peer is one whichever listener took it); none for a local socket.
template <typename Protocol>
std::optional<ConnectionLimiter::PeerKey> PeerOf(TimeoutBaseStream& stream, std::string& text) {
  // Decided at compile time, so the socket address code is not instantiated for local sockets,
  // whose endpoints have no IP address.
  if constexpr (std::is_same_v<Protocol, boost::asio::ip::tcp>) {
    boost::system::error_code ec;
    const auto endpoint = stream.GetSocket().remote_endpoint(ec);
    // The peer may have gone between the accept and this call. The connection is then added
    // without a key rather than refused here.
    if (ec) return std::nullopt;
    const auto* address = endpoint.data();
    boost::asio::ip::address_v6 v6;
    if (address->sa_family == AF_INET) {
      const auto* in4 = reinterpret_cast<const sockaddr_in*>(address);
      // The socket address holds network byte order, while address_v4 takes a number in host
      // order. The mapped IPv6 form serves as key; the text stays in dotted form for the log.
      const boost::asio::ip::address_v4 v4(ntohl(in4->sin_addr.s_addr));
      text = v4.to_string();
      v6 = boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, v4);
    } else if (address->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
      // Just the 16 address bytes are taken, not the scope id, so a link-local peer has the same
      // key through whichever interface it comes.
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
      v6 = boost::asio::ip::address_v6(bytes);
      text = v6.to_string();
    } else {
      return std::nullopt;
    }
    return v6.to_bytes();
  } else {
    (void)stream;
    (void)text;
    return std::nullopt;
  }
}

}  // namespace

template <typename Protocol>
StreamServer<Protocol>::StreamServer(boost::asio::io_context& io,
                                     std::shared_ptr<Acceptor> acceptor, IOTimeouts timeouts,
                                     Transport::PicoHttp::PicoHttpStreamHandler handler,
                                     std::shared_ptr<Log::Logger> logger,
                                     std::shared_ptr<ConnectionLimiter> limiter, StreamTuner tuner,
                                     AcceptWatch watch, std::function<void()> roomWanted)
    : io_(io),
      acceptor_(std::move(acceptor)),
      timeouts_(timeouts),
      handler_(std::move(handler)),
      logger_(std::move(logger)),
      limiter_(std::move(limiter)),
      tuner_(std::move(tuner)),
      watch_(std::move(watch)),
      roomWanted_(std::move(roomWanted)) {}

// Arms a single accept. The object must already be owned by a shared_ptr, because the handler
// takes shared_from_this to keep the server alive while the accept is pending. On a closed
// acceptor it returns EBADF and arms nothing, which is how the loop stops when it is resumed after
// Stop.
template <typename Protocol>
std::error_code StreamServer<Protocol>::Start() {
  if (!acceptor_->is_open()) return {EBADF, std::generic_category()};
  // The accept needs a socket to fill, so the stream is made beforehand; the handler's copy keeps
  // that socket alive until completion.
  auto stream = std::make_shared<ConnectionStream>(io_, timeouts_);
  acceptor_->async_accept(stream->Next().GetSocket(), [self = this->shared_from_this(),
                                                       stream](boost::system::error_code ec) {
    AcceptResult result;
    result.error = ec;
    if (ec) {
      // Any failure pauses the loop; only a closed acceptor ends it.
      result.flags = self->acceptor_->is_open() ? AcceptResult::kDelayAcceptError
                                                : AcceptResult::kTerminalAcceptError;
    }
    self->OnAccept(result, stream);
  });
  return {};
}

// Returns before the acceptor is closed: the close runs later on the loop, and the pending accept
// then completes with an error that OnAccept treats as final. Connections already being served are
// not touched.
template <typename Protocol>
std::error_code StreamServer<Protocol>::Stop() {
  if (!acceptor_->is_open()) return {EBADF, std::generic_category()};
  // The loop's one thread closes it, between its accept's completions.
  boost::asio::post(io_, [self = this->shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor_->close(ignored);
  });
  return {};
}

// Runs once for each completed asynchronous accept, and leaves behind a new accept, a retry timer
// or a wait for room, except after a terminal error, when the loop ends.
template <typename Protocol>
void StreamServer<Protocol>::OnAccept(const AcceptResult& result, const ConnectionPtr& stream) {
  if (result.error) {
    uint64_t suppressed = 0;
    if (AcceptErrorLines().Admit(suppressed)) {
      SORN_LOG(logger_, 4) << "Accept Error: " << result.ToString()
                           << ".Acceptor info:" << LocalEndpointToString(*acceptor_)
                           << (suppressed
                                   ? " (" + std::to_string(suppressed) + " similar lines left out)"
                                   : std::string());
    }
    // Leaves before the watch is told, so closing the acceptor on purpose is not reported as a
    // failing listener.
    if (result.flags & AcceptResult::kTerminalAcceptError) return;
    // The watch hears of changes, not of each error: three failures in a row and then a success
    // give one call with true and one with false.
    if (!failing_) {
      failing_ = true;
      if (watch_) watch_(true, result.error.message());
    }
    // The timer is captured by its own handler, since nothing else owns it; destroying it at the
    // end of this block would cancel the wait.
    auto timer = std::make_shared<boost::asio::steady_timer>(io_, kAcceptErrorPause);
    timer->async_wait([self = this->shared_from_this(), timer](boost::system::error_code ec) {
      if (ec) {
        SORN_LOG(self->logger_, 4) << "Delay timer Accept Error: " << ErrorCodeToString(ec)
                                   << LocalEndpointToString(*self->acceptor_);
        return;
      }
      // If the acceptor was closed during the pause, Start returns EBADF and the loop ends here.
      self->Start();
    });
    return;
  }
  if (failing_) {
    failing_ = false;
    SORN_LOG(logger_, 2) << "Accepting again." << LocalEndpointToString(*acceptor_);
    if (watch_) watch_(false, {});
  }
  // The result is not needed: one refused connection does not keep the others in the queue from
  // being taken.
  Serve(stream);
  // The connections already waiting in the kernel's queue are taken in this
  // same turn: one accept per turn would put each of a burst behind the
  // calls of all the connections accepted before it.
  boost::system::error_code ec;
  // Without this the synchronous accept below would block the whole loop once the queue is empty.
  // Now it returns would_block, which ends the batch.
  acceptor_->non_blocking(true, ec);
  // Counting starts at 1 for the connection served above: a batch of 4 would take at most 3 more
  // here. The limiter is asked again each time because Serve has just added to it. Any error ends
  // the batch without a log line; if its cause lasts, the next asynchronous accept meets and
  // reports it.
  for (int taken = 1; !ec && taken < kAcceptBatch && limiter_->MayAccept(); ++taken) {
    auto next = std::make_shared<ConnectionStream>(io_, timeouts_);
    acceptor_->accept(next->Next().GetSocket(), ec);
    if (!ec) Serve(next);
  }
  // The next accept is armed before these connections are read.
  ArmNext();
}

// Prepares one accepted socket and passes it to the handler; false means the connection was
// refused. The slot is attached before the handler runs, because the code that reads requests
// reports its progress through that slot.
template <typename Protocol>
bool StreamServer<Protocol>::Serve(const ConnectionPtr& stream) {
  if (tuner_ && !tuner_(stream->Next())) {
    // Refused before anything was read; accepting goes on as usual.
    stream->CloseIgnoringError();
    return false;
  }
  boost::system::error_code ignored;
  // Answers are first written without waiting (TryWriteSome).
  stream->Next().GetSocket().non_blocking(true, ignored);
  // What the kernel holds of answers is bounded per connection.
  if (const int bytes = limiter_->Bounds().sendBuffer; bytes > 0) {
    stream->Next().GetSocket().set_option(boost::asio::socket_base::send_buffer_size(bytes),
                                          ignored);
  }
  // The closer given to the limiter holds a weak pointer, so being registered there does not keep
  // a connection alive after its last user has let go of it.
  std::weak_ptr<ConnectionStream> weak = stream;
  std::string peer;
  // With no per-peer share set, the address is not looked up at all, which saves a system call per
  // connection.
  const auto key = limiter_->PerPeer() ? PeerOf<Protocol>(stream->Next(), peer) : std::nullopt;
  stream->Next().AttachSlot(limiter_->Add(
      [weak] {
        if (auto s = weak.lock()) s->CloseIgnoringError();
      },
      key));
  // Accepted past the cap: room is made now that someone needs it, unless
  // the newcomer's peer holds its share already (it was closed).
  if (!limiter_->ShedExcess(stream->Next().GetSlot())) {
    uint64_t suppressed = 0;
    if (ShareLines().Admit(suppressed)) {
      SORN_LOG(logger_, 3) << "Connection from " << peer << " refused at the connection limit of "
                           << limiter_->Cap() << ": that address holds its share of "
                           << limiter_->PerPeer() << "."
                           << (suppressed
                                   ? " (" + std::to_string(suppressed) + " similar lines left out)"
                                   : std::string());
    }
    return false;
  }
  handler_(stream);
  return true;
}

// Continues the loop in one of two ways: with an accept armed, or paused with a callback
// registered for when there is room. While paused, new connections wait in the kernel's queue.
template <typename Protocol>
void StreamServer<Protocol>::ArmNext() {
  if (limiter_->MayAccept()) {
    Start();
    return;
  }
  paused_ = true;
  // Busy peers at the cap pause and resume accepting many times a second.
  uint64_t suppressed = 0;
  // Remembered for the callback, so that a resumption is logged only if its pause was and the two
  // lines come in pairs.
  const bool logged = PauseLines().Admit(suppressed);
  if (logged) {
    SORN_LOG(logger_, 3) << "Connection limit of " << limiter_->Cap()
                         << " reached and every call running; accepting paused."
                         << LocalEndpointToString(*acceptor_)
                         << (suppressed ? " (" + std::to_string(suppressed) +
                                              " similar lines left out, with their resumptions)"
                                        : std::string());
  }
  std::weak_ptr<StreamServer> weak = this->weak_from_this();
  // The callback only posts, so accepting restarts in its own turn of the loop and not inside
  // whatever call made the room. It holds the server weakly, but the io_context by reference, so
  // that must outlive the wait.
  limiter_->WaitForRoom([weak, &io = io_, logged] {
    boost::asio::post(io, [weak, logged] {
      auto self = weak.lock();
      if (!self) return;
      self->paused_ = false;
      if (logged) {
        SORN_LOG(self->logger_, 2)
            << "Accepting resumed." << LocalEndpointToString(*self->acceptor_);
      }
      // Asks for room again instead of calling Start: another listener on the same limiter may
      // have taken the place meanwhile, and then this one pauses once more.
      self->ArmNext();
    });
  });
  // Comes after WaitForRoom, so that room made at once by this call finds the waiter already
  // registered.
  if (roomWanted_) roomWanted_();
}

// The member definitions are in this source file, so other files can link only against the
// protocols instantiated here. A further protocol needs its own line.
template class StreamServer<boost::asio::ip::tcp>;
template class StreamServer<boost::asio::local::stream_protocol>;

}  // namespace Sorn::Asio

namespace Sorn::Transport::PicoHttp {

namespace {

Log::LineLimiter& SlowPeerLines() {
  static Log::LineLimiter limiter(20, std::chrono::seconds(10));
  return limiter;
}

// "system:98", as the listen failure lines give a code.
std::string CodeShortText(const boost::system::error_code& ec) {
  return std::string(ec.category().name()) + ":" + std::to_string(ec.value());
}

}  // namespace

// Builds what the listeners share. The logger is copied, not moved, into the handler settings
// because it is used again right after. A maxConnections of zero selects the limiter's default
// cap.
ListenerCore::ListenerCore(boost::asio::io_context& io, Core::AsyncApiProviderPtr provider,
                           Asio::Enqueuer enqueuer, std::shared_ptr<Log::Logger> logger,
                           L10n::LocalizerPtr localizer, const ServerConfig& config,
                           const HeadHandlerFactory& makeHeadHandler)
    : logger_(logger),
      timeouts_{config.readTimeout, config.writeTimeout},
      handler_(makeHeadHandler(RequestHandlerSettings{
                   std::move(provider), std::move(enqueuer), logger, std::move(localizer),
                   config.httpBodySizeLimitInBytes, config.protocolHandlerSpec, config.counters,
                   config.readApart}),
               logger, config.takeConnection),
      limiter_(std::make_shared<Asio::ConnectionLimiter>(
          config.maxConnections ? config.maxConnections : Asio::ConnectionLimiter::DefaultCap(),
          config.bounds, config.counters, config.tally)),
      sweepTimer_(std::make_shared<boost::asio::steady_timer>(io)),
      acceptWatch_(config.acceptWatch),
      roomWanted_(config.roomWanted) {
  // Left to the body because the sweeper copies the timer, the limiter and the logger, which must
  // all be set by then.
  ArmSweep(config.bounds);
}

// Binds the address family, so one configured callback can tell the two listeners apart. With none
// configured the result is an empty function, which StreamServer tests for before calling.
std::function<void(bool failing, const std::string& why)> ListenerCore::AcceptWatch(bool v6) const {
  if (!acceptWatch_) return {};
  return
      [watch = acceptWatch_, v6](bool failing, const std::string& why) { watch(v6, failing, why); };
}

// A wait still pending ends with an error, and the sweeper then lets go of its copies of the
// timer, limiter and logger instead of arming again.
ListenerCore::~ListenerCore() { sweepTimer_->cancel(); }

void ListenerCore::LogBounds(const std::string& prefix) const {
  const auto& bounds = limiter_->Bounds();
  SORN_LOG(logger_, 2) << prefix << "Connection limit: " << limiter_->Cap();
  SORN_LOG(logger_, 2) << prefix << "Request deadlines: head "
                       << Asio::DurationToString(bounds.headTimeout)
                       << " from its first byte; body " << Asio::DurationToString(bounds.bodyGrace)
                       << " and 1 second per " << bounds.bodyMinRate
                       << " bytes. Answer bytes queued at most: " << bounds.queuedAnswerLimit
                       << ", kernel send buffer per connection: " << bounds.sendBuffer;
  // Written when either bound is set, so each half of the line needs a wording for its own bound
  // being off: "any" for the share, "the read deadline" for idle connections.
  if (bounds.perPeer > 0 || bounds.idleTimeout.count() > 0) {
    SORN_LOG(logger_, 2) << prefix << "Connections of one peer address at the limit: "
                         << (bounds.perPeer > 0 ? std::to_string(bounds.perPeer) : "any")
                         << "; idle connections closed after "
                         << (bounds.idleTimeout.count() > 0
                                 ? Asio::DurationToString(bounds.idleTimeout)
                                 : std::string("the read deadline"));
  }
}

void ListenerCore::ArmSweep(const Asio::ConnectionBounds& bounds) {
  using std::chrono::nanoseconds;
  // A tenth of the shorter deadline, kept between 10 and 250 ms: deadlines of 1 s and 5 s give 100
  // ms, 10 s and 20 s give 250 ms, and 50 ms gives 10 ms instead of 5. A missed deadline is thus
  // noticed about one interval late at most, while the lower bound stops a tiny or zero deadline
  // from keeping the loop busy.
  const nanoseconds shorter = std::min(bounds.headTimeout, bounds.bodyGrace);
  // At most a quarter second: requests waiting for the answer bound wait for it.
  const nanoseconds interval = std::clamp<nanoseconds>(shorter / 10, std::chrono::milliseconds(10),
                                                       std::chrono::milliseconds(250));
  // The timer and the limiter, not this object: the wait may end after it.
  struct Sweeper {
    std::shared_ptr<boost::asio::steady_timer> timer;
    std::shared_ptr<Asio::ConnectionLimiter> limiter;
    std::shared_ptr<Log::Logger> logger;
    nanoseconds interval;
    void Arm() const {
      timer->expires_after(interval);
      // Captures a copy of the sweeper, because the one that arms the first wait is a temporary,
      // gone as soon as Arm returns.
      timer->async_wait([self = *this](boost::system::error_code ec) {
        if (ec) return;  // cancelled: the listener is gone
        const std::size_t closed = self.limiter->Sweep();
        uint64_t suppressed = 0;
        // The count is tested first, so sweeps that closed nothing do not use up the allowance for
        // log lines.
        if (closed > 0 && SlowPeerLines().Admit(suppressed)) {
          SORN_LOG(self.logger, 3)
              << "Closed " << closed
              << " connection(s) whose request head or body did not arrive in time"
              << (suppressed ? " (" + std::to_string(suppressed) + " similar lines left out)"
                             : std::string());
        }
        // Armed again only after the sweep is done, so sweeps never overlap or pile up, however
        // long one takes.
        self.Arm();
      });
    }
  };
  Sweeper{sweepTimer_, limiter_, logger_, interval}.Arm();
}

// The logger and localizer are copied into members before the parameters are moved into core_, and
// core_ reads config_, not the moved-from parameter. Members are initialised in declaration order,
// so these must stay declared ahead of core_.
TcpServer::TcpServer(boost::asio::io_context& io, uint16_t port, Core::AsyncApiProviderPtr provider,
                     Asio::Enqueuer enqueuer, std::shared_ptr<Log::Logger> logger,
                     L10n::LocalizerPtr localizer, ServerConfig config,
                     const HeadHandlerFactory& makeHeadHandler)
    : port_(port),
      logger_(logger),
      localizer_(localizer),
      config_(std::move(config)),
      core_(io, std::move(provider), std::move(enqueuer), std::move(logger), std::move(localizer),
            config_, makeHeadHandler),
      acceptor4_(std::make_shared<boost::asio::ip::tcp::acceptor>(io)),
      acceptor6_(std::make_shared<boost::asio::ip::tcp::acceptor>(io)) {
  // Both servers get the same limiter from core_, so the cap and the per-peer shares count IPv4
  // and IPv6 connections together. The acceptors are still closed at this point; Listen opens
  // them.
  server4_ = std::make_shared<TcpStreamServer>(io, acceptor4_, core_.Timeouts(), core_.Handler(),
                                               logger_, core_.Limiter(), Asio::TuneTcpStream,
                                               core_.AcceptWatch(false), core_.RoomWanted());
  server6_ = std::make_shared<TcpStreamServer>(io, acceptor6_, core_.Timeouts(), core_.Handler(),
                                               logger_, core_.Limiter(), Asio::TuneTcpStream,
                                               core_.AcceptWatch(true), core_.RoomWanted());
  SORN_LOG(logger_, 2) << ConfigText();
  core_.LogBounds("");
}

// A pending accept's handler owns its StreamServer, so dropping the pointers here would not end
// the loops. Closing the acceptors makes those accepts complete with a terminal error, which
// releases the servers.
TcpServer::~TcpServer() {
  boost::system::error_code ignored;
  acceptor6_->close(ignored);
  acceptor4_->close(ignored);
}

// Shows the configuration on one line, with fields separated by semicolons. The constructor logs
// it before Listen has run, so endpoints appear as they were given, not as they were bound.
std::string TcpServer::ConfigText() const {
  std::string text;
  text.reserve(4096);
  text += "ServerConfig{";
  if (listenOnPort_) {
    text += "port:" + std::to_string(port_);
  } else {
    text += "endpoint4:" + Asio::EndpointToString(endpoint4_) +
            ";endpoint6:" + Asio::EndpointToString(endpoint6_);
  }
  if (!config_.address.empty()) text += ";address:" + config_.address;
  if (!localizer_) text += ";Localizer not set";
  text += ";readTimeout:" + Asio::DurationToString(config_.readTimeout);
  text += ";writeTimeout:" + Asio::DurationToString(config_.writeTimeout);
  text += ";httpBodySizeLimitInBytes:" + std::to_string(config_.httpBodySizeLimitInBytes);
  text += ";ProtocolHandlerSpec::extractors ";
  const auto& extractors = config_.protocolHandlerSpec.extractors;
  text +=
      extractors.empty() ? std::string("not set") : "count:" + std::to_string(extractors.size());
  text += "}";
  return text;
}

// Opens the wanted families and succeeds if at least one of them listens, so a host without IPv6
// can still serve IPv4. With neither an address nor a port to go by, the endpoints already stored
// are used as they are.
std::error_code TcpServer::Listen() {
  using boost::asio::ip::tcp;
  bool want4 = true;
  bool want6 = true;
  if (!config_.address.empty()) {
    const ListenAddresses resolved = ResolveListenAddress(config_.address);
    if (resolved.addresses.empty()) {
      SORN_LOG(logger_, 3) << "Cannot listen on `" << config_.address << "`: " << resolved.error;
      addressFailure_ = "`" + config_.address + "`: " + resolved.error;
      return Error::MakeErrorCode(Error::kListenFailed);
    }
    want4 = false;
    want6 = false;
    for (const boost::asio::ip::address& address : resolved.addresses) {
      (address.is_v4() ? want4 : want6) = true;
      (address.is_v4() ? endpoint4_ : endpoint6_) = tcp::endpoint(address, port_);
    }
    // A family that is not wanted counts as failed for the test at the end. With an IPv4 address
    // whose bind fails, both results are then set and Listen reports failure; an empty IPv6 result
    // would pass for a working listener.
    if (!want4) listenResult4_ = boost::asio::error::address_family_not_supported;
    if (!want6) listenResult6_ = boost::asio::error::address_family_not_supported;
  } else if (listenOnPort_) {
    endpoint4_ = tcp::endpoint(tcp::v4(), port_);
    endpoint6_ = tcp::endpoint(tcp::v6(), port_);
  }
  if (want4) {
    listenResult4_ = ListenOn(*acceptor4_, endpoint4_, *server4_, false);
    if (listenResult4_) {
      SORN_LOG(logger_, 2) << "IPv4 Failed to listen on: " << Asio::EndpointToString(endpoint4_)
                           << " ec: " << CodeShortText(listenResult4_);
    }
  }
  if (want6) {
    listenResult6_ = ListenOn(*acceptor6_, endpoint6_, *server6_, true);
    if (listenResult6_) {
      SORN_LOG(logger_, 2) << "IPv6 Failed to listen on: " << Asio::EndpointToString(endpoint6_)
                           << " ec: " << CodeShortText(listenResult6_);
    }
  }
  // Kept for ListenFailureText, which leaves out a family that was never tried although its result
  // holds an error.
  want4_ = want4;
  want6_ = want6;
  if (listenResult4_ && listenResult6_) return Error::MakeErrorCode(Error::kListenFailed);
  if (config_.counters) config_.counters->listening.store(true, std::memory_order_relaxed);
  return {};
}

// An address that could not be resolved explains everything, as no socket was tried. Otherwise the
// wanted families that failed are joined by "; ", and the text is empty when none did. It can be
// non-empty after a successful Listen, if just one family failed.
std::string TcpServer::ListenFailureText() const {
  if (!addressFailure_.empty()) return addressFailure_;
  std::string text;
  auto add = [&text](bool wanted, const char* family, const boost::asio::ip::tcp::endpoint& at,
                     const boost::system::error_code& ec) {
    if (!wanted || !ec) return;
    if (!text.empty()) text += "; ";
    text += std::string(family) + " " + Asio::EndpointToString(at) + ": " + ec.message();
  };
  add(want4_, "IPv4", endpoint4_, listenResult4_);
  add(want6_, "IPv6", endpoint6_, listenResult6_);
  return text;
}

// Takes an acceptor from closed to accepting. The error of the first step that fails is returned
// and the acceptor closed again, so no half-configured socket stays behind.
boost::system::error_code TcpServer::ListenOn(boost::asio::ip::tcp::acceptor& acceptor,
                                              boost::asio::ip::tcp::endpoint& endpoint,
                                              TcpStreamServer& server, bool v6) {
  boost::system::error_code ec;
  // Takes the code by value and closes with a separate variable, so that the close cannot
  // overwrite the reason for the failure.
  auto fail = [&acceptor](boost::system::error_code code) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return code;
  };
  if (acceptor.open(endpoint.protocol(), ec)) return fail(ec);
  // Has to precede bind to have effect: it lets a restarted server take its port while old
  // connections on it are still in TIME_WAIT.
  if (acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec)) return fail(ec);
  // Also has to come before bind. The IPv4 listener may already hold the same port, and an IPv6
  // wildcard socket covering IPv4 as well would collide with it.
  if (v6 && acceptor.set_option(boost::asio::ip::v6_only(true), ec)) {
    // Without it this listener would take IPv4 connections too; only it is given up.
    SORN_LOG(logger_, 3) << "IPv6 listener disabled: IPV6_V6ONLY cannot be set on "
                         << Asio::EndpointToString(endpoint) << " ec: " << CodeShortText(ec);
    return fail(ec);
  }
  if (acceptor.bind(endpoint, ec)) return fail(ec);
  // Room in the kernel's queue for a whole cap of connections arriving at
  // once: past the queue a client's handshake is dropped and retried only
  // a second later.
  const int backlog = static_cast<int>(std::max<std::size_t>(128, Limiter().Cap()));
  if (acceptor.listen(backlog, ec)) return fail(ec);
  // Read back because port 0 asks the kernel to choose: the caller's endpoint, passed by
  // reference, then holds the real port. With port 0 each family gets a port of its own.
  const auto local = acceptor.local_endpoint(ec);
  if (ec) return fail(ec);
  endpoint = local;
  SORN_LOG(logger_, 2) << "Listening on: " << Asio::EndpointToString(endpoint);
  // The result can be ignored, as Start fails only on a closed acceptor and this one has just been
  // opened.
  server.Start();
  return {};
}

}  // namespace Sorn::Transport::PicoHttp
