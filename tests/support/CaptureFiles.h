#pragma once

// Support for the capture-file tests: temporary directories, raw file bytes,
// shell tools (gzip, zcat, python3), and a reader of capture files built on
// Scap::FileSource, so that what the writer wrote is read back independently
// of it.

#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "collector/capture/ScapErrorCategory.h"
#include "collector/capture/ScapFileSource.h"
#include "collector/capture/ScapFormat.h"

namespace CaptureTest {

namespace fs = std::filesystem;

// A fresh directory removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "pylo-scap-XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

inline std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The names of the entries of a directory.
inline std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

struct CommandResult {
  int status = -1;
  std::string output;
};

// Runs a shell command and collects its standard output.
inline CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    return result;
  }
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) {
    result.output.append(buf, n);
  }
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

struct Record {
  std::uint8_t format = 0;
  std::string payload;  // continued records joined
  std::size_t pieces = 0;
};

struct Capture {
  std::vector<Record> records;
  std::error_code error;  // Scap::Error codes for a bad layout, errno codes for I/O
};

// Reads a whole capture file record by record.
inline Capture ReadCapture(const std::string& path) {
  Capture capture;
  Scap::FileSource source;
  if ((capture.error = source.Open(path))) {
    return capture;
  }
  auto readExactly = [&](void* buf, std::size_t count) -> ssize_t {
    std::size_t done = 0;
    while (done < count) {
      std::error_code ec;
      const ssize_t got = source.Read(static_cast<char*>(buf) + done, count - done, ec);
      if (ec) {
        capture.error = ec;
        return -1;
      }
      if (got <= 0) {
        break;
      }
      done += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(done);
  };
  unsigned char header[Scap::kFileHeaderSize];
  if (readExactly(header, sizeof header) != static_cast<ssize_t>(sizeof header) ||
      !std::equal(Scap::kSignature.begin(), Scap::kSignature.end(), header)) {
    if (!capture.error) {
      capture.error = Scap::Error::kUnsupportedFileFormat;
    }
    return capture;
  }
  const std::uint32_t version =
      header[16] | header[17] << 8 | header[18] << 16 | std::uint32_t(header[19]) << 24;
  if (version != Scap::kVersion) {
    capture.error = Scap::Error::kUnsupportedFileVersion;
    return capture;
  }
  // Continued records are joined into one payload.
  Record record;
  bool continued = false;
  for (;;) {
    unsigned char rec[Scap::kRecordHeaderSize];
    const ssize_t got = readExactly(rec, sizeof rec);
    if (got == 0 && continued) {
      capture.error = Scap::Error::kIncompleteData;  // a continued payload never ended
      return capture;
    }
    if (got == 0 || capture.error) {
      return capture;
    }
    if (got != static_cast<ssize_t>(sizeof rec) || (rec[3] & ~Scap::kContinued) != 0 ||
        (continued && rec[2] != record.format)) {
      capture.error = got != static_cast<ssize_t>(sizeof rec) ? Scap::Error::kIncompleteData
                                                              : Scap::Error::kCorruptedFile;
      return capture;
    }
    if (!continued) {
      record = Record{};
      record.format = rec[2];
    }
    const std::size_t offset = record.payload.size();
    record.payload.resize(offset + (rec[0] | rec[1] << 8));
    ++record.pieces;
    if (readExactly(record.payload.data() + offset, record.payload.size() - offset) !=
        static_cast<ssize_t>(record.payload.size() - offset)) {
      if (!capture.error) {
        capture.error = Scap::Error::kIncompleteData;
      }
      return capture;
    }
    continued = (rec[3] & Scap::kContinued) != 0;
    if (!continued) {
      capture.records.push_back(std::move(record));
    }
  }
}

}  // namespace CaptureTest
