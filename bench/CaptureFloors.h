#pragma once

// The capture stages of the intake, measured by thread CPU time over the
// same records, each beside the least the same work can cost:
//   write       the daemon's capture writer (SpanFileSinkService, records
//               queued by the calling thread, CPU of the writer's thread)
//               against the floor: the same record bytes copied into a
//               64 KiB buffer that goes to the file with one write() when full;
//   compression the daemon's CompressFile (libdeflate level 9, one gzip
//               member per 4 MiB) against zlib level 9 as one stream (what
//               the daemon used before) and libdeflate level 9 over the whole
//               file in one buffer (no member boundaries: the floor).
// Figures are per datagram (record) of the capture.

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <libdeflate.h>
#include <zlib.h>

#include "bench/ThreadCpu.h"
#include "collector/capture/CompressFile.h"
#include "collector/capture/ScapFileSink.h"
#include "collector/capture/ScapFormat.h"
#include "collector/intake/SpanFileSinkService.h"

namespace IntakeBench {

struct StageFigure {
  double cpuSeconds = 0;
  std::uint64_t records = 0;
  std::uint64_t inBytes = 0;
  std::uint64_t outBytes = 0;
  bool ok = true;

  double MicrosPerRecord() const { return records == 0 ? 0 : 1e6 * cpuSeconds / records; }
  double Ratio() const { return outBytes == 0 ? 0 : double(inBytes) / double(outBytes); }
};

using SharedBuffer = std::shared_ptr<const SpanFileSinkService::Buffer>;

// The datagrams in pool-sized buffers, as the writer receives them.
inline std::vector<SharedBuffer> ToBuffers(const std::vector<std::string>& datagrams) {
  std::vector<SharedBuffer> out;
  for (const auto& d : datagrams) {
    auto buffer = std::make_shared<SpanFileSinkService::Buffer>();
    std::memcpy(buffer->data(), d.data(), d.size());
    out.push_back(std::move(buffer));
  }
  return out;
}

// The floor of the capture write: framing and a copy per record, one write()
// per 64 KiB.
inline StageFigure BufferedWriteFloor(const std::vector<std::string>& datagrams,
                                      std::uint64_t records, const std::filesystem::path& path) {
  StageFigure figure;
  figure.records = records;
  const double start = ThreadCpuSeconds();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    figure.ok = false;
    return figure;
  }
  constexpr std::size_t kBlock = 64 * 1024;
  std::vector<unsigned char> block(kBlock);
  std::size_t used = 0;
  auto put = [&](const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
      const std::size_t step = std::min(size, kBlock - used);
      std::memcpy(block.data() + used, bytes, step);
      used += step;
      bytes += step;
      size -= step;
      if (used == kBlock) {
        figure.ok = figure.ok && ::write(fd, block.data(), used) == static_cast<ssize_t>(used);
        used = 0;
      }
    }
  };
  put(Scap::kSignature.data(), Scap::kSignature.size());
  const unsigned char version[4] = {Scap::kVersion, 0, 0, 0};
  put(version, sizeof version);
  for (std::uint64_t i = 0; i < records; ++i) {
    const std::string& d = datagrams[i % datagrams.size()];
    const unsigned char header[4] = {static_cast<unsigned char>(d.size() & 0xFF),
                                     static_cast<unsigned char>(d.size() >> 8), 0, 0};
    put(header, sizeof header);
    put(d.data(), d.size());
  }
  figure.ok = figure.ok && ::write(fd, block.data(), used) == static_cast<ssize_t>(used);
  ::close(fd);
  figure.cpuSeconds = ThreadCpuSeconds() - start;
  return figure;
}

// The daemon's capture writer over the same records: queued from this thread,
// written on the writer's thread, whose CPU time is the figure. Files rotate
// at the daemon's default size; they are removed afterwards.
inline StageFigure CaptureWriter(const std::vector<SharedBuffer>& buffers,
                                 const std::vector<std::string>& datagrams, std::uint64_t records,
                                 const std::filesystem::path& dir) {
  StageFigure figure;
  figure.records = records;
  std::vector<std::string> files;
  {
    SpanFileSinkService sink(
        100u << 20,
        [&] {
          files.push_back((dir / ("spans-" + std::to_string(files.size() + 1) + ".scap")).string());
          return files.back();
        },
        [](const std::string&, std::uint64_t) {});
    std::thread writer([&] {
      const double start = ThreadCpuSeconds();
      sink.RunWriter();
      figure.cpuSeconds = ThreadCpuSeconds() - start;
    });
    for (std::uint64_t i = 0; i < records; ++i) {
      const auto k = i % buffers.size();
      sink.Write(Scap::Format::kJaegerAgent, buffers[k],
                 static_cast<std::uint16_t>(datagrams[k].size()));
    }
    sink.StopAfterQueued();
    writer.join();
  }
  for (const auto& f : files) {
    std::error_code ignored;
    std::filesystem::remove(f, ignored);
  }
  return figure;
}

// A capture file of about `bytes` bytes of these datagrams, round robin.
inline std::uint64_t MakeCaptureFile(const std::vector<std::string>& datagrams, std::uint64_t bytes,
                                     const std::string& path) {
  Scap::FileSink sink;
  std::filesystem::remove(path);
  if (sink.Create(path)) {
    return 0;
  }
  std::error_code ec;
  std::uint64_t records = 0, written = 0;
  for (; written < bytes && !ec; ++records) {
    const std::string& d = datagrams[records % datagrams.size()];
    written += sink.WriteRecord(Scap::Format::kJaegerAgent, d.data(),
                                static_cast<std::uint16_t>(d.size()), ec);
  }
  return sink.Flush() || ec ? 0 : records;
}

inline std::string ReadWhole(const std::string& path) {
  std::string bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::error_code ignored;
  bytes.resize(std::filesystem::file_size(path, ignored));
  std::size_t done = 0;
  for (ssize_t n;
       done < bytes.size() && (n = ::read(fd, bytes.data() + done, bytes.size() - done)) > 0;) {
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(done);
  return bytes;
}

// The daemon's compression of a capture file (output removed afterwards).
inline StageFigure CompressFileStage(const std::string& source, std::uint64_t records) {
  StageFigure figure;
  figure.records = records;
  std::string output;
  std::error_code ignored;
  std::filesystem::remove(source + ".gz", ignored);
  const double start = ThreadCpuSeconds();
  figure.ok = !CompressFile(source, output);
  figure.cpuSeconds = ThreadCpuSeconds() - start;
  figure.inBytes = std::filesystem::file_size(source, ignored);
  figure.outBytes = std::filesystem::file_size(output, ignored);
  std::filesystem::remove(output, ignored);
  return figure;
}

// zlib level 9 as one gzip stream (window 15, memory level 8), read and
// written in 64 KiB steps: the compression the daemon used before.
inline StageFigure ZlibNine(const std::string& source, std::uint64_t records,
                            const std::string& output) {
  StageFigure figure;
  figure.records = records;
  const double start = ThreadCpuSeconds();
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  z_stream z{};
  figure.ok = in >= 0 && out >= 0 &&
              deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  std::vector<unsigned char> plain(64 * 1024), packed(64 * 1024);
  for (int flush = Z_NO_FLUSH; figure.ok && flush != Z_FINISH;) {
    const ssize_t got = ::read(in, plain.data(), plain.size());
    figure.ok = got >= 0;
    figure.inBytes += static_cast<std::uint64_t>(std::max<ssize_t>(got, 0));
    flush = got <= 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = plain.data();
    z.avail_in = static_cast<uInt>(std::max<ssize_t>(got, 0));
    do {
      z.next_out = packed.data();
      z.avail_out = static_cast<uInt>(packed.size());
      deflate(&z, flush);
      const std::size_t have = packed.size() - z.avail_out;
      figure.ok = figure.ok && ::write(out, packed.data(), have) == static_cast<ssize_t>(have);
      figure.outBytes += have;
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  ::close(in);
  ::close(out);
  figure.cpuSeconds = ThreadCpuSeconds() - start;
  return figure;
}

// libdeflate level 9 in gzip members of `memberSize` bytes of the file (0:
// the whole file in memory, one member: the floor of the compression, and
// the memory the daemon does not spend).
inline StageFigure LibdeflateMembers(const std::string& source, std::uint64_t records,
                                     const std::string& output, std::size_t memberSize = 0) {
  StageFigure figure;
  figure.records = records;
  const double start = ThreadCpuSeconds();
  const std::string plain = ReadWhole(source);
  const std::size_t step = memberSize == 0 ? std::max<std::size_t>(plain.size(), 1) : memberSize;
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(9);
  std::vector<char> packed(libdeflate_gzip_compress_bound(compressor, step));
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  figure.ok = out >= 0;
  for (std::size_t at = 0; figure.ok && (at < plain.size() || at == 0); at += step) {
    const std::size_t n = std::min(step, plain.size() - at);
    const std::size_t size =
        libdeflate_gzip_compress(compressor, plain.data() + at, n, packed.data(), packed.size());
    figure.ok = size > 0 && ::write(out, packed.data(), size) == static_cast<ssize_t>(size);
    figure.outBytes += size;
    if (n < step) {
      break;
    }
  }
  libdeflate_free_compressor(compressor);
  ::close(out);
  figure.cpuSeconds = ThreadCpuSeconds() - start;
  figure.inBytes = plain.size();
  return figure;
}

}  // namespace IntakeBench
