#pragma once

// The capture store's part of /metrics: files finished, compressed,
// deleted and waiting (SpanFileStoreService's PYLO_CAPTURE_STORE_METRICS),
// and the bytes of the capture files in its directory.

#include <cstdint>
#include <memory>
#include <string>

#include "collector/capture/SpanFileStoreService.h"
#include "sorn/metrics/Source.h"

std::shared_ptr<const Metrics::Source> MakeCaptureStoreMetrics(
    std::shared_ptr<const SpanFileStoreService> store);

// The bytes of the capture files in the directory (spans-*.scap and their ".gz").
std::uint64_t CaptureDiskBytes(const std::string& directory);
