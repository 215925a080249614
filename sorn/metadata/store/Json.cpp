/*
 * Reads metadata files into memory, parses them as JSON and offers small helpers for picking
 * members out of the result. The usual path is ReadSourceFile for the bytes, ParseDocument for the
 * document, Fingerprint over the same bytes, then the member readers on the parsed values. Content
 * faults are appended to the caller's message list, while file faults come back as a FileRead
 * value without a message. Nothing is kept between calls.
 */
#include "sorn/metadata/store/detail/Json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <locale>

#include <rapidjson/memorystream.h>

#include "sorn/core/common/Crc32.h"
#include "sorn/metadata/store/Messages.h"

namespace Sorn::Provider::Metadata {
namespace {

// The iterative parser keeps its nesting state on a heap stack instead of recursing, so deeply
// nested input cannot exhaust the call stack before the depth check stops it.
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag;

// Counts the nesting of a SAX pass and stops it beyond the bound.
struct NestingCheck : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, NestingCheck> {
  // Containers open at this point of the pass; scalars do not count. With a bound of 2, "[[1]]"
  // passes and the third bracket of "[[[" stops the pass.
  unsigned depth = 0;
  // Kept apart from the reader's own error state, because a stop by the handler and a syntax error
  // both end the pass early and only this flag tells them apart.
  bool tooDeep = false;

  bool Open() {
    if (++depth > kMaxNesting) {
      tooDeep = true;
      // Answering false from a handler call makes the RapidJSON reader end the parse at once.
      return false;
    }
    return true;
  }
  bool StartObject() { return Open(); }
  bool StartArray() { return Open(); }
  bool EndObject(rapidjson::SizeType) {
    --depth;
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    --depth;
    return true;
  }
};

// Owns one descriptor and closes it on every way out of the scope. Copying is deleted because two
// owners would close the same number twice; a negative value means there is nothing to close.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// Leaves the whole content in the output on kRead and an empty string on each other result, so a
// caller never sees half a file.
FileRead ReadSourceFile(const std::string& path, std::string& bytes) {
  bytes.clear();
  // An embedded NUL would cut the path short at c_str() and open a different file from the one
  // named.
  if (path.empty() || path.find('\0') != std::string::npos) return FileRead::kNotFound;
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging before the type check below
  // can refuse it, and O_NOCTTY keeps a terminal device from becoming the controlling terminal.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return FileRead::kNotFound;
  struct stat info {};
  // The check is made on the open descriptor, not on the path, so it describes the very file that
  // is read afterwards.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return FileRead::kNotFound;
  // The bound is inclusive: a file of exactly kMaxFileBytes is accepted.
  if (static_cast<unsigned long long>(info.st_size) > kMaxFileBytes) return FileRead::kTooLarge;
  // Made once at the measured size: grown block by block, a file of a few
  // hundred KiB was copied again at every doubling, on fresh pages each time.
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  char block[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd.get(), block, sizeof block);
    if (got < 0) {
      // A signal arrived before any data was transferred, so the read is simply repeated.
      if (errno == EINTR) continue;
      bytes.clear();
      return FileRead::kNotFound;
    }
    if (got == 0) break;
    // The file may have grown since it was measured.
    if (bytes.size() + static_cast<std::size_t>(got) > kMaxFileBytes) {
      bytes.clear();
      return FileRead::kTooLarge;
    }
    bytes.append(block, static_cast<std::size_t>(got));
  }
  return FileRead::kRead;
}

// Parses twice: a pass that only measures nesting, then the pass that builds the document. False
// means too deep, with a message appended. True does not mean well-formed: a syntax error ends the
// first pass unreported and is found again by the second, which stores it in the document, so
// callers must ask HasParseError().
bool ParseDocument(std::string_view bytes, JsonDocument& document, BaseMessageList& messages) {
  NestingCheck check;
  Sorn::Json::Reader reader;
  rapidjson::MemoryStream stream(bytes.data(), bytes.size());
  reader.Parse<kParseFlags>(stream, check);
  if (check.tooDeep) {
    messages.push_back(MakeMetadataMessage(MessageIds::kJsonTooDeep, std::to_string(kMaxNesting),
                                           std::to_string(reader.GetErrorOffset())));
    return false;
  }
  // This parse is not in place: the document copies its strings, so the bytes may be released
  // afterwards.
  document.Parse<kParseFlags>(bytes.data(), bytes.size());
  return true;
}

std::string Fingerprint(std::string_view bytes) {
  Crc32 crc;
  crc.Update(bytes);
  return crc.ToHexString();
}

// Linear search in file order, so of a repeated name the first member wins. Names are compared
// with their length, embedded NULs included. The result points into the object and lives only as
// long as it does.
const JsonValue* FindMember(const JsonValue& object, std::string_view name) {
  if (!object.IsObject()) return nullptr;
  for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
    if (it->name.IsString() &&
        std::string_view(it->name.GetString(), it->name.GetStringLength()) == name) {
      return &it->value;
    }
  }
  return nullptr;
}

// A value that is not an object is reported as missing the field too, because FindMember answers
// null for it.
const JsonValue* FindRequiredMember(const JsonValue& object, std::string_view name,
                                    BaseMessageList& messages) {
  const JsonValue* member = FindMember(object, name);
  if (member == nullptr)
    messages.push_back(MakeMetadataMessage(MessageIds::kJsonMissingField, name));
  return member;
}

bool ReadRequiredString(const JsonValue& object, std::string_view name, std::string& out,
                        BaseMessageList& messages) {
  const JsonValue* member = FindRequiredMember(object, name, messages);
  if (member == nullptr) return false;
  // A JSON null is present but not a string, so it counts as invalid, not as missing.
  if (!member->IsString()) return InvalidField(name, messages);
  out = Text(*member);
  return true;
}

bool ReadOptionalString(const JsonValue& object, std::string_view name,
                        std::optional<std::string>& out, BaseMessageList& messages) {
  // Reset first, so that a value left from an earlier use cannot survive a return that assigns
  // nothing.
  out.reset();
  const JsonValue* member = FindRequiredMember(object, name, messages);
  if (member == nullptr) return true;
  if (!member->IsString()) return InvalidField(name, messages);
  out = Text(*member);
  return true;
}

// The value must already be known to be a string. Taking the length from the value keeps text
// after an embedded NUL.
std::string Text(const JsonValue& value) {
  return std::string(value.GetString(), value.GetStringLength());
}

// "a.b.c" gives {"a.b", "c"}, "abc" gives {"", "abc"} and "a." gives {"a", ""}.
std::pair<std::string, std::string> SplitAtLastDot(const std::string& id) {
  const auto dot = id.rfind('.');
  if (dot == std::string::npos) return {std::string(), id};
  return {id.substr(0, dot), id.substr(dot + 1)};
}

// Maps char by char through the global C++ locale, so the length never changes and a multi-byte
// UTF-8 letter is not converted as a unit.
std::string UpperCase(std::string_view text) {
  const auto& facet = std::use_facet<std::ctype<char>>(std::locale());
  std::string out(text);
  for (char& c : out) c = facet.toupper(c);
  return out;
}

// The constant false lets a reader report the fault and fail in a single return statement.
bool InvalidField(std::string_view name, BaseMessageList& messages) {
  messages.push_back(MakeMetadataMessage(MessageIds::kJsonInvalidField, name));
  return false;
}

}  // namespace Sorn::Provider::Metadata
