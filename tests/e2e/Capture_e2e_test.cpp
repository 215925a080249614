// The capture files and the log files of the real service: what the
// directories hold after start-up, after datagrams and after a clean stop.

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/Harness.h"
#include "tests/support/AgentDatagram.h"
#include "tests/support/CaptureFiles.h"
#include "tests/support/LogHeader.h"
#include "tests/support/WaitUntil.h"

namespace {

using nlohmann::json;
using PyloE2e::Harness;
using namespace std::chrono_literals;
using namespace CaptureTest;
namespace fs = std::filesystem;

using PyloE2e::kRunning;
const std::string kHeader(
    "\x6E\x3C\xB9\x83\x5B\xDD\x4F\x3B\x91\x80\x55\x89\xE3\xD4\xF5\xDA\x01\x00\x00\x00", 20);

using Testing::WaitUntil;

using PyloE2e::UdpQueued;

// A counter of this network namespace's UDP statistics: "InDatagrams" (read
// by a receiver) or "InErrors" (dropped by the kernel, e.g. for a full
// receive buffer).
std::uint64_t UdpCounter(const std::string& name) {
  std::ifstream in("/proc/net/snmp");
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Udp: ")) {
      continue;
    }
    std::istringstream fields(line.substr(5));
    std::vector<std::string> values{std::istream_iterator<std::string>(fields), {}};
    if (names.empty()) {
      names = values;
      continue;
    }
    for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
      if (names[i] == name) {
        return std::stoull(values[i]);
      }
    }
  }
  return 0;
}

bool SendPaced(const std::string& payload) {
  return Harness::SendUdp(payload) && WaitUntil([] { return UdpQueued() == 0; });
}

// An independent reader of the layout: a few lines of Python print, for
// each .scap or .scap.gz file, one line per record (continued records
// joined): "<format> <length>
// <payload in hex, or its SHA-1 when longer than 64 bytes>". One interpreter
// reads all files.
std::map<fs::path, std::vector<std::string>> ParseWithPython(const std::vector<fs::path>& paths) {
  static const char* kScript = R"PY(
import gzip, hashlib, struct, sys
for p in sys.argv[1:]:
    print('==', p)
    data = (gzip.open if p.endswith('.gz') else open)(p, 'rb').read()
    assert data[:16] == bytes.fromhex('6e3cb9835bdd4f3b91805589e3d4f5da'), 'signature'
    assert struct.unpack_from('<I', data, 16)[0] == 1, 'version'
    i, joined = 20, b''
    while i < len(data):
        length, fmt, flags = struct.unpack_from('<HBB', data, i)
        assert flags in (0, 1) and i + 4 + length <= len(data), 'record at %d' % i
        joined += data[i + 4:i + 4 + length]
        i += 4 + length
        if flags == 1:
            continue
        payload, joined = joined, b''
        print(fmt, len(payload), payload.hex() if len(payload) <= 64 else hashlib.sha1(payload).hexdigest())
    assert not joined, 'continued record at the end'
)PY";
  std::string command = "python3 -c \"$(cat <<'EOF'\n" + std::string(kScript) + "\nEOF\n)\"";
  for (const auto& path : paths) {
    command += " " + path.string();
  }
  const auto result = RunCommand(command + " 2>&1");
  std::map<fs::path, std::vector<std::string>> files;
  std::vector<std::string>* current = nullptr;
  std::istringstream in(result.output);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("== ")) {
      current = &files[line.substr(3)];
    } else if (current) {
      current->push_back(line);
    }
  }
  if (result.status != 0) {
    files["python failed"].push_back(result.output.substr(0, 2000));
  }
  return files;
}

std::string Hex(const std::string& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

std::string PythonLine(const std::string& payload) {
  if (payload.size() <= 64) {
    return "0 " + std::to_string(payload.size()) + " " + Hex(payload);
  }
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), digest);
  return "0 " + std::to_string(payload.size()) + " " +
         Hex(std::string(reinterpret_cast<char*>(digest), sizeof digest));
}

json CaptureConfig(const Harness& pylo, const json& maxFileSize, int maxFileNum) {
  json config = pylo.BaseConfig();
  config["spanCapture"]["maxFileSize"] = maxFileSize;
  config["spanCapture"]["maxFileNum"] = maxFileNum;
  config["bufferPool"]["size"] = 600;
  // Capturing does not depend on the API; without it the service starts faster.
  config["sornServices"]["enabled"] = false;
  return config;
}

std::string Gzip(const std::string& bytes) {
  TempDir tmp;
  WriteBytes(tmp / "f", bytes);
  RunCommand("gzip -n " + tmp / "f");
  return ReadBytes(tmp / "f.gz");
}

TEST(CaptureE2e, DirectoryAtStart) {
  const std::string leftover = kHeader + std::string("\x03\0\0\0abc", 7);
  const struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // name -> bytes; "/" marks a directory
    std::set<std::string> after;
    const char* newFile;
  } cases[] = {
      {"empty", {}, {"spans-1.scap"}, "spans-1.scap"},
      {"compressed and leftover",
       {{"spans-3.scap.gz", Gzip("three")}, {"spans-5.scap", leftover}},
       {"spans-3.scap.gz", "spans-5.scap.gz", "spans-6.scap"},
       "spans-6.scap"},
      // An existing .gz is never overwritten: both stay.
      {"duplicates",
       {{"spans-2.scap", leftover}, {"spans-2.scap.gz", Gzip("partial")}},
       {"spans-2.scap", "spans-2.scap.gz", "spans-3.scap"},
       "spans-3.scap"},
      {"ignored names",
       {{"spans-x.scap", "x"}, {"trace-1.scap", "t"}, {"spans-1.log", "l"}, {"spans-9.scap", "/"}},
       {"spans-x.scap", "trace-1.scap", "spans-1.log", "spans-9.scap", "spans-1.scap"},
       "spans-1.scap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness pylo;
    for (const auto& [name, bytes] : c.files) {
      if (bytes == "/") {
        fs::create_directory(pylo.CaptureDir() / name);
      } else {
        WriteBytes(pylo.CaptureDir() / name, bytes);
      }
    }
    pylo.Start(pylo.BaseConfig());
    ASSERT_TRUE(pylo.WaitForLine(kRunning));
    EXPECT_TRUE(pylo.WaitForLine("sub=SpanFileStoreService] Using span capture directory: `" +
                                 pylo.CaptureDir().string() +
                                 "`, max number of span capture files: 5."));
    EXPECT_TRUE(WaitUntil([&] { return Names(pylo.CaptureDir()) == c.after; }))
        << ::testing::PrintToString(Names(pylo.CaptureDir()));
    pylo.Signal(SIGTERM);
    ASSERT_EQ(pylo.WaitExit(), 0);
    EXPECT_EQ(ReadBytes(pylo.CaptureDir() / c.newFile), kHeader);
    for (const auto& name : c.after) {
      if (name.ends_with(".gz")) {
        EXPECT_EQ(RunCommand("gzip -t " + (pylo.CaptureDir() / name).string()).status, 0) << name;
      }
    }
    if (c.files.count("spans-5.scap")) {
      EXPECT_EQ(RunCommand("zcat " + (pylo.CaptureDir() / "spans-5.scap.gz").string()).output,
                leftover);
      EXPECT_EQ(RunCommand("zcat " + (pylo.CaptureDir() / "spans-3.scap.gz").string()).output,
                "three");
    }
    if (c.files.count("spans-2.scap")) {
      EXPECT_EQ(RunCommand("zcat " + (pylo.CaptureDir() / "spans-2.scap.gz").string()).output,
                "partial");
      EXPECT_EQ(ReadBytes(pylo.CaptureDir() / "spans-2.scap"), leftover);
    }
  }
}

TEST(CaptureE2e, CaptureDirectoryThroughASymbolicLink) {
  Harness pylo;
  fs::create_directory(pylo.Dir() / "real");
  fs::create_directory_symlink(pylo.Dir() / "real", pylo.Dir() / "link");
  json config = pylo.BaseConfig();
  config["spanCapture"]["directory"] = (pylo.Dir() / "link").string();
  pylo.Start(config);
  ASSERT_TRUE(pylo.WaitForLine(kRunning));
  pylo.Signal(SIGTERM);
  ASSERT_EQ(pylo.WaitExit(), 0);
  EXPECT_EQ(ReadBytes(pylo.Dir() / "real/spans-1.scap"), kHeader);
}

TEST(CaptureE2e, UnusableCaptureDirectoryIsFatal) {
  const struct {
    const char* path;
    std::string message;  // what follows the directory
  } cases[] = {
      {"file", "\"` is not a directory. Cannot store span capture (.scap) files it it."},
      {"no/such", "\""},
  };
  for (const auto& c : cases) {
    Harness pylo;
    WriteBytes(pylo.Dir() / "file", "");
    const auto path = (pylo.Dir() / c.path).string();
    json config = pylo.BaseConfig();
    config["spanCapture"]["directory"] = path;
    pylo.Start(config);
    EXPECT_EQ(pylo.WaitExit(), 1) << c.path;
    const std::string message = std::string(c.path) == "file"
                                    ? "`\"" + path + c.message
                                    : "Failed to create directory \"" + path + c.message;
    const auto line = pylo.WaitForLine(
        "[Originator@4092 sub=SpanFileStoreService] Key `/spanCapture/directory`: " + message, 0s);
    ASSERT_TRUE(line) << message;
    EXPECT_TRUE(line->ends_with(message)) << *line;
    EXPECT_NE(line->find(" error pylo["), std::string::npos) << *line;
    EXPECT_TRUE(pylo.WaitForLine("sub=Default] Terminating application.", 0s));
    EXPECT_FALSE(pylo.WaitForLine(kRunning, 0s));
  }
}

TEST(CaptureE2e, DatagramsAreRecordedByteForByte) {
  Harness pylo;
  pylo.Start(CaptureConfig(pylo, 1024 * 1024, 5));
  ASSERT_TRUE(pylo.WaitForLine(kRunning));
  std::string binary;
  for (int i = 0; i < 1000; ++i) {
    binary += static_cast<char>(i * 7);
  }
  const std::vector<std::string> datagrams = {"", "abc", binary, std::string(65507, '\xA5')};
  for (const auto& d : datagrams) {
    ASSERT_TRUE(SendPaced(d));
  }
  pylo.Signal(SIGTERM);
  ASSERT_EQ(pylo.WaitExit(), 0);

  std::string expected = kHeader;
  std::vector<std::string> lines;
  for (const auto& d : datagrams) {
    const auto n = d.size();
    expected += std::string{static_cast<char>(n & 0xFF), static_cast<char>(n >> 8), '\0', '\0'} + d;
    lines.push_back(PythonLine(d));
  }
  const auto path = pylo.CaptureDir() / "spans-1.scap";
  EXPECT_EQ(ReadBytes(path), expected);
  EXPECT_EQ(ParseWithPython({path}), (std::map<fs::path, std::vector<std::string>>{{path, lines}}));
  const auto capture = ReadCapture(path.string());
  EXPECT_FALSE(capture.error) << capture.error.message();
  EXPECT_EQ(capture.records.size(), datagrams.size());
}

// Records reach the disk within one flush period (5 s) while the service
// runs, not only at a stop or a rotation.
TEST(CaptureE2e, RecordsAreFlushedPeriodicallyWhileRunning) {
  Harness pylo;
  pylo.Start(CaptureConfig(pylo, 1024 * 1024, 5));
  ASSERT_TRUE(pylo.WaitForLine(kRunning));
  const auto path = pylo.CaptureDir() / "spans-1.scap";
  ASSERT_TRUE(SendPaced("periodic"));
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return ReadBytes(path).size() == kHeader.size() + 4 + 8; }, 20s));
  // Five seconds and some slack for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 8s);
  EXPECT_EQ(pylo.WaitExit(0ms), std::nullopt);
  pylo.Signal(SIGTERM);
  ASSERT_EQ(pylo.WaitExit(), 0);
}

TEST(CaptureE2e, RotationBoundaries) {
  const struct Case {
    const char* name;
    json maxFileSize;
    std::size_t size;
    std::vector<std::size_t> recordsPerFile;  // the last file is the open one
  } cases[] = {
      {"maximum 0: one record per file", 0, 10, {1, 1, 1, 0}},
      {"1000 with 496-byte datagrams", 1000, 496, {3, 2}},
      {"largest 64-bit value", 18446744073709551615u, 65507, {12}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness pylo;
    pylo.Start(CaptureConfig(pylo, c.maxFileSize, 10));
    ASSERT_TRUE(pylo.WaitForLine(kRunning));
    std::size_t total = 0;
    for (auto n : c.recordsPerFile) {
      total += n;
    }
    for (std::size_t i = 0; i < total; ++i) {
      ASSERT_TRUE(SendPaced(std::string(c.size, static_cast<char>('a' + i))));
    }
    // Finished files are compressed; the open one stays as it is.
    std::set<std::string> names;
    for (std::size_t f = 1; f <= c.recordsPerFile.size(); ++f) {
      names.insert("spans-" + std::to_string(f) +
                   (f < c.recordsPerFile.size() ? ".scap.gz" : ".scap"));
    }
    EXPECT_TRUE(WaitUntil([&] { return Names(pylo.CaptureDir()) == names; }))
        << ::testing::PrintToString(Names(pylo.CaptureDir()));
    pylo.Signal(SIGTERM);
    ASSERT_EQ(pylo.WaitExit(), 0);
    char next = 'a';
    std::vector<fs::path> paths;
    std::map<fs::path, std::vector<std::string>> expected;
    for (std::size_t f = 0; f < c.recordsPerFile.size(); ++f) {
      const auto path =
          pylo.CaptureDir() / ("spans-" + std::to_string(f + 1) +
                               (f + 1 < c.recordsPerFile.size() ? ".scap.gz" : ".scap"));
      paths.push_back(path);
      auto& lines = expected[path];
      for (std::size_t r = 0; r < c.recordsPerFile[f]; ++r) {
        lines.push_back(PythonLine(std::string(c.size, next++)));
      }
    }
    EXPECT_EQ(ParseWithPython(paths), expected);
  }
}

// A burst that the intake has taken but the capture writer has not yet
// written when SIGTERM arrives: the writer drains its queue before exiting.
TEST(CaptureE2e, CleanStopLosesNoReceivedDatagram) {
  // The writer's lag at the signal varies from run to run: a few rounds.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Harness pylo;
    // Every record finishes its file, so the writer falls behind the intake.
    pylo.Start(CaptureConfig(pylo, 0, -1));
    ASSERT_TRUE(pylo.WaitForLine(kRunning));
    const auto readBefore = UdpCounter("InDatagrams");
    const auto droppedBefore = UdpCounter("InErrors");
    // As many small datagrams as the socket's receive buffer holds at once.
    constexpr std::uint64_t kCount = 150;
    for (std::uint64_t i = 0; i < kCount; ++i) {
      ASSERT_TRUE(Harness::SendUdp("datagram " + std::to_string(i)));
    }
    // Signal as soon as the intake has read every datagram the kernel did
    // not drop, while the writer still has records queued.
    std::uint64_t read = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
          read = UdpCounter("InDatagrams") - readBefore;
          return read + UdpCounter("InErrors") - droppedBefore >= kCount;
        },
        30s, 50us));
    pylo.Signal(SIGTERM);
    ASSERT_EQ(pylo.WaitExit(), 0);

    // The store may have been stopped half-way through a file: where both
    // forms exist, the original is the complete one.
    std::map<long, fs::path> files;
    for (const auto& name : Names(pylo.CaptureDir())) {
      const long number = std::stol(name.substr(6));
      if (!name.ends_with(".gz") || !files.count(number)) {
        files[number] = pylo.CaptureDir() / name;
      }
    }
    std::vector<fs::path> paths;
    for (const auto& [number, path] : files) {
      paths.push_back(path);
    }
    const auto parsed = ParseWithPython(paths);
    ASSERT_EQ(parsed.size(), paths.size());
    std::vector<int> received;
    for (const auto& path : paths) {
      for (const auto& line : parsed.at(path)) {
        // "0 <length> <hex of "datagram N">"
        std::istringstream fields(line);
        std::string format, length, hex;
        fields >> format >> length >> hex;
        const std::string prefix = Hex("datagram ");
        ASSERT_EQ(format, "0") << path;
        ASSERT_TRUE(hex.starts_with(prefix)) << path << ": " << line;
        std::string digits;
        for (std::size_t i = prefix.size(); i + 1 < hex.size(); i += 2) {
          digits += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        }
        received.push_back(std::stoi(digits));
      }
    }
    EXPECT_EQ(received.size(), read);
    EXPECT_GT(read, 0u);
    EXPECT_TRUE(std::is_sorted(received.begin(), received.end()));
    EXPECT_EQ(std::set<int>(received.begin(), received.end()).size(), received.size());
  }
}

// Varied datagrams of 1-8 KB (40 MB) at a steady 20,000 a second, with the pool of
// the shipped configuration: the capture holds every datagram the kernel
// handed to the service, byte for byte and in order. Only the kernel may
// lose any (a full receive queue), never the pool.
TEST(CaptureE2e, PacedLoadCapturesEveryDatagramTheKernelDelivered) {
  Harness pylo;
  json config = CaptureConfig(pylo, json(std::int64_t{1} << 40), 10);
  config["bufferPool"]["size"] = 512;
  pylo.Start(config);
  ASSERT_TRUE(pylo.WaitForLine(kRunning));
  std::mt19937 random(53);
  // More bytes than the pool holds: space must come back on the way.
  constexpr int kCount = 9000;
  std::vector<std::string> sent;
  for (int i = 0; i < kCount; ++i) {
    std::string payload = "paced " + std::to_string(i) + " ";
    payload.resize(1000 + random() % 7000);
    for (std::size_t b = 16; b < payload.size(); ++b) {
      payload[b] = static_cast<char>(random());
    }
    sent.push_back(std::move(payload));
  }
  const auto readBefore = UdpCounter("InDatagrams");
  const auto droppedBefore = UdpCounter("InErrors");
  // Bursts of 20 every millisecond; the clock paces the sender only.
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < kCount; ++i) {
    if (i % 20 == 0) {
      std::this_thread::sleep_until(next);
      next += 1ms;
    }
    ASSERT_TRUE(Harness::SendUdp(sent[i]));
  }
  std::uint64_t read = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        read = UdpCounter("InDatagrams") - readBefore;
        return read + UdpCounter("InErrors") - droppedBefore >= kCount;
      },
      30s));
  pylo.Signal(SIGTERM);
  ASSERT_EQ(pylo.WaitExit(), 0);

  std::map<std::string, int> index;  // the Python line of each datagram sent
  for (int i = 0; i < kCount; ++i) {
    index[PythonLine(sent[i])] = i;
  }
  std::vector<fs::path> paths;
  for (const auto& name : Names(pylo.CaptureDir())) {
    paths.push_back(pylo.CaptureDir() / name);
  }
  std::sort(paths.begin(), paths.end());
  std::vector<int> captured;
  for (const auto& [path, lines] : ParseWithPython(paths)) {
    for (const auto& line : lines) {
      const auto it = index.find(line);
      ASSERT_NE(it, index.end()) << path << ": not a datagram sent: " << line.substr(0, 80);
      captured.push_back(it->second);
    }
  }
  EXPECT_EQ(captured.size(), read) << "kernel drops: " << UdpCounter("InErrors") - droppedBefore;
  EXPECT_TRUE(std::is_sorted(captured.begin(), captured.end()));
  EXPECT_EQ(std::set<int>(captured.begin(), captured.end()).size(), captured.size());
  EXPECT_EQ(pylo.CountLines(", dropped: 0."), pylo.CountLines("Buffers allocated: "));
}

// Bytes in use on the file system holding the path.
std::uint64_t UsedBytes(const fs::path& path) {
  struct statvfs stats {};
  if (::statvfs(path.c_str(), &stats) != 0) {
    return 0;
  }
  return (stats.f_blocks - stats.f_bfree) * stats.f_frsize;
}

// "name=size" of each file in the directory, with the bytes its blocks take
// when that differs.
std::string Sizes(const fs::path& dir) {
  std::string sizes;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    struct stat stats {};
    if (::stat(entry.path().c_str(), &stats) != 0) {
      continue;
    }
    sizes += " " + entry.path().filename().string() + "=" + std::to_string(stats.st_size);
    const auto blocks = static_cast<std::uint64_t>(stats.st_blocks) * 512;
    if (blocks != static_cast<std::uint64_t>(stats.st_size)) {
      sizes += "/" + std::to_string(blocks);
    }
  }
  return sizes;
}

// The time stamp of a log line ("... 2026-12-16T13:42:41.305Z ..."), since
// the epoch; zero without one.
std::chrono::milliseconds LineTime(const std::string& line) {
  std::smatch match;
  if (!std::regex_search(line, match,
                         std::regex(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{3})Z)"))) {
    return {};
  }
  std::tm time{};
  time.tm_year = std::stoi(match[1]) - 1900;
  time.tm_mon = std::stoi(match[2]) - 1;
  time.tm_mday = std::stoi(match[3]);
  time.tm_hour = std::stoi(match[4]);
  time.tm_min = std::stoi(match[5]);
  time.tm_sec = std::stoi(match[6]);
  return std::chrono::seconds(::timegm(&time)) + std::chrono::milliseconds(std::stoi(match[7]));
}

// Largest datagrams of text-like bytes, which compress (slowly) as span data does.
std::vector<std::string> FloodPayloads() {
  std::mt19937 random(11);
  std::vector<std::string> payloads(16);
  for (auto& payload : payloads) {
    payload.resize(65507);
    for (auto& c : payload) {
      c = "abcdefghijklmnop0123456789-_.:/{"[random() % 32];
    }
  }
  return payloads;
}

TEST(CaptureE2e, DiskStaysWithinTheBoundUnderAFlood) {
  Harness pylo;
  // A small capture file system: were the files waiting for compression not
  // counted, they would fill it within a second and the service would end.
  constexpr std::uint64_t kMaxFileSize = 2 << 20;
  constexpr int kMaxFileNum = 4;
  ASSERT_EQ(::mount("tmpfs", pylo.CaptureDir().c_str(), "tmpfs", 0, "size=24m"), 0);
  pylo.Start(CaptureConfig(pylo, kMaxFileSize, kMaxFileNum));
  ASSERT_TRUE(pylo.WaitForLine(kRunning));

  std::atomic<bool> flooding = true;
  std::uint64_t highWater = 0;  // watcher's until joined
  std::string atHighWater;      // what the directory held then (listed just after)
  std::thread watcher([&] {
    while (flooding) {
      const auto used = UsedBytes(pylo.CaptureDir());
      if (used > highWater) {
        highWater = used;
        atHighWater = Sizes(pylo.CaptureDir());
      }
      std::this_thread::sleep_for(200us);
    }
  });
  const auto payloads = FloodPayloads();
  const auto readBefore = UdpCounter("InDatagrams");
  const auto start = std::chrono::steady_clock::now();
  // Until several files were given up, and at least 200 MB were offered.
  std::uint64_t sent = 0;
  while (sent < 3200 || pylo.CountLines("datagram(s) given up.") == 0) {
    Harness::SendUdp(payloads[sent % payloads.size()]);
    ++sent;
    if (sent % 256 == 0) {
      ASSERT_EQ(pylo.WaitExit(0ms), std::nullopt) << "the service ended during the flood";
    }
    ASSERT_LT(std::chrono::steady_clock::now() - start, 120s) << "no file was given up";
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto read = UdpCounter("InDatagrams") - readBefore;
  // Watch until the store has caught up: the files still waiting for
  // compression are compressed (or given up) and the oldest pruned.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return UdpQueued() == 0 &&
               Names(pylo.CaptureDir()).size() <= static_cast<std::size_t>(kMaxFileNum);
      },
      120s))
      << ::testing::PrintToString(Names(pylo.CaptureDir()));
  flooding = false;
  watcher.join();

  // What may be on disk at once: maxFileNum capture files (the one being
  // written, and the compressed, compressing or waiting ones the store
  // counts), one more finished file on its way to the store (the writer
  // does not wait for the store's loop to count it), and the .gz copy of
  // each compression in progress, done or not (the original goes only when
  // the loop takes the result), no larger than its source as these
  // payloads compress. A file passes the size by one record at most and
  // takes whole pages; the health check's probe file takes one.
  constexpr int kCompressions = std::clamp(kMaxFileNum - 2, 1, 4);
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t file = (20 + kMaxFileSize + 65511 + page - 1) / page * page;
  const std::uint64_t bound = (kMaxFileNum + 1 + kCompressions) * file + page;
  std::cerr << "flood: " << read << " datagrams of 65507 bytes read in " << seconds
            << " s; capture disk high-water mark " << highWater << " bytes (bound " << bound
            << ")\n";
  EXPECT_LE(highWater, bound) << "the directory just after: " << atHighWater;
  EXPECT_EQ(pylo.WaitExit(0ms), std::nullopt) << "the service ended during the flood";
  const auto warning = pylo.WaitForLineMatching(
      std::regex(" warning pylo.*sub=SpanFileStoreService\\] Span capture files arrive faster than "
                 "they are compressed: [1-9][0-9]* waiting file\\(s\\) removed uncompressed, "
                 "[1-9][0-9]* datagram\\(s\\) given up."));
  EXPECT_TRUE(warning);
  pylo.Signal(SIGTERM);
  ASSERT_EQ(pylo.WaitExit(), 0);
  // One warning a minute at most: files given up after the first one are
  // told a minute later, which a slow catch-up may have reached.
  std::vector<std::chrono::milliseconds> warnings;
  for (const auto& line : pylo.Lines()) {
    if (line.find("datagram(s) given up.") != std::string::npos) {
      warnings.push_back(LineTime(line));
    }
  }
  ASSERT_FALSE(warnings.empty());
  for (std::size_t i = 1; i < warnings.size(); ++i) {
    EXPECT_GE(warnings[i] - warnings[i - 1], 59s) << i;
  }
  // A compression that the stop cut short leaves its source and a partial
  // .gz copy; the next start compresses the source again over that copy.
  const auto names = Names(pylo.CaptureDir());
  std::size_t kept = 0;
  for (const auto& name : names) {
    kept += !(name.ends_with(".gz") && names.count(name.substr(0, name.size() - 3)) != 0);
  }
  EXPECT_LE(kept, static_cast<std::size_t>(kMaxFileNum)) << ::testing::PrintToString(names);
}

// Resident memory of a process, in bytes (0 once it is gone).
std::uint64_t ResidentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) {
      return std::stoull(line.substr(6)) * 1024;
    }
  }
  return 0;
}

// "<prefix><n>" padded with 'x' to `length` bytes: a name never seen before.
std::string NewName(const std::string& prefix, std::uint64_t n, std::size_t length) {
  std::string name = prefix + std::to_string(n);
  name.resize(std::max(length, name.size()), 'x');
  return name;
}

std::string NamedBatch(const std::string& service, const std::vector<std::string>& operations) {
  jaegertracing::thrift::Batch batch;
  batch.process.serviceName = service;
  for (std::size_t i = 0; i < operations.size(); ++i) {
    jaegertracing::thrift::Span span;
    span.traceIdLow = 1;
    span.spanId = static_cast<std::int64_t>(i) + 1;
    span.operationName = operations[i];
    span.startTime = 1700000000000000LL;
    span.duration = 10;
    batch.spans.push_back(span);
  }
  return AgentDatagram::EmitBatch(batch);
}

TEST(StatsE2e, ResidentMemoryStaysFlatUnderAFloodOfNewLongNames) {
  Harness pylo;
  // The sanitizer's quarantine of freed blocks would itself look like growth.
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  pylo.Start(pylo.BaseConfig(),
             {"ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=0"});
  ASSERT_TRUE(pylo.WaitForLine(kRunning));

  // Fill the registry with the longest names still counted, 200 pairs a datagram.
  std::uint64_t n = 0;
  const auto batchOfNew = [&](std::size_t serviceLength, std::size_t operationLength, int spans) {
    std::vector<std::string> operations;
    for (int i = 0; i < spans; ++i) {
      operations.push_back(NewName("op-", n++, operationLength));
    }
    return NamedBatch(NewName("svc-", n++, serviceLength), operations);
  };
  const std::string full = "The statistics registry is full";
  for (int i = 0; i < 1000 && pylo.CountLines(full) == 0; ++i) {
    ASSERT_TRUE(SendPaced(batchOfNew(256, 256, 200)));
  }
  ASSERT_TRUE(pylo.WaitForLine(full));

  // Then new names at the bound and past it, each datagram a new service.
  // The first kWarmUp datagrams see every name length once, so that the
  // allocator holds a block of each size before RSS is sampled.
  constexpr int kWarmUp = 2000;
  std::vector<std::uint64_t> samples;
  auto measuredSince = std::chrono::steady_clock::time_point::max();
  for (int i = 0; i < kWarmUp + 4000; ++i) {
    if (i == kWarmUp) {
      measuredSince = std::chrono::steady_clock::now();
    }
    if (std::chrono::steady_clock::now() - measuredSince > 8s) {
      break;
    }
    const std::size_t length = i % 2 == 0 ? 256 : 257 + (i / 2) % 1000;
    ASSERT_TRUE(SendPaced(batchOfNew(length, length, 40))) << i;
    if (i >= kWarmUp && i % 25 == 0) {
      samples.push_back(ResidentBytes(pylo.Pid()));
      ASSERT_EQ(pylo.WaitExit(0ms), std::nullopt) << "the service ended during the flood";
    }
  }
  ASSERT_GE(samples.size(), 12u) << "too few datagrams went through";
  const std::size_t third = samples.size() / 3;
  const auto mean = [&](std::size_t from) {
    std::uint64_t sum = 0;
    for (std::size_t i = from; i < from + third; ++i) {
      sum += samples[i];
    }
    return sum / third;
  };
  const std::uint64_t first = mean(0);
  const std::uint64_t last = mean(samples.size() - third);
  std::cerr << "flood of new names: RSS " << first << " -> " << last << " bytes\n";
  EXPECT_LT(last, first + (8u << 20)) << first << " -> " << last;
  EXPECT_EQ(pylo.CountLines("overflow pair."), 2u);  // one line for each reason
  pylo.Signal(SIGTERM);
  EXPECT_EQ(pylo.WaitExit(), 0);
}

std::vector<std::string> FileLines(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(path.string().ends_with(".gz") ? RunCommand("zcat " + path.string()).output
                                                       : ReadBytes(path));
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

TEST(LogFilesE2e, RestartsContinueNumberingLinkTheNewestAndPrune) {
  const std::regex header = Testing::LogHeaderLine();
  // Outlives the harness of each run.
  TempDir logDir;
  const auto dir = logDir.Path();
  const std::set<std::string> expected[] = {
      {"pylo.log", "pylo-1.log"},
      {"pylo.log", "pylo-1.log.gz", "pylo-2.log"},
      {"pylo.log", "pylo-2.log.gz", "pylo-3.log"},
  };
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    Harness pyloRun;
    json config = pyloRun.BaseConfig();
    config["spanCapture"]["directory"] = pyloRun.CaptureDir().string();
    config["fileLog"] = {
        {"directory", dir.string()}, {"maxFileNum", 2}, {"maxFileSize", 1000}, {"level", "info"}};
    pyloRun.Start(config);
    const auto active = dir / ("pylo-" + std::to_string(run) + ".log");
    ASSERT_TRUE(WaitUntil([&] { return ReadBytes(active).find(kRunning) != std::string::npos; }));
    EXPECT_TRUE(WaitUntil([&] { return Names(dir) == expected[run - 1]; }))
        << ::testing::PrintToString(Names(dir));
    EXPECT_EQ(fs::read_symlink(dir / "pylo.log"), active);
    pyloRun.Signal(SIGTERM);
    ASSERT_EQ(pyloRun.WaitExit(), 0);

    const auto lines = FileLines(active);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_TRUE(std::regex_match(lines[0], header)) << lines[0];
    EXPECT_NE(lines[1].find(" info pylo["), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("sub=Default] Using log directory: `" + dir.string() +
                            "`, max log file size: 65535 bytes, max number of log files: 2."),
              std::string::npos)
        << lines[1];
    // The API thread is never joined: its start-up lines may come after this one.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("Received a shutdown request.") != std::string::npos;
    })) << lines.back();
    // Once the file sink is in, nothing more goes to standard error.
    EXPECT_FALSE(pyloRun.WaitForLine("Received a shutdown request.", 0s));
    if (run > 1) {
      const auto previous = dir / ("pylo-" + std::to_string(run - 1) + ".log.gz");
      EXPECT_EQ(RunCommand("gzip -t " + previous.string()).status, 0);
      const auto old = FileLines(previous);
      ASSERT_FALSE(old.empty());
      EXPECT_TRUE(std::regex_match(old[0], header)) << old[0];
    }
  }
}

// Bad datagrams cannot fill the log: a flood of them (decode errors and
// Thrift's own complaints) gives a bounded number of lines, so the log file
// does not even rotate. (Rotation within a run is held by the FileLog unit
// tests; outside input can no longer produce lines fast enough for it.)
TEST(LogFilesE2e, BadDatagramFloodLeavesTheLogBounded) {
  Harness pylo;
  const auto dir = pylo.LogDir();
  json config = pylo.BaseConfig();
  config["fileLog"] = {
      {"directory", dir.string()}, {"maxFileNum", 3}, {"maxFileSize", 1000}, {"level", "info"}};
  pylo.Start(config);
  ASSERT_TRUE(
      WaitUntil([&] { return ReadBytes(dir / "pylo-1.log").find(kRunning) != std::string::npos; }));
  const std::string reply(
      "\x82\x41\x00\x09"
      "emitBatch",
      13);
  for (int i = 0; i < 5000; ++i) {
    ASSERT_TRUE(Harness::SendUdp(i % 2 ? reply : std::string(40, '\xff')));
    if (i % 50 == 49) {
      ASSERT_TRUE(WaitUntil([] { return UdpQueued() == 0; }));
    }
  }
  pylo.Signal(SIGTERM);
  ASSERT_EQ(pylo.WaitExit(), 0);
  EXPECT_EQ(Names(dir), (std::set<std::string>{"pylo.log", "pylo-1.log"}));
  std::size_t decodeLines = 0;
  std::size_t thriftLines = 0;
  for (const auto& line : FileLines(dir / "pylo-1.log")) {
    decodeLines += line.find("sub=SpanProcessorService]") != std::string::npos;
    thriftLines += line.find("sub=Thrift]") != std::string::npos;
  }
  EXPECT_EQ(decodeLines, 10u);
  EXPECT_EQ(thriftLines, 10u);
}

TEST(LogFilesE2e, UnusableLogDirectoryIsFatal) {
  for (const std::string name : {"missing", "file", "read-only"}) {
    Harness pylo;
    WriteBytes(pylo.Dir() / "file", "");
    fs::create_directory(pylo.Dir() / "read-only");
    ASSERT_EQ(::mount("tmpfs", (pylo.Dir() / "read-only").c_str(), "tmpfs", MS_RDONLY, nullptr), 0);
    const auto path = (pylo.Dir() / name).string();
    const std::string message =
        name == "missing" ? "Directory `" + path + "` does not exist. Cannot store log files in it."
        : name == "file"
            ? "`" + path + "` is not a directory. Cannot store log files in it."
            : "Directory `" + path +
                  "` cannot be written: Read-only file system. Cannot store log files in it.";
    json config = pylo.BaseConfig();
    config["fileLog"] = {{"directory", path}, {"maxFileNum", 2}, {"maxFileSize", 1000}};
    pylo.Start(config);
    EXPECT_EQ(pylo.WaitExit(), 1) << name;
    const auto line = pylo.WaitForLine("sub=Default] Key `/fileLog/directory`: " + message, 0s);
    ASSERT_TRUE(line) << message;
    EXPECT_NE(line->find(" error pylo["), std::string::npos) << *line;
    EXPECT_TRUE(pylo.WaitForLine("sub=Default] Terminating application.", 0s));
  }
}

}  // namespace
