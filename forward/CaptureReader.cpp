#include "forward/detail/CaptureReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <utility>

#include "collector/capture/ListDirectory.h"
#include "collector/runtime/RegularFile.h"
#include "forward/Translate.h"

namespace Forward {

namespace {

constexpr const char* kPrefix = "spans";
constexpr const char* kSuffix = ".scap";
// One read of the open file; a record is at most 64 KiB, an OTLP body a
// run of them.
constexpr std::size_t kReadSize = 256 << 10;
// zlib's own buffer: a read of at least twice its size goes straight into
// ours (inflated there, or read there from a file not yet compressed);
// a smaller one is copied through it.
constexpr unsigned kZlibBuffer = kReadSize / 4;

std::uint32_t Little32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return u[0] | u[1] << 8 | u[2] << 16 | static_cast<std::uint32_t>(u[3]) << 24;
}

std::error_code LastError() { return {errno, std::generic_category()}; }

std::error_code SyncPath(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return LastError();
  const std::error_code ec = ::fsync(fd) == 0 ? std::error_code() : LastError();
  ::close(fd);
  return ec;
}

}  // namespace

std::uint64_t TornSpans(std::string_view torn) {
  if (torn.size() < Scap::kRecordHeaderSize) return 1;
  const auto* bytes = reinterpret_cast<const unsigned char*>(torn.data());
  const Scap::Format format = Scap::ReadRecordHeader(bytes).format;
  std::string payload;
  for (std::size_t at = 0; at + Scap::kRecordHeaderSize <= torn.size();) {
    const Scap::RecordHeader header = Scap::ReadRecordHeader(bytes + at);
    const std::size_t there = std::min(header.length, torn.size() - at - Scap::kRecordHeaderSize);
    payload.append(torn.data() + at + Scap::kRecordHeaderSize, there);
    at += Scap::kRecordHeaderSize + header.length;
    if (!header.continued) break;
  }
  return std::max<std::uint64_t>(CountSpans(format, payload), 1);
}

std::optional<Position> LoadPosition(const std::string& directory, std::string& error) {
  const std::string path = (std::filesystem::path(directory) / kPositionFile).string();
  error.clear();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  const auto text = ReadRegularFile(path, 256, error);
  if (!text) return std::nullopt;
  // "<file> <offset>\n"
  Position position;
  const char* p = text->data();
  const char* end = p + text->size();
  auto [afterFile, fileError] = std::from_chars(p, end, position.file);
  if (fileError != std::errc() || afterFile == end || *afterFile != ' ' || position.file < 0) {
    error = "`" + path + "` holds no position";
    return std::nullopt;
  }
  auto [afterOffset, offsetError] = std::from_chars(afterFile + 1, end, position.offset);
  if (offsetError != std::errc() || afterOffset == end || *afterOffset != '\n' ||
      afterOffset + 1 != end) {
    error = "`" + path + "` holds no position";
    return std::nullopt;
  }
  return position;
}

std::error_code SavePosition(const std::string& directory, Position position) {
  const std::string path = (std::filesystem::path(directory) / kPositionFile).string();
  const std::string temporary = path + ".new";
  const std::string text =
      std::to_string(position.file) + " " + std::to_string(position.offset) + "\n";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return LastError();
  std::error_code ec;
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    ec = errno != 0 ? LastError() : std::make_error_code(std::errc::no_space_on_device);
  } else if (::fsync(fd) != 0) {
    ec = LastError();
  }
  ::close(fd);
  if (!ec && ::rename(temporary.c_str(), path.c_str()) != 0) ec = LastError();
  if (ec) {
    ::unlink(temporary.c_str());
    return ec;
  }
  // The rename itself is durable only once the directory is.
  return SyncPath(directory, O_RDONLY | O_DIRECTORY);
}

CaptureReader::CaptureReader(std::string directory, Events events, ClaimFn claim, HeldFn held)
    : directory_(std::move(directory)),
      events_(std::move(events)),
      claim_(std::move(claim)),
      held_(std::move(held)) {}

CaptureReader::~CaptureReader() { Close(); }

void CaptureReader::Close() {
  if (file_) gzclose_r(file_);
  file_ = nullptr;
  buffer_.clear();
  bufferAt_ = 0;
  headerRead_ = false;
  bad_ = false;
  skip_ = 0;
}

void CaptureReader::Seek(Position position) {
  Close();
  position_ = position;
}

bool CaptureReader::OpenNext() {
  std::error_code ec;
  for (const ListedFile& listed : ListDirectory(directory_, kPrefix, ec, kSuffix)) {
    if (listed.number < position_.file) continue;
    if (claim_ && !claim_(listed.number)) continue;
    // A file opened stays readable through its descriptor when the store
    // compresses it (and deletes the original) or deletes it beyond the
    // bound: the reader never has to find its place again in another file.
    std::string path = listed.path;
    gzFile file = gzopen(path.c_str(), "rb");
    // Gone since it was listed: compressed (the original goes once its
    // ".gz" is whole), or deleted by the store after the claim, which then
    // gave it a second name.
    if (!file && !path.ends_with(".gz")) {
      path = listed.path + ".gz";
      file = gzopen(path.c_str(), "rb");
    }
    if (!file && held_) {
      path = held_(listed.number);
      if (!path.empty()) file = gzopen(path.c_str(), "rb");
    }
    if (!file) continue;  // deleted unsent before the claim: counted by the store's hold
    gzbuffer(file, kZlibBuffer);
    if (listed.number != position_.file) position_ = {listed.number, 0};
    file_ = file;
    path_ = path;
    headerRead_ = position_.offset > 0;
    // Bytes before the position are read and dropped (a ".gz" cannot seek).
    skip_ = position_.offset;
    return true;
  }
  return false;
}

void CaptureReader::ForEach(const std::string& path,
                            const std::function<void(Scap::Format, std::string_view)>& fn,
                            std::uint64_t from) {
  CaptureReader reader({});
  reader.file_ = gzopen(path.c_str(), "rb");
  if (!reader.file_) return;
  gzbuffer(reader.file_, kZlibBuffer);
  while (true) {
    if (auto record = reader.Parse()) {
      if (record->end.offset > from) fn(record->format, record->payload);
    } else if (reader.bad_ || reader.Fill() == 0) {
      return;
    }
  }
}

bool CaptureReader::HoldsRecords(const std::string& path) {
  gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  char first[Scap::kFileHeaderSize + 1];
  const int got = gzread(file, first, sizeof first);
  gzclose(file);
  return got == static_cast<int>(sizeof first);
}

std::optional<std::uint64_t> CaptureReader::EndOf(std::int64_t number) const {
  for (const Position& end : ends_) {
    if (end.file == number) return end.offset;
  }
  return std::nullopt;
}

bool CaptureReader::Exhausted() const {
  return file_ != nullptr && bufferAt_ >= buffer_.size() && skip_ == 0 && gzeof(file_) != 0;
}

bool CaptureReader::LaterFileExists() const {
  std::error_code ec;
  const auto files = ListDirectory(directory_, kPrefix, ec, kSuffix);
  return std::any_of(files.begin(), files.end(),
                     [this](const ListedFile& f) { return f.number > position_.file; });
}

std::size_t CaptureReader::Fill() {
  if (bufferAt_ > 0 && bufferAt_ >= buffer_.size() / 2) {
    buffer_.erase(0, bufferAt_);
    bufferAt_ = 0;
  }
  std::size_t added = 0;
  while (true) {
    // A file being written ends where the writer's last flush did, for now.
    gzclearerr(file_);
    const std::size_t before = buffer_.size();
    buffer_.resize(before + kReadSize);
    const int n = gzread(file_, buffer_.data() + before, kReadSize);
    buffer_.resize(before + static_cast<std::size_t>(std::max(n, 0)));
    if (n <= 0) return added;
    if (skip_ > 0) {
      const std::size_t dropped = std::min<std::uint64_t>(skip_, buffer_.size() - bufferAt_);
      bufferAt_ += dropped;
      skip_ -= dropped;
    }
    added += static_cast<std::size_t>(n);
    if (static_cast<std::size_t>(n) < kReadSize || skip_ == 0) return added;
  }
}

std::optional<CaptureReader::Record> CaptureReader::Parse() {
  if (skip_ > 0) return std::nullopt;
  const char* data = buffer_.data() + bufferAt_;
  const std::size_t size = buffer_.size() - bufferAt_;
  if (!headerRead_) {
    if (size < Scap::kFileHeaderSize) return std::nullopt;
    if (std::memcmp(data, Scap::kSignature.data(), Scap::kSignature.size()) != 0 ||
        Little32(data + Scap::kSignature.size()) != Scap::kVersion) {
      bad_ = true;
      return std::nullopt;
    }
    headerRead_ = true;
    bufferAt_ += Scap::kFileHeaderSize;
    position_.offset += Scap::kFileHeaderSize;
    return Parse();
  }
  // The whole run of pieces must be there before any is taken.
  std::size_t at = 0;
  std::size_t pieces = 0;
  std::size_t payloadBytes = 0;
  while (true) {
    if (size - at < Scap::kRecordHeaderSize) return std::nullopt;
    const Scap::RecordHeader header =
        Scap::ReadRecordHeader(reinterpret_cast<const unsigned char*>(data + at));
    if (size - at - Scap::kRecordHeaderSize < header.length) return std::nullopt;
    at += Scap::kRecordHeaderSize + header.length;
    payloadBytes += header.length;
    ++pieces;
    if (!header.continued) break;
  }
  const Scap::Format format =
      Scap::ReadRecordHeader(reinterpret_cast<const unsigned char*>(data)).format;
  std::string_view payload;
  if (pieces == 1) {
    payload = std::string_view(data + Scap::kRecordHeaderSize, payloadBytes);
  } else {
    joined_.clear();
    joined_.reserve(payloadBytes);
    for (std::size_t p = 0; p < at;) {
      const std::size_t length =
          Scap::ReadRecordHeader(reinterpret_cast<const unsigned char*>(data + p)).length;
      joined_.append(data + p + Scap::kRecordHeaderSize, length);
      p += Scap::kRecordHeaderSize + length;
    }
    payload = joined_;
  }
  bufferAt_ += at;
  position_.offset += at;
  return Record{format, payload, position_};
}

std::optional<CaptureReader::Record> CaptureReader::Next() {
  while (true) {
    if (!file_ && !OpenNext()) return std::nullopt;
    if (auto record = Parse()) return record;
    if (!bad_ && Fill() > 0) continue;
    if (!bad_) {
      if (!LaterFileExists()) return std::nullopt;
      // The writer flushed this file before it made the later one: one
      // more read finds its last records.
      if (Fill() > 0) continue;
    }
    const std::string_view left(buffer_.data() + bufferAt_, buffer_.size() - bufferAt_);
    if (bad_) {
      if (events_.unreadable) events_.unreadable(path_, "no valid capture file header", {});
    } else if (gzFile file = file_; file != nullptr) {
      int errnum = Z_OK;
      const char* message = gzerror(file, &errnum);
      // zlib's end of a stream that stops short: for a file being written
      // (read as it is) the writer's next flush, but a ".gz" is published
      // whole, so it was cut.
      if (errnum == Z_BUF_ERROR && gzdirect(file) == 0) {
        if (events_.unreadable) events_.unreadable(path_, "the compressed file is cut short", left);
      } else if (errnum != Z_OK && errnum != Z_BUF_ERROR) {
        if (events_.unreadable) events_.unreadable(path_, message, left);
      } else if (!left.empty()) {
        if (events_.torn) events_.torn(path_, left);
      }
    }
    Close();
    // A few files' worth: the forwarder asks about the files its
    // unacknowledged requests came from.
    constexpr std::size_t kEndsKept = 64;
    if (ends_.size() == kEndsKept) ends_.pop_front();
    ends_.push_back(position_);
    position_ = {position_.file + 1, 0};
  }
}

}  // namespace Forward
