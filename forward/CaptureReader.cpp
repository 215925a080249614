#include "forward/detail/CaptureReader.h"

#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <unistd.h>
#include <zlib.h>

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
// The compressed bytes read at a time from a ".gz".
constexpr std::size_t kCompressedRead = kReadSize / 4;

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
  // "<file> <offset> <spans>\n", or "<file> <offset>\n" as an earlier
  // version wrote it.
  Position position;
  const char* p = text->data();
  const char* end = p + text->size();
  const auto number = [&p, end](auto& value, bool first) {
    if (!first) {
      if (p == end || *p != ' ') return false;
      ++p;
    }
    const auto [after, failed] = std::from_chars(p, end, value);
    if (failed != std::errc() || after == end) return false;
    p = after;
    return true;
  };
  if (!number(position.file, true) || position.file < 0 || !number(position.offset, false)) {
    error = "`" + path + "` holds no position";
    return std::nullopt;
  }
  position.spans = Position::kSpansUnknown;
  if (*p == ' ' && (!number(position.spans, false) || position.spans == Position::kSpansUnknown)) {
    error = "`" + path + "` holds no position";
    return std::nullopt;
  }
  if (*p != '\n' || p + 1 != end) {
    error = "`" + path + "` holds no position";
    return std::nullopt;
  }
  return position;
}

std::error_code SavePosition(const std::string& directory, Position position) {
  const std::string path = (std::filesystem::path(directory) / kPositionFile).string();
  const std::string temporary = path + ".new";
  std::string text = std::to_string(position.file) + " " + std::to_string(position.offset);
  if (position.spans != Position::kSpansUnknown) text += " " + std::to_string(position.spans);
  text += "\n";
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

// A capture file as the reader takes it: read as it is (the file being
// written, or one the store has not compressed yet), or inflated when it
// starts as gzip does (a ".gz" the store wrote: one or more members). ISA-L's
// inflate, the library the requests' compression comes from: behind a
// backlog the reading thread spends most of its time inflating, and zlib
// took about four times as long (bench/NOTES.md).
class CaptureReader::Source {
 public:
  explicit Source(int fd) : fd_(fd) { isal_inflate_init(&state_); }
  ~Source() { ::close(fd_); }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // Up to `size` bytes into `out`; fewer at the end of what is there for
  // now (a file being written grows: read again later) or at a fault.
  std::size_t Read(char* out, std::size_t size) {
    atEnd_ = false;
    if (mode_ == Mode::kUnknown && !Detect()) return 0;
    if (mode_ == Mode::kDirect) return ReadDirect(out, size);
    return Inflate(out, size);
  }
  // The last Read stopped at the end of the file.
  bool AtEnd() const { return atEnd_; }
  bool Direct() const { return mode_ == Mode::kDirect; }
  // A compressed stream that stops inside a member: cut.
  bool Cut() const { return cut_; }
  // Data that does not inflate, in words (empty: none).
  const std::string& Fault() const { return fault_; }

 private:
  enum class Mode { kUnknown, kDirect, kInflate };

  std::size_t Buffered() const { return inEnd_ - inAt_; }
  // More of the file after what is buffered; false at its end.
  bool More() {
    if (inAt_ > 0) {
      std::memmove(in_.data(), in_.data() + inAt_, Buffered());
      inEnd_ -= inAt_;
      inAt_ = 0;
    }
    if (in_.size() < inEnd_ + kCompressedRead) in_.resize(inEnd_ + kCompressedRead);
    ssize_t n;
    do {
      n = ::read(fd_, in_.data() + inEnd_, kCompressedRead);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    inEnd_ += static_cast<std::size_t>(n);
    return true;
  }
  bool Detect() {
    while (Buffered() < 2) {
      if (!More()) {
        atEnd_ = true;
        return false;  // nothing to tell by yet
      }
    }
    mode_ = in_[inAt_] == 0x1f && in_[inAt_ + 1] == 0x8b ? Mode::kInflate : Mode::kDirect;
    return true;
  }
  std::size_t ReadDirect(char* out, std::size_t size) {
    std::size_t done = std::min(size, Buffered());
    std::memcpy(out, in_.data() + inAt_, done);
    inAt_ += done;
    while (done < size) {
      const ssize_t n = ::read(fd_, out + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        atEnd_ = true;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    return done;
  }
  std::size_t Inflate(char* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size && fault_.empty() && !finished_) {
      if (!inMember_) {
        // Another member, or the end: what follows a member that is no
        // gzip header is not read (as zlib's reader leaves it).
        while (Buffered() < 2 && More()) {
        }
        if (Buffered() < 2 || in_[inAt_] != 0x1f || in_[inAt_ + 1] != 0x8b) {
          finished_ = true;
          break;
        }
        isal_inflate_reset(&state_);
        state_.crc_flag = ISAL_GZIP;
        inMember_ = true;
      }
      state_.next_in = in_.data() + inAt_;
      state_.avail_in = static_cast<std::uint32_t>(Buffered());
      state_.next_out = reinterpret_cast<std::uint8_t*>(out + done);
      state_.avail_out = static_cast<std::uint32_t>(size - done);
      const int result = isal_inflate(&state_);
      const auto took = static_cast<std::size_t>(state_.next_in - (in_.data() + inAt_));
      const auto made =
          static_cast<std::size_t>(reinterpret_cast<char*>(state_.next_out) - (out + done));
      inAt_ += took;
      done += made;
      if (result < 0) {
        fault_ = Words(result);
        break;
      }
      if (state_.block_state == ISAL_BLOCK_FINISH) {
        inMember_ = false;
        continue;
      }
      if (done == size) break;
      // Wants more input: none is a stream cut inside a member.
      if (Buffered() == 0 || (took == 0 && made == 0)) {
        if (!More()) {
          cut_ = true;
          break;
        }
      }
    }
    if (done < size) atEnd_ = true;
    return done;
  }
  static std::string Words(int result) {
    switch (result) {
      case ISAL_INVALID_BLOCK:
        return "invalid deflate block";
      case ISAL_INVALID_SYMBOL:
        return "invalid deflate symbol";
      case ISAL_INVALID_LOOKBACK:
        return "invalid distance too far back";
      case ISAL_INVALID_WRAPPER:
        return "invalid gzip header";
      case ISAL_UNSUPPORTED_METHOD:
        return "unknown compression method";
      case ISAL_INCORRECT_CHECKSUM:
        return "incorrect data check";
      default:
        return "the compressed data does not inflate (" + std::to_string(result) + ")";
    }
  }

  const int fd_;
  Mode mode_ = Mode::kUnknown;
  std::vector<std::uint8_t> in_;
  std::size_t inAt_ = 0;
  std::size_t inEnd_ = 0;
  inflate_state state_;
  bool inMember_ = false;
  bool finished_ = false;  // the last member ended and nothing follows
  bool atEnd_ = false;
  bool cut_ = false;
  std::string fault_;
};

CaptureReader::CaptureReader(std::string directory)
    : CaptureReader(std::move(directory), Hooks()) {}

CaptureReader::CaptureReader(std::string directory, Hooks hooks)
    : directory_(std::move(directory)), hooks_(std::move(hooks)) {}

CaptureReader::~CaptureReader() { Close(); }

void CaptureReader::Close() {
  file_.reset();
  buffer_.clear();
  bufferAt_ = 0;
  headerRead_ = false;
  bad_ = false;
  at_ = 0;
  skipping_ = false;
  skipTo_ = 0;
  skippedSpans_ = 0;
}

void CaptureReader::Seek(Position position) {
  Close();
  position_ = position;
}

bool CaptureReader::OpenNext() {
  std::error_code ec;
  for (const ListedFile& listed : ListDirectory(directory_, kPrefix, ec, kSuffix)) {
    if (listed.number < position_.file) continue;
    if (listed.number > position_.file) {
      // Gone: deleted before it was read, or never named. Without a position
      // (0) reading starts at the oldest file present: nothing before it is
      // missed.
      if (position_.file > 0 && hooks_.missing) {
        hooks_.missing(position_.file, listed.number, position_.offset > 0 ? position_.spans : 0);
      }
      position_ = {listed.number, 0, 0};
    }
    if (hooks_.claim && !hooks_.claim(listed.number)) {
      position_ = {listed.number + 1, 0, 0};
      continue;
    }
    // A file opened stays readable through its descriptor when the store
    // compresses it (and deletes the original) or deletes it beyond the
    // bound: the reader never has to find its place again in another file.
    std::string path = listed.path;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Gone since it was listed: compressed (the original goes once its
    // ".gz" is whole), or deleted by the store after the claim, which then
    // gave it a second name.
    if (fd < 0 && !path.ends_with(".gz")) {
      path = listed.path + ".gz";
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0 && hooks_.held) {
      path = hooks_.held(listed.number);
      if (!path.empty()) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    // Deleted unsent before the claim: counted by the store's hold, or
    // missing once a later file is listed.
    if (fd < 0) continue;
    file_ = std::make_unique<Source>(fd);
    path_ = path;
    // A copy of another capture file (or one damaged where it starts)
    // would send another file's records as this one's.
    if (const auto identity = hooks_.identity ? hooks_.identity(listed.number) : std::nullopt) {
      const std::size_t length = std::min<std::uint64_t>(identity->size, Scap::kIdentityBytes);
      while (buffer_.size() < length && Fill() > 0) {
      }
      // A file without all of those bytes cannot be told from a shorter
      // copy of another: passed over too, and its records counted as not
      // sent (a few of a file cut that early could have been).
      const bool cut = buffer_.size() < length;
      if (cut || Scap::IdentityCrc(std::string_view(buffer_).substr(0, length)) != identity->crc) {
        if (hooks_.replaced) {
          hooks_.replaced({.number = listed.number,
                           .path = path,
                           .spans = position_.offset > 0 ? position_.spans : 0,
                           .cut = cut});
        }
        Close();
        position_ = {listed.number + 1, 0, 0};
        continue;
      }
    }
    // Read from its start, header included: the records before the
    // position are passed over whole, so that a position inside one is
    // found (a ".gz" cannot seek anyway).
    skipTo_ = position_.offset;
    skipping_ = skipTo_ > 0;
    if (!skipping_) position_.spans = 0;
    return true;
  }
  return false;
}

void CaptureReader::ForEach(const std::string& path,
                            const std::function<void(Scap::Format, std::string_view)>& fn,
                            std::uint64_t from) {
  CaptureReader reader({});
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  reader.file_ = std::make_unique<Source>(fd);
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
  return file_ != nullptr && bufferAt_ >= buffer_.size() && !skipping_ && file_->AtEnd();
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
  // A file being written ends where the writer's last flush did, for now.
  const std::size_t before = buffer_.size();
  buffer_.resize(before + kReadSize);
  const std::size_t n = file_->Read(buffer_.data() + before, kReadSize);
  buffer_.resize(before + n);
  return n;
}

std::optional<CaptureReader::Record> CaptureReader::Parse() {
  while (true) {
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
      at_ = Scap::kFileHeaderSize;
      // A position inside the header is its end.
      if (skipping_ && skipTo_ <= at_) {
        skipping_ = false;
        position_.spans = 0;
      }
      if (!skipping_) position_.offset = at_;
      continue;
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
    if (skipping_) {
      if (at_ + at <= skipTo_) {
        // Acknowledged before: passed over, its spans counted (what a cut
        // further on is told against).
        skippedSpans_ += CountSpans(format, payload);
        bufferAt_ += at;
        at_ += at;
        if (at_ == skipTo_) {
          skipping_ = false;
          position_ = {position_.file, at_, skippedSpans_};
        }
        continue;
      }
      // The position is inside this record: a position this reader never
      // gives (one from another folder, one edited by hand). It goes again
      // from the record's start rather than be cut and counted lost.
      PYLO_LOG(logger_, kWarning) << "The forwarding position (offset " << skipTo_
                                  << ") is inside a record of capture file `" << path_
                                  << "`: forwarding goes on from that record's start (offset "
                                  << at_ << ").";
      skipping_ = false;
      position_ = {position_.file, at_, skippedSpans_};
    }
    bufferAt_ += at;
    at_ += at;
    position_.offset = at_;
    return Record{format, payload, position_};
  }
}

void CaptureReader::End() {
  const std::string_view left(buffer_.data() + bufferAt_, buffer_.size() - bufferAt_);
  std::string why;
  if (bad_) {
    why = "no valid capture file header";
  } else if (file_ != nullptr) {
    // A stream that stops short: for a file being written (read as it is)
    // the writer's next flush, but a ".gz" is published whole, so it was
    // cut.
    if (file_->Cut()) {
      why = "the compressed file is cut short";
    } else if (!file_->Fault().empty()) {
      why = file_->Fault();
    } else if (!left.empty()) {
      why = "a torn last record";
    }
  }
  std::uint64_t spans = position_.spans;
  if (skipping_) {
    // Shorter than the position: cut since (the spans acknowledged are the
    // position's), or a position from elsewhere.
    if (!bad_) {
      PYLO_LOG(logger_, kWarning) << "The forwarding position (offset " << skipTo_
                                  << ") is past the end of capture file `" << path_ << "` (" << at_
                                  << " bytes read); reading goes on with the next file.";
    }
    if (spans == Position::kSpansUnknown) spans = skippedSpans_;
    position_.offset = at_;
  }
  if (hooks_.ended) {
    hooks_.ended({.number = position_.file,
                  .path = path_,
                  .why = std::move(why),
                  .torn = left,
                  .spans = spans});
  }
  Close();
  // A few files' worth: the forwarder asks about the files its
  // unacknowledged requests came from.
  constexpr std::size_t kEndsKept = 64;
  if (ends_.size() == kEndsKept) ends_.pop_front();
  ends_.push_back(position_);
  position_ = {position_.file + 1, 0, 0};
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
    End();
  }
}

}  // namespace Forward
