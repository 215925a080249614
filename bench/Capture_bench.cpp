// Capture stages, by thread CPU time per datagram over the same varied Jaeger
// batches (bench/JaegerBatches.h), each beside its floor (bench/CaptureFloors.h):
//   write        the daemon's capture writer against a 64 KiB buffered write();
//   compression  the daemon's CompressFile (libdeflate level 9 in 4 MiB gzip
//                members) against zlib level 9 as one stream (the daemon's
//                compression before) and libdeflate level 9 over the whole
//                file (the floor), with the compression ratio of each; and
//                CompressFile counting the records and spans on the way, as
//                the store does for a forwarder, against CompressFile alone.
// Interleaved: every repetition runs every variant, the order rotating, and
// the ratios are taken within a repetition; min / median / max over them.
//   capture_bench [--repetitions N] [--records N] [--capture-mb N] [--dir DIR]
// The files go to DIR (default /var/tmp, a disk) and are removed. A
// measurement, never a test.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/CaptureFloors.h"
#include "bench/JaegerBatches.h"
#include "collector/capture/CaptureTally.h"
#include "forward/Translate.h"

namespace {

namespace fs = std::filesystem;
using IntakeBench::StageFigure;

struct Spread {
  double min = 0, median = 0, max = 0;
};

Spread SpreadOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return {v.front(), n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.back()};
}

void Print(const char* label, const std::vector<double>& values, const char* unit) {
  const Spread s = SpreadOf(values);
  std::printf("  %-44s %9.3f / %9.3f / %9.3f %s\n", label, s.min, s.median, s.max, unit);
}

// Every reader the capture files must suit: gzip, Python's gzip module.
bool ReadableByTools(const std::string& gz, const std::string& original) {
  const std::string python =
      "python3 -c 'import gzip, sys; d = gzip.open(sys.argv[1]).read(); "
      "sys.exit(0 if d == open(sys.argv[2], \"rb\").read() else 1)' " +
      gz + " " + original;
  return std::system(("gzip -dc " + gz + " | cmp -s - " + original).c_str()) == 0 &&
         std::system(python.c_str()) == 0;
}

// CompressFile as the store runs it for a forwarder: each file's records
// and their spans (the forwarder's count) tallied from the bytes it reads.
StageFigure CompressFileCounting(const std::string& source, std::uint64_t records) {
  StageFigure figure;
  figure.records = records;
  std::string output;
  std::error_code ignored;
  fs::remove(source + ".gz", ignored);
  const double start = IntakeBench::ThreadCpuSeconds();
  Scap::RecordTally tally(&Forward::CountSpans);
  figure.ok = !CompressFile(source, output, nullptr,
                            [&tally](const unsigned char* data, std::size_t size) {
                              tally.Feed(data, size);
                            }) &&
              tally.Records() == records;
  figure.cpuSeconds = IntakeBench::ThreadCpuSeconds() - start;
  figure.inBytes = fs::file_size(source, ignored);
  figure.outBytes = fs::file_size(output, ignored);
  fs::remove(output, ignored);
  return figure;
}

}  // namespace

int main(int argc, char** argv) {
  int repetitions = 5;
  std::uint64_t records = 10000;
  std::uint64_t captureMb = 64;
  fs::path root = "/var/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--repetitions") {
      repetitions = std::max(3, std::atoi(argv[i + 1]));
    } else if (arg == "--records") {
      records = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (arg == "--capture-mb") {
      captureMb = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (arg == "--dir") {
      root = argv[i + 1];
    } else {
      std::fprintf(stderr, "unknown option %s (see the header of bench/Capture_bench.cpp)\n",
                   arg.c_str());
      return 2;
    }
  }
  std::string templ = (root / "pylo-capture-bench-XXXXXX").string();
  if (!::mkdtemp(templ.data())) {
    std::perror(templ.c_str());
    return 1;
  }
  const fs::path dir = templ;

  const auto datagrams = IntakeBench::MakeDatagrams(512);
  const auto buffers = IntakeBench::ToBuffers(datagrams);
  std::size_t bytes = 0;
  for (const auto& d : datagrams) {
    bytes += d.size();
  }
  const std::string capture = (dir / "capture.scap").string();
  const std::uint64_t captureRecords =
      IntakeBench::MakeCaptureFile(datagrams, captureMb << 20, capture);
  std::printf(
      "%zu datagrams, mean %zu bytes, %d services x %d operations; write stage %llu records, "
      "compression of a %llu MiB capture (%llu records); %d repetitions, files in %s\n",
      datagrams.size(), bytes / datagrams.size(), IntakeBench::kServices, IntakeBench::kOperations,
      static_cast<unsigned long long>(records), static_cast<unsigned long long>(captureMb),
      static_cast<unsigned long long>(captureRecords), repetitions, dir.c_str());

  using Variant = std::function<StageFigure()>;
  const std::vector<std::pair<const char*, Variant>> variants = {
      {"write floor: 64 KiB buffered write()",
       [&] { return IntakeBench::BufferedWriteFloor(datagrams, records, dir / "floor.scap"); }},
      {"capture writer (SpanFileSinkService)",
       [&] { return IntakeBench::CaptureWriter(buffers, datagrams, records, dir); }},
      {"zlib level 9, one stream",
       [&] { return IntakeBench::ZlibNine(capture, captureRecords, capture + ".zlib.gz"); }},
      {"libdeflate level 9, whole file (floor)",
       [&] { return IntakeBench::LibdeflateMembers(capture, captureRecords, capture + ".ld.gz"); }},
      {"CompressFile (libdeflate 9, 4 MiB members)",
       [&] { return IntakeBench::CompressFileStage(capture, captureRecords); }},
      {"libdeflate level 9, 1 MiB members",
       [&] {
         return IntakeBench::LibdeflateMembers(capture, captureRecords, capture + ".ld1.gz",
                                               1 << 20);
       }},
      {"libdeflate level 9, 256 KiB members",
       [&] {
         return IntakeBench::LibdeflateMembers(capture, captureRecords, capture + ".ld256.gz",
                                               256 << 10);
       }},
      {"CompressFile counting records and spans",
       [&] { return CompressFileCounting(capture, captureRecords); }},
  };
  const std::size_t n = variants.size();
  std::vector<std::vector<StageFigure>> figures(n);
  for (int rep = 0; rep < repetitions; ++rep) {
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t v = (k + static_cast<std::size_t>(rep)) % n;
      figures[v].push_back(variants[v].second());
      if (!figures[v].back().ok) {
        std::fprintf(stderr, "%s failed\n", variants[v].first);
      }
      std::error_code ignored;
      fs::remove(dir / "floor.scap", ignored);
    }
    std::printf("repetition %d done\n", rep + 1);
    std::fflush(stdout);
  }

  std::printf("\nCPU per datagram, us (min / median / max over %d repetitions)\n", repetitions);
  for (std::size_t v = 0; v < n; ++v) {
    std::vector<double> us;
    for (const auto& f : figures[v]) {
      us.push_back(f.MicrosPerRecord());
    }
    Print(variants[v].first, us, "us");
  }
  std::printf("\ncompression ratio (input / output)\n");
  for (std::size_t v = 2; v < n; ++v) {
    std::printf("  %-44s %.4f (%+.3f%% of zlib's output)\n", variants[v].first,
                figures[v].front().Ratio(),
                100.0 * (double(figures[v].front().outBytes) / figures[2].front().outBytes - 1));
  }
  auto ratio = [&](std::size_t a, std::size_t b) {
    std::vector<double> r;
    for (int rep = 0; rep < repetitions; ++rep) {
      r.push_back(figures[a][rep].cpuSeconds / figures[a][rep].records /
                  (figures[b][rep].cpuSeconds / figures[b][rep].records));
    }
    return r;
  };
  std::printf("\nratios within a repetition (min / median / max)\n");
  Print("capture writer / buffered write() floor (goal <= 2)", ratio(1, 0), "x");
  Print("CompressFile / zlib level 9", ratio(4, 2), "x");
  Print("CompressFile / libdeflate whole file", ratio(4, 3), "x");
  Print("zlib level 9 / libdeflate whole file", ratio(2, 3), "x");
  Print("CompressFile counting (forwarding on) / CompressFile", ratio(7, 4), "x");

  std::string output;
  std::error_code ignored;
  fs::remove(capture + ".gz", ignored);
  const bool readable = !CompressFile(capture, output) && ReadableByTools(output, capture);
  std::printf("\nCompressFile output read back whole by gzip -d and Python's gzip: %s\n",
              readable ? "yes" : "NO");
  fs::remove_all(dir, ignored);
  return 0;
}
