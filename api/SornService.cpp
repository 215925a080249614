#include "api/SornService.h"

#include "api/LoggerEx.h"
#include "api/ServiceEnqueuer.h"
#include "sorn/http/Server.h"

SornService::SornService(std::shared_ptr<StatsService> stats,
                         std::shared_ptr<SpanProcessorService> spanProcessor,
                         int32_t reverseProxyPort)
    : stats_(std::move(stats)),
      spanProcessor_(std::move(spanProcessor)),
      reverseProxyPort_(reverseProxyPort) {
  // Every transport line is written on this service's channel.
  auto transportLogger = std::make_shared<LoggerEx>(logger_);
  // No provider yet: the server answers what it can from the request head alone.
  server_ = std::make_shared<Sorn::Transport::PicoHttp::AsioTcpApiServer>(
      GetIoContext(), kApiPort, nullptr, Sorn::Asio::MakeServiceEnqueuer(*this), transportLogger,
      nullptr, Sorn::Transport::PicoHttp::ServerConfig{});
  server_->Listen();
}

SornService::~SornService() = default;
