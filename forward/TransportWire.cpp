/*
 * Turns text from outside into values the transport can act on: it checks and rebuilds the
 * endpoint URL, reads header lines, and sorts an HTTP or gRPC answer into a SendResult.
 * AddAnswerHeader gathers an answer's headers with lowercased names, which the exact comparison in
 * Find relies on; ClassifyHttp or ClassifyGrpc then reads status, headers and body. Both hand a
 * success to Accepted, and otherwise choose a kind and build a reason, with a retry delay where
 * the backend gives one. Backend text enters a reason through Redactor::Printable, so the Redactor
 * has to be built from the headers before the answer is classified. Nothing is kept between calls.
 */
#include "forward/TransportWire.h"

#include <curl/curl.h>
#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>

#include "collector/grpc/GrpcMessage.h"
#include "collector/otlp/trace.pb.h"
#include "sorn/core/common/Base64.h"
#include "sorn/core/common/Utf8.h"

namespace Forward::Wire {
namespace {

namespace v1 = pylo::otlp::v1;

// The shortest word of a header value kept out of reasons (Redactor).
constexpr std::size_t kMinRedacted = 6;
// An answer's message decompressed: the Export answer is a few bytes; the
// bound keeps a hostile backend's bomb from reaching memory.
constexpr std::size_t kMaxInflated = 1 << 20;
// Longer waits than a day are a backend's mistake, not a plan.
constexpr std::int64_t kMaxRetrySeconds = 24 * 3600;

// ParseEndpoint puts this path on every gRPC URL; an endpoint that brings a path of its own is
// refused there.
constexpr std::string_view kGrpcPath =
    "/opentelemetry.proto.collector.trace.v1.TraceService/Export";
// Used when an HTTP endpoint has no path or just "/"; another path is kept as the operator wrote
// it.
constexpr std::string_view kHttpPath = "/v1/traces";

// Headers the transport sets itself, or that belong to the connection.
constexpr std::array<std::string_view, 12> kReservedHeaders{
    "content-type", "content-length", "content-encoding", "transfer-encoding",
    "te",           "host",           "connection",       "upgrade",
    "expect",       "keep-alive",     "proxy-connection", "http2-settings"};

// Folds ASCII letters only, whatever the locale, and leaves bytes from 0x80 up alone. One byte
// stays one byte, so a lowered text has the length of its source, which the Redactor relies on
// when it steps over a match.
char LowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), LowerChar);
  return out;
}

// text against lower, in ASCII's any case.
bool EqualFolded(std::string_view text, std::string_view lower) {
  // Sizes are compared first because std::equal reads as many bytes of lower as text has. The
  // second argument must already be lowercase: only text is folded.
  return text.size() == lower.size() &&
         std::equal(text.begin(), text.end(), lower.begin(),
                    [](char a, char b) { return LowerChar(a) == b; });
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  // Line breaks are stripped at the end only, which is where a header line or a file with CRLF
  // endings carries them.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// Takes an unsigned char because std::isalnum is undefined for negative values, which a plain char
// from 0x80 up can be.
bool IsTokenChar(unsigned char c) {
  return std::isalnum(c) != 0 ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Names are compared exactly, so name must be lowercase, as the stored ones are. The pointer leads
// into headers and holds only while that vector is unchanged; null means the header is absent.
const std::string* Find(const Headers& headers, std::string_view name) {
  // The last one: with HTTP/2, trailers come after the headers.
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
    if (it->first == name) {
      return &it->second;
    }
  }
  return nullptr;
}

// Accepts digits and nothing else: an empty text, a sign, a blank, trailing bytes or a value past
// 64 bits gives nullopt. "12" gives 12, "12s" gives nullopt because from_chars stops before the
// end.
std::optional<std::uint64_t> Decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// Returns -1 for a character that is no hex digit, which PercentDecoded uses as its mark for "copy
// as it is".
int HexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// "grpc-message" is percent-encoded; a '%' without two hex digits stays.
std::string PercentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound is checked before both digits are read, so an escape cut off at the end stays as
    // text. In "a%20b" at i = 1, high is 2 and low is 0, giving byte 32, a space; in "100%" the
    // '%' is copied.
    const int high = i + 2 < text.size() && text[i] == '%' ? HexDigit(text[i + 1]) : -1;
    const int low = high < 0 ? -1 : HexDigit(text[i + 2]);
    if (low < 0) {
      out.push_back(text[i]);
      continue;
    }
    out.push_back(static_cast<char>(high * 16 + low));
    // Skips the two digits; the loop's own increment skips the '%'.
    i += 2;
  }
  return out;
}

// The message of a google.rpc.Status, and the delay of the RetryInfo among
// its details.
struct Status {
  std::string message;
  std::optional<std::chrono::milliseconds> retryDelay;
};
// Only bytes that do not parse as a status at all give nullopt. A detail of another type, or a
// RetryInfo that does not parse, is passed over and the message is kept; of several good RetryInfo
// details the last one sets the delay.
std::optional<Status> ParseStatus(std::string_view bytes) {
  // Its texts read as bytes: a message that is not UTF-8 costs nothing else.
  v1::RpcStatusRead status;
  if (!status.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return std::nullopt;
  }
  Status out{.message = status.message(), .retryDelay = std::nullopt};
  for (const v1::RpcAnyRead& detail : status.details()) {
    // Matched by its ending, slash included, so that whatever prefix stands before the type's name
    // does not matter.
    const std::string& type = detail.type_url();
    constexpr std::string_view kRetryInfo = "/google.rpc.RetryInfo";
    if (type.size() < kRetryInfo.size() ||
        type.compare(type.size() - kRetryInfo.size(), kRetryInfo.size(), kRetryInfo) != 0) {
      continue;
    }
    v1::RpcRetryInfo retry;
    if (!retry.ParseFromString(detail.value())) {
      continue;
    }
    // Clamping before the multiplication keeps a huge value from overflowing and turns a negative
    // delay into zero. 1 second and 500000000 nanos become 1000 + 500 = 1500 ms; a part of a
    // millisecond is dropped.
    const std::int64_t seconds =
        std::clamp<std::int64_t>(retry.retry_delay().seconds(), 0, kMaxRetrySeconds);
    const std::int64_t nanos = std::clamp<std::int64_t>(retry.retry_delay().nanos(), 0, 999999999);
    out.retryDelay = std::chrono::milliseconds(seconds * 1000 + nanos / 1000000);
  }
  return out;
}

// gRPC's binary headers are base64, padded or not.
std::string Unbase64(std::string_view text) {
  std::string padded(text);
  // Pads to a multiple of four, the form passed to the decoder: "QUI" becomes "QUI=". A text that
  // is already a multiple of four is left alone.
  while (padded.size() % 4 != 0) {
    padded.push_back('=');
  }
  std::string error;
  const std::vector<unsigned char> bytes = Sorn::Base64Decode(padded, error);
  if (!error.empty()) {
    // A value that does not decode ends as empty bytes, from which ParseStatus can draw no retry
    // delay, so the caller goes on as if the header had given none.
    return {};
  }
  return {bytes.begin(), bytes.end()};
}

// An ExportTraceServiceResponse: a partial success or none, read by its
// fields whatever its message holds (the library refuses a message that is
// not UTF-8, which read a partial success as a full one).
SendResult Accepted(std::string_view message, const Redactor& redactor) {
  SendResult result;
  result.kind = SendResult::Kind::kSent;
  v1::ExportTraceServiceResponseRead response;
  // An empty or unreadable message still counts as sent: the caller has already seen a success
  // status, and the message could only add a partial success to it.
  if (message.empty() ||
      !response.ParseFromArray(message.data(), static_cast<int>(message.size())) ||
      !response.has_partial_success()) {
    return result;
  }
  const auto& partial = response.partial_success();
  // A partial success with no rejected spans and no text says nothing, so it stays kSent. Zero
  // rejected spans with a text becomes kPartial, which brings the backend's warning into the
  // reason.
  if (partial.rejected_spans() <= 0 && partial.error_message().empty()) {
    return result;
  }
  result.kind = SendResult::Kind::kPartial;
  // A negative count from the backend becomes 0 here; cast directly, it would turn into an
  // enormous unsigned number.
  result.rejectedSpans =
      static_cast<std::uint64_t>(std::max<std::int64_t>(partial.rejected_spans(), 0));
  result.reason =
      partial.error_message().empty()
          ? "partial success: " + std::to_string(result.rejectedSpans) + " span(s) rejected"
          : "partial success: " + redactor.Printable(partial.error_message());
  return result;
}

// gRPC's status codes, each named once: the constant and the name a reason
// shows.
#define PYLO_GRPC_CODES(X)                      \
  X(kOk, "OK")                                  \
  X(kCancelled, "CANCELLED")                    \
  X(kUnknown, "UNKNOWN")                        \
  X(kInvalidArgument, "INVALID_ARGUMENT")       \
  X(kDeadlineExceeded, "DEADLINE_EXCEEDED")     \
  X(kNotFound, "NOT_FOUND")                     \
  X(kAlreadyExists, "ALREADY_EXISTS")           \
  X(kPermissionDenied, "PERMISSION_DENIED")     \
  X(kResourceExhausted, "RESOURCE_EXHAUSTED")   \
  X(kFailedPrecondition, "FAILED_PRECONDITION") \
  X(kAborted, "ABORTED")                        \
  X(kOutOfRange, "OUT_OF_RANGE")                \
  X(kUnimplemented, "UNIMPLEMENTED")            \
  X(kInternal, "INTERNAL")                      \
  X(kUnavailable, "UNAVAILABLE")                \
  X(kDataLoss, "DATA_LOSS")                     \
  X(kUnauthenticated, "UNAUTHENTICATED")

#define PYLO_GRPC_CODE_CONSTANT(constant, name) constant,
// The order of the list is what gives each constant its number on the wire, from kOk = 0 to
// kUnauthenticated = 16. An entry moved or inserted in the middle would shift every code after it.
enum GrpcCode : std::uint64_t { PYLO_GRPC_CODES(PYLO_GRPC_CODE_CONSTANT) };
#undef PYLO_GRPC_CODE_CONSTANT
#define PYLO_GRPC_CODE_NAME(constant, name) name,
// Expanded from the same list, so a code's number is also its index here: 14 is kUnavailable and
// "UNAVAILABLE". Callers check a received code against the size before indexing.
constexpr std::string_view kGrpcCodes[] = {PYLO_GRPC_CODES(PYLO_GRPC_CODE_NAME)};
#undef PYLO_GRPC_CODE_NAME
#undef PYLO_GRPC_CODES

// What an HTTP status means when no grpc-status came (a proxy's answer),
// as gRPC's own clients read it.
std::uint64_t GrpcCodeOfHttp(long status) {
  switch (status) {
    case 400:
      return kInternal;
    case 401:
      return kUnauthenticated;
    case 403:
      return kPermissionDenied;
    case 404:
      return kUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return kUnavailable;
    default:
      return kUnknown;
  }
}

// The first length-prefixed message of a gRPC body, inflated when the flag
// says so; nullopt when it is not whole or does not inflate.
std::optional<std::string> GrpcMessage(const Answer& answer) {
  // No body is a whole answer, not a broken one: it gives an empty message, which Accepted reads
  // as a full success.
  if (answer.body.empty()) return std::string();
  // The body is read up to its bound already; a message is whatever it holds.
  Grpc::MessageReader reader(std::numeric_limits<std::uint32_t>::max());
  std::string_view data = answer.body;
  std::string_view piece;
  const Grpc::MessageReader::State state = reader.Feed(data, piece);
  if (state != Grpc::MessageReader::State::kComplete &&
      state != Grpc::MessageReader::State::kExtra) {
    return std::nullopt;
  }
  std::string message(piece);
  // Flag 0 marks a message that is not compressed, so grpc-encoding is not consulted. Compressed
  // messages are read only with flag 1 and gzip named in that header; another pairing gives
  // nullopt.
  if (reader.Flag() == 0) {
    return message;
  }
  const std::string* encoding = Find(answer.headers, "grpc-encoding");
  if (reader.Flag() != 1 || encoding == nullptr || Lower(*encoding) != "gzip") {
    return std::nullopt;
  }
  std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> inflater(
      libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
  // libdeflate writes into a buffer of fixed size and fails when the output does not fit, so this
  // allocation of 1 MiB is itself the bound. The real length comes back in size, and the string is
  // then shortened to it.
  std::string out(kMaxInflated, '\0');
  std::size_t size = 0;
  if (!inflater ||
      libdeflate_gzip_decompress(inflater.get(), message.data(), message.size(), out.data(),
                                 out.size(), &size) != LIBDEFLATE_SUCCESS) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

}  // namespace

// Splits each value into words and remembers every distinct one that is long enough. From
// "authorization: Basic abcdef123", "Basic" is dropped for its 5 bytes and "abcdef123" is kept, to
// be shown as "(authorization)". A word found in two headers carries the name of the first.
Redactor::Redactor(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t end = rest.find_first_of(" \t");
      const std::string_view word = rest.substr(0, end);
      // With no blank left the end is npos, and npos + 1 would wrap to 0 and leave rest as it was,
      // so the loop would never finish.
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      if (word.size() < kMinRedacted) continue;
      Word entry{.lower = Lower(word), .shown = "(" + name + ")"};
      if (std::none_of(words_.begin(), words_.end(),
                       [&](const Word& other) { return other.lower == entry.lower; })) {
        words_.push_back(std::move(entry));
      }
    }
  }
  // At returns the first match, so this order is what makes it the longest one.
  std::stable_sort(words_.begin(), words_.end(),
                   [](const Word& a, const Word& b) { return a.lower.size() > b.lower.size(); });
}

// Needs at to be no more than text.size(), since substr throws beyond it. Near the end substr
// returns fewer bytes than the word has, and the size check in EqualFolded turns that into no
// match.
const Redactor::Word* Redactor::At(std::string_view text, std::size_t at) const {
  for (const Word& word : words_) {
    if (EqualFolded(text.substr(at, word.lower.size()), word.lower)) return &word;
  }
  return nullptr;
}

// Replaces whole words only and adds no bound, UTF-8 repair or blanking of control characters;
// Printable does those for text from the backend.
std::string Redactor::Apply(std::string_view text) const {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (const Word* word = At(text, i)) {
      out += word->shown;
      i += word->lower.size();
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

// Works in order: find a cut piece at either end, walk the text replacing whole words, repair,
// blank, cut. The result can be three bytes longer than max, for the "..." comes after the cut.
std::string Redactor::Printable(std::string_view text, std::size_t max) const {
  // A word cut by whoever cut the text: its end starts the text, or its
  // start ends it (the longest such piece).
  const Word* head = nullptr;
  std::size_t headSize = 0;
  const Word* tail = nullptr;
  std::size_t tailAt = text.size();
  for (const Word& word : words_) {
    // One byte less than the word, because a whole word is left to At in the walk. The subtraction
    // cannot wrap, as each stored word has at least kMinRedacted bytes.
    const std::size_t longest = std::min(word.lower.size() - 1, text.size());
    // Tries the longest ending first and goes no lower than the best found for earlier words. With
    // the word "abcdefghij" and the text "efghij failed", sizes 9 to 7 do not match and 6 does, so
    // headSize is 6 and the walk starts at the space.
    for (std::size_t size = longest; size >= kMinRedacted && size > headSize; --size) {
      if (EqualFolded(text.substr(0, size),
                      std::string_view(word.lower).substr(word.lower.size() - size))) {
        head = &word;
        headSize = size;
        break;
      }
    }
    // Moves right from the longest possible piece and stops short of the best start found so far.
    // With the word "abcdefghij" and the text "key abcdefg", longest is 9, at starts at 2, and the
    // last 7 bytes match at 4, which becomes tailAt.
    for (std::size_t at = text.size() - longest; at + kMinRedacted <= text.size() && at < tailAt;
         ++at) {
      if (EqualFolded(text.substr(at), std::string_view(word.lower).substr(0, text.size() - at))) {
        tail = &word;
        tailAt = at;
        break;
      }
    }
  }
  // Replaced before the cut, so that no part of a value survives it; the
  // walk stops once past the bound, whatever the text's length.
  std::string out = head != nullptr ? head->shown : std::string();
  std::size_t i = headSize;
  bool cut = false;
  while (i < text.size()) {
    if (out.size() > max) {
      cut = true;
      break;
    }
    // The tail piece runs to the end of the text, so nothing is left to copy after it. A head or a
    // whole word may have carried i past tailAt, hence the comparison with >= and not ==.
    if (i >= tailAt) {
      out += tail->shown;
      break;
    }
    if (const Word* word = At(text, i)) {
      out += word->shown;
      i += word->lower.size();
    } else {
      out.push_back(text[i++]);
    }
  }
  // The walk counts bytes and may stop inside a character, so the repair comes after it. Repair
  // can lengthen the text, as U+FFFD takes three bytes, which is why the size is tested again
  // below.
  out = Sorn::Utf8::ToValid(out);
  // Going byte by byte is fine in valid UTF-8, where the bytes of a longer character are all 0x80
  // or above. Line breaks become spaces too, so a reason stays on one line.
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  if (cut || out.size() > max) {
    out.resize(Sorn::Utf8::Cut(out, max).size());
    out += "...";
  }
  return out;
}

std::string Printable(std::string_view text) { return Redactor().Printable(text); }

// Checks run from the raw text to the parsed parts, and the first fault ends them. The URL handed
// back is put together anew from the parts, with the port always written out.
std::optional<Endpoint> ParseEndpoint(const std::string& endpoint, Protocol protocol,
                                      std::string& fault) {
  // Credentials in the endpoint would be shown wherever the endpoint is.
  const std::size_t schemeEnd = endpoint.find("://");
  const std::size_t authorityEnd = schemeEnd == std::string::npos
                                       ? std::string::npos
                                       : endpoint.find_first_of("/?#", schemeEnd + 3);
  const bool credentials =
      schemeEnd != std::string::npos &&
      endpoint.substr(schemeEnd + 3, authorityEnd - std::min(authorityEnd, schemeEnd + 3))
              .find('@') != std::string::npos;
  const std::string shown = credentials ? "(with credentials)" : "`" + Printable(endpoint) + "`";
  if (credentials) {
    fault = "the endpoint holds credentials: put them in the headers file instead";
    return std::nullopt;
  }
  const std::string scheme =
      schemeEnd == std::string::npos ? "" : Lower(endpoint.substr(0, schemeEnd));
  if (scheme != "http" && scheme != "https") {
    fault = "the endpoint " + shown + " must start with https:// (or http:// for plaintext)";
    return std::nullopt;
  }
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  const CURLUcode parsed =
      url ? curl_url_set(url.get(), CURLUPART_URL, endpoint.c_str(), 0) : CURLUE_OUT_OF_MEMORY;
  if (parsed == CURLUE_BAD_PORT_NUMBER) {
    fault = "the endpoint " + shown + " has a port outside 1 to 65535";
    return std::nullopt;
  }
  if (parsed != CURLUE_OK) {
    fault = "the endpoint " + shown + " is not a URL";
    return std::nullopt;
  }
  // Copies one part out of the handle and frees libcurl's own string. A part the URL lacks comes
  // back empty, so the callers below test for emptiness and not for an error.
  const auto part = [&](CURLUPart which, unsigned flags = 0) {
    char* text = nullptr;
    std::string out;
    if (curl_url_get(url.get(), which, &text, flags) == CURLUE_OK && text != nullptr) {
      out = text;
    }
    curl_free(text);
    return out;
  };
  Endpoint out;
  out.tls = scheme == "https";
  const std::string host = part(CURLUPART_HOST);
  if (host.empty()) {
    fault = "the endpoint " + shown + " names no host";
    return std::nullopt;
  }
  if (!part(CURLUPART_FRAGMENT).empty()) {
    fault = "the endpoint " + shown + " has a fragment (#...)";
    return std::nullopt;
  }
  // The flag makes libcurl supply the scheme's port when none is written: 443 for https, 80 for
  // http.
  const std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  // libcurl takes 0, which no server listens on.
  out.port = static_cast<std::uint16_t>(Decimal(port).value_or(0));
  if (out.port == 0) {
    fault = "the endpoint " + shown + " has a port outside 1 to 65535";
    return std::nullopt;
  }
  // Keeps an IPv6 host's brackets, which the URL needs: "[::1]:4317". The host field below drops
  // them and holds "::1".
  out.authority = host + ":" + port;
  out.host = host.size() > 1 && host.front() == '[' && host.back() == ']'
                 ? host.substr(1, host.size() - 2)
                 : host;
  std::string path = part(CURLUPART_PATH);
  const std::string query = part(CURLUPART_QUERY);
  if (protocol == Protocol::kGrpc) {
    if ((!path.empty() && path != "/") || !query.empty()) {
      fault = "the gRPC endpoint " + shown + " has a path: gRPC calls the Export method at the " +
              "host's root (write https://host:port)";
      return std::nullopt;
    }
    path = kGrpcPath;
  } else if (path.empty() || path == "/") {
    path = kHttpPath;
  }
  out.url = scheme + "://" + out.authority + path + (query.empty() ? "" : "?" + query);
  return out;
}

// First brings the address to the form a connection would really use, then looks for a TCP door on
// that port. An empty result means that no door matched.
std::string OwnDoor(const boost::asio::ip::address& address, std::uint16_t port,
                    const ComponentPorts& doors, bool local) {
  boost::asio::ip::address reached = address.is_v6() && address.to_v6().is_v4_mapped()
                                         ? boost::asio::ip::address(address.to_v6().to_v4())
                                         : address;
  // Linux connects to the unspecified address as to the loopback one.
  if (reached.is_unspecified()) {
    reached = reached.is_v4() ? boost::asio::ip::address(boost::asio::ip::address_v4::loopback())
                              : boost::asio::ip::address(boost::asio::ip::address_v6::loopback());
    local = true;
  }
  for (const ComponentPort& door : doors) {
    if (!door.tcp || door.port != port) continue;
    for (const boost::asio::ip::address& listening : door.addresses) {
      if (listening.is_v4() != reached.is_v4()) continue;
      if (listening == reached || (local && listening.is_unspecified())) {
        const std::string named =
            door.key.empty() ? std::string(door.named) : "`" + std::string(door.key) + "`";
        return named + " (" + std::to_string(port) + " on " + listening.to_string() + ")";
      }
    }
  }
  return {};
}

// Returns the first fault found. The checks on the name come first, so the prefix and
// reserved-name tests work on a valid token.
std::string HeaderFault(std::string_view name, std::string_view value) {
  if (name.empty()) {
    return "the header has no name";
  }
  if (!std::all_of(name.begin(), name.end(),
                   [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); })) {
    return "the header's name is not an HTTP token";
  }
  const std::string lower = Lower(name);
  if (const auto* reserved = std::find(kReservedHeaders.begin(), kReservedHeaders.end(), lower);
      reserved != kReservedHeaders.end()) {
    return "the header `" + std::string(*reserved) + "` is the forwarder's own";
  }
  if (lower.starts_with("grpc-")) {
    return "the header is a `grpc-` header, the forwarder's own";
  }
  if (value.empty()) {
    return "the header has no value";
  }
  // A tab is allowed, and so are bytes from 0x80 up; the cast keeps those from comparing as
  // negative and being taken for control characters.
  if (std::any_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t') || u == 0x7f;
      })) {
    return "the header's value holds a control character";
  }
  return {};
}

// A faulty line adds one entry to faults and is left out, while the good lines are still returned,
// so the caller has to look at faults too. A name given twice yields two entries.
Headers ParseHeaderLines(std::string_view text, std::vector<std::string>& faults) {
  Headers headers;
  std::size_t number = 0;
  while (!text.empty()) {
    // Blank and comment lines are counted as well, so the number in a fault is the one an editor
    // shows.
    ++number;
    const std::size_t end = text.find('\n');
    const std::string_view line = Trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') {
      continue;
    }
    const std::string where = "line " + std::to_string(number) + ": ";
    // The first colon splits the line, so a value may hold colons of its own.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      faults.push_back(where + "not a `name: value` line");
      continue;
    }
    const std::string_view name = Trim(line.substr(0, colon));
    const std::string_view value = Trim(line.substr(colon + 1));
    if (std::string fault = HeaderFault(name, value); !fault.empty()) {
      faults.push_back(where + fault);
      continue;
    }
    headers.emplace_back(Lower(name), std::string(value));
  }
  return headers;
}

void AddAnswerHeader(std::string_view line, Headers& headers) {
  const std::size_t colon = line.find(':');
  // A status line such as "HTTP/1.1 200 OK" and the blank line that ends the headers have no colon
  // and are dropped here.
  if (colon == std::string_view::npos || colon == 0) {
    return;
  }
  headers.emplace_back(Lower(line.substr(0, colon)), Trim(line.substr(colon + 1)));
}

std::optional<std::chrono::milliseconds> ParseRetryAfter(std::string_view value, std::time_t now) {
  value = Trim(value);
  if (const std::optional<std::uint64_t> seconds = Decimal(value)) {
    // A wait past the bound is shortened, not refused: 100000 becomes 86400 seconds. The
    // comparison is made in 64 unsigned bits, before the conversion to seconds.
    return std::chrono::seconds(std::min<std::uint64_t>(*seconds, kMaxRetrySeconds));
  }
  const std::string date(value.substr(0, 64));
  const std::time_t when = curl_getdate(date.c_str(), nullptr);
  // A text under 16 bytes is not taken as a date even if curl_getdate makes something of it.
  if (when == -1 || date.size() < 16) {
    return std::nullopt;
  }
  // A date already past gives a wait of zero, which differs from nullopt: the header was
  // understood. A date 90 seconds after now gives 90 seconds.
  return std::chrono::seconds(std::clamp<std::int64_t>(when - now, 0, kMaxRetrySeconds));
}

// Any 2xx goes to Accepted; otherwise the content type decides how the body adds to the reason,
// and the status alone decides the kind.
SendResult ClassifyHttp(const Answer& answer, std::time_t now, const Redactor& redactor) {
  if (answer.status >= 200 && answer.status < 300) {
    return Accepted(answer.body, redactor);
  }
  SendResult result;
  result.reason = "HTTP " + std::to_string(answer.status);
  const std::string* type = Find(answer.headers, "content-type");
  const std::string contentType = type == nullptr ? "" : Lower(*type);
  // Tested as a prefix, so that parameters such as "; charset=utf-8" after the type do not matter.
  if (contentType.rfind("application/x-protobuf", 0) == 0) {
    if (const std::optional<Status> status = ParseStatus(answer.body);
        status && !status->message.empty()) {
      result.reason += ": " + redactor.Printable(status->message);
    }
  } else if (contentType.rfind("text/plain", 0) == 0 ||
             contentType.rfind("application/json", 0) == 0) {
    const std::string_view body =
        Trim(std::string_view(answer.body).substr(0, answer.body.find('\n')));
    if (!body.empty()) {
      result.reason += ": " + redactor.Printable(body, 120);
    }
  }
  switch (answer.status) {
    case 429:
    case 502:
    case 503:
    case 504:
      result.kind = SendResult::Kind::kRetryable;
      if (const std::string* after = Find(answer.headers, "retry-after")) {
        result.retryAfter = ParseRetryAfter(*after, now);
      }
      break;
    case 401:
    case 403:
      result.kind = SendResult::Kind::kUnauthorized;
      break;
    // What the request holds (400), or its size (413): its parts may pass.
    case 400:
    case 413:
      result.kind = SendResult::Kind::kRefusedWhole;
      break;
    // Takes in what has no case above, 404 and 500 among them: these become kRejected, unlike the
    // four statuses that ask for a retry.
    default:
      // A redirect is not followed (the headers would go where the operator
      // did not send them) and keeps the spans until the endpoint is fixed.
      result.kind = answer.status >= 300 && answer.status < 400 ? SendResult::Kind::kRetryable
                                                                : SendResult::Kind::kRejected;
      if (result.kind == SendResult::Kind::kRetryable) {
        result.reason += " (a redirect: the endpoint has moved; redirects are not followed)";
      }
  }
  return result;
}

SendResult ClassifyGrpc(const Answer& answer, const Redactor& redactor) {
  SendResult result;
  const std::string* statusText = Find(answer.headers, "grpc-status");
  std::optional<std::uint64_t> code =
      statusText == nullptr ? std::nullopt : Decimal(Trim(*statusText));
  // A readable grpc-status wins over the HTTP status. The HTTP one stands in only when it is not
  // 200, since 200 says nothing about how the call ended.
  if (!code && answer.status != 200) {
    code = GrpcCodeOfHttp(answer.status);
  }
  if (!code) {
    // The call ended without its status (a proxy that cut it, or no gRPC
    // server there): nothing says the spans arrived.
    result.kind = SendResult::Kind::kRetryable;
    result.reason = statusText == nullptr ? "the backend's answer has no grpc-status"
                                          : "the backend's grpc-status is not a number";
    return result;
  }
  if (*code == kOk) {
    const std::optional<std::string> message = GrpcMessage(answer);
    // A message that could not be read is passed on as empty: the OK status alone makes the send a
    // success.
    return Accepted(message.value_or(std::string()), redactor);
  }
  // A code beyond the table is shown by number, so 42 reads "gRPC status 42". An HTTP 503 with no
  // grpc-status reads "gRPC UNAVAILABLE (HTTP 503)".
  result.reason = "gRPC " + (*code < std::size(kGrpcCodes) ? std::string(kGrpcCodes[*code])
                                                           : "status " + std::to_string(*code));
  if (statusText == nullptr) {
    result.reason += " (HTTP " + std::to_string(answer.status) + ")";
  }
  if (const std::string* message = Find(answer.headers, "grpc-message");
      message != nullptr && !message->empty()) {
    result.reason += ": " + redactor.Printable(PercentDecoded(*message));
  }
  std::optional<std::chrono::milliseconds> retryDelay;
  if (const std::string* details = Find(answer.headers, "grpc-status-details-bin")) {
    // Only the delay is taken from the details; the text of the reason comes from grpc-message.
    // The delay is read before the switch because kResourceExhausted is decided by it.
    if (const std::optional<Status> status = ParseStatus(Unbase64(Trim(*details)))) {
      retryDelay = status->retryDelay;
    }
  }
  switch (*code) {
    case kCancelled:
    case kDeadlineExceeded:
    case kAborted:
    case kOutOfRange:
    case kUnavailable:
    case kDataLoss:
      result.kind = SendResult::Kind::kRetryable;
      result.retryAfter = retryDelay;
      break;
    case kResourceExhausted:
      // Retryable only when the backend says it can recover (RetryInfo);
      // without, it is what the gRPC library answers a message past its
      // bound, which a smaller request passes.
      result.kind = retryDelay ? SendResult::Kind::kRetryable : SendResult::Kind::kRefusedWhole;
      result.retryAfter = retryDelay;
      break;
    case kInvalidArgument:
      result.kind = SendResult::Kind::kRefusedWhole;
      break;
    case kUnauthenticated:
    case kPermissionDenied:
      result.kind = SendResult::Kind::kUnauthorized;
      break;
    // Codes without a case, such as kUnknown, kInternal, kUnimplemented and numbers beyond the
    // table, become kRejected, and a retry delay sent with them is not used.
    default:
      result.kind = SendResult::Kind::kRejected;
  }
  return result;
}

}  // namespace Forward::Wire
