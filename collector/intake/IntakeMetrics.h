#pragma once

// The intake's parts of /metrics: the UDP sockets, the receive pool, the
// receiving thread's drains and the capture writer, each a source of its
// own (the scrape puts the pool's between the sockets' and the drains').

#include <memory>
#include <vector>

#include "collector/intake/BufferPool.h"
#include "collector/intake/SpanFileSinkService.h"
#include "collector/intake/UdpServer.h"
#include "sorn/metrics/Source.h"

std::shared_ptr<const Metrics::Source> MakeUdpSocketMetrics(
    std::vector<std::shared_ptr<const UdpServer::SocketCounters>> sockets);
std::shared_ptr<const Metrics::Source> MakeBufferPoolMetrics(
    std::shared_ptr<const BufferPool> pool);
std::shared_ptr<const Metrics::Source> MakeUdpDrainMetrics(
    std::shared_ptr<const UdpServer::DrainCounters> drains);
// The writer lives until the process ends (main's frame never unwinds).
std::shared_ptr<const Metrics::Source> MakeCaptureWriterMetrics(const SpanFileSinkService& writer);
