#pragma once

// Client side of the stream tests over HTTP (in process and end to end):
// tagged JSON-RPC inputs of the statistics API, a reader of one chunked
// response that hands out its frames as they arrive, and plain calls. The
// reader is written from the HTTP/1.1 rules and the frame layout ("hex
// length CRLF text CRLF"), not from the server's code; responses that end are
// also read back by tests/sorn/http/HttpResponses.py where a test needs it.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/sorn/http/HttpTestSupport.h"
#include "tests/support/TaggedJson.h"

namespace StreamTest {

using nlohmann::json;

const std::string kQueries = "com.morvex.stats.provider.queries";
const std::string kStream = "com.morvex.stats.provider.stream";
using ::Testing::kInvocations;
using ::Testing::Request;
using ::Testing::Untag;
const std::string kSpan = "operation.span.SERVICE.OPERATION";
const std::string kStreamAccept = "Accept: application/vnd.morvex.sorn.stream.json\r\n";
const std::string kErrors = "com.morvex.sorn.std.errors.";

// Tagged values.
inline json Opt(json value = nullptr) { return {{"OPTIONAL", std::move(value)}}; }
inline json Struct(const std::string& name, json fields) {
  return {{"STRUCTURE", {{name, std::move(fields)}}}};
}
inline json Input(json fields = json::object()) {
  return Struct("operation-input", std::move(fields));
}

struct Selection {
  Selection(std::string counter_, std::string service_ = "*", std::string operation_ = "*",
            std::optional<std::int64_t> chandle_ = std::nullopt)
      : counter(std::move(counter_)),
        service(std::move(service_)),
        operation(std::move(operation_)),
        chandle(chandle_) {}
  std::string counter;
  std::string service;
  std::string operation;
  std::optional<std::int64_t> chandle;
};

inline json QueryCreate(const std::vector<Selection>& selections, std::int64_t ttl = 600) {
  json instances = json::array();
  const auto entry = [](const std::string& key, const std::string& value) {
    return Struct("map-entry", {{"key", key}, {"value", value}});
  };
  for (const auto& s : selections) {
    instances.push_back(Struct("com.morvex.stats.provider.counter_instance",
                               {{"counter", s.counter},
                                {"edition", Opt()},
                                {"chandle", s.chandle ? Opt(*s.chandle) : Opt()},
                                {"resource_ids", json::array({entry("service", s.service),
                                                              entry("operation", s.operation)})}}));
  }
  return Input(
      {{"spec", Struct(kQueries + ".create_spec",
                       {{"time_to_live", ttl}, {"view", Opt()}, {"instances", instances}})}});
}

inline json ById(const std::string& query) { return Input({{"query", query}}); }

inline json StreamCreate(const std::string& query, std::int64_t interval,
                         std::optional<std::int64_t> timeout = std::nullopt,
                         std::optional<std::int64_t> buffer = std::nullopt) {
  return Input(
      {{"query", query},
       {"spec", Struct(kStream + ".create_spec", {{"interval", interval},
                                                  {"timeout", timeout ? Opt(*timeout) : Opt()},
                                                  {"buffer", buffer ? Opt(*buffer) : Opt()}})}});
}

inline json Attach(const std::string& query, const std::string& client,
                   const std::optional<std::string>& from = std::nullopt) {
  return Input(
      {{"query", query},
       {"spec", Struct(kStream + ".attach_spec",
                       {{"client_id", client}, {"from_timestamp", from ? Opt(*from) : Opt()}})}});
}

// "YYYY-MM-DDThh:mm:ss.mmmZ" as milliseconds since the epoch; -1 when not that form.
inline std::int64_t EpochMs(const std::string& text) {
  std::tm tm{};
  int ms = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &tm.tm_year, &tm.tm_mon,
                  &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7) {
    return -1;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<std::int64_t>(::timegm(&tm)) * 1000 + ms;
}

inline std::string IsoSeconds(std::int64_t epochSeconds) {
  const std::time_t t = static_cast<std::time_t>(epochSeconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// One JSON-RPC response: the error's name ("" when none) and the untagged
// output or error fields.
struct Answer {
  std::string error;
  std::string errorType;  // the error's error_type, when it has one
  json output;
  json raw;  // the response as parsed, or the text that did not parse
};

inline Answer ParseAnswer(const std::string& text) {
  Answer a;
  a.raw = json::parse(text, nullptr, false);
  if (a.raw.is_discarded()) {
    a.raw = text;
    a.error = "unreadable";
    return a;
  }
  const json& result = a.raw.contains("result") ? a.raw["result"] : json::object();
  if (result.contains("error")) {
    const json& error = result["error"];
    const json& inner = error.contains("ERROR") ? error["ERROR"] : error;
    a.error = inner.is_object() && !inner.empty() ? inner.begin().key() : "error";
    const json fields = Untag(error);
    if (fields.is_object() && fields.contains("error_type")) {
      a.errorType = fields["error_type"].is_string() ? fields["error_type"].get<std::string>()
                                                     : fields["error_type"].dump();
    }
  } else if (result.contains("output")) {
    a.output = Untag(result["output"]);
  } else if (a.raw.contains("error")) {
    a.error = "jsonrpc:" + a.raw["error"].dump();
  }
  return a;
}

// A connected client socket to the IPv4 loopback, or -1 (see HttpTest::Connect).
inline int Connect(std::uint16_t port, bool smallWindow = false, int receiveTimeoutSeconds = 30) {
  return HttpTest::Connect(port, smallWindow, receiveTimeoutSeconds);
}

// One HTTP response read from a socket as it arrives: the head, then the
// chunked body, whose bytes are cut into frames when the response streams.
// Everything received stays in Raw() for the independent reader.
class ResponseReader {
 public:
  explicit ResponseReader(int fd) : fd_(fd) {}

  // The head; false when the connection ended or timed out first.
  bool ReadHead() {
    while (raw_.find("\r\n\r\n") == std::string::npos) {
      if (!Receive()) return false;
    }
    const std::size_t end = raw_.find("\r\n\r\n");
    head_ = raw_.substr(0, end + 4);
    pos_ = end + 4;
    return true;
  }
  const std::string& Head() const { return head_; }
  // The value of a header (exact name as sent, any case), or "".
  std::string Header(const std::string& name) const {
    std::string lowerHead = Lower(head_);
    const std::string key = "\r\n" + Lower(name) + ":";
    const std::size_t at = lowerHead.find(key);
    if (at == std::string::npos) return "";
    std::size_t start = at + key.size();
    while (start < head_.size() && head_[start] == ' ') ++start;
    return head_.substr(start, head_.find("\r\n", start) - start);
  }

  // The next frame of a streamed body; nothing once the last chunk has come,
  // or when the connection ended or timed out before a whole frame.
  std::optional<std::string> NextFrame() {
    for (;;) {
      if (auto frame = CutFrame()) return frame;
      if (ended_) return std::nullopt;
      if (!Dechunk()) return std::nullopt;
    }
  }

  // The whole body of a response that is not streamed: its chunks until the
  // last one. Nothing when the connection ended before it.
  std::optional<std::string> WholeBody() {
    while (!ended_) {
      if (!Dechunk()) return std::nullopt;
    }
    return body_;
  }

  // Whether the last chunk "0\r\n\r\n" has arrived.
  bool Ended() const { return ended_; }
  // Whether the connection was closed by the peer (or reset).
  bool Closed() const { return closed_; }
  const std::string& Raw() const { return raw_; }
  std::size_t FramesRead() const { return frames_; }

  // Bytes of the body after the last chunk (a next response's), for checks.
  std::string Rest() const { return raw_.substr(pos_); }

  // Reads until the peer closes or the socket's timeout passes.
  void DrainToClose() {
    while (Receive()) {
    }
  }

 private:
  static std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(c | (c >= 'A' && c <= 'Z' ? 0x20 : 0));
    return text;
  }

  bool Receive() {
    char buf[16384];
    const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got <= 0) {
      closed_ = got == 0 || errno == ECONNRESET;
      return false;
    }
    raw_.append(buf, static_cast<std::size_t>(got));
    return true;
  }

  // One more chunk of the body into body_ (the last chunk sets ended_).
  bool Dechunk() {
    for (;;) {
      const std::size_t eol = raw_.find("\r\n", pos_);
      if (eol != std::string::npos) {
        const std::string line = raw_.substr(pos_, eol - pos_);
        std::size_t size = 0;
        try {
          size = std::stoul(line.substr(0, line.find(';')), nullptr, 16);
        } catch (...) {
          bad_ = true;
          return false;
        }
        if (size == 0) {
          // No trailers from this server: the last chunk is "0\r\n\r\n".
          if (raw_.size() >= eol + 4) {
            if (raw_.compare(eol + 2, 2, "\r\n") != 0) {
              bad_ = true;
              return false;
            }
            pos_ = eol + 4;
            ended_ = true;
            return true;
          }
        } else if (raw_.size() >= eol + 2 + size + 2) {
          if (raw_.compare(eol + 2 + size, 2, "\r\n") != 0) {
            bad_ = true;
            return false;
          }
          body_.append(raw_, eol + 2, size);
          pos_ = eol + 2 + size + 2;
          return true;
        }
      }
      if (!Receive()) return false;
    }
  }

  std::optional<std::string> CutFrame() {
    const std::size_t eol = body_.find("\r\n", framePos_);
    if (eol == std::string::npos) return std::nullopt;
    std::size_t size = 0;
    try {
      size = std::stoul(body_.substr(framePos_, eol - framePos_), nullptr, 16);
    } catch (...) {
      return std::nullopt;
    }
    if (body_.size() < eol + 2 + size + 2) return std::nullopt;
    if (body_.compare(eol + 2 + size, 2, "\r\n") != 0) return std::nullopt;
    std::string frame = body_.substr(eol + 2, size);
    framePos_ = eol + 2 + size + 2;
    ++frames_;
    return frame;
  }

  int fd_;
  std::string raw_;
  std::string head_;
  std::size_t pos_ = 0;  // next unread byte of raw_ (chunk framing)
  std::string body_;     // the body with the chunked coding removed
  std::size_t framePos_ = 0;
  std::size_t frames_ = 0;
  bool ended_ = false;
  bool closed_ = false;
  bool bad_ = false;
};

// One call on its own connection, closed after the answer.
inline Answer Send(std::uint16_t port, const json& request, std::string* sornError = nullptr) {
  const int fd = Connect(port);
  if (fd < 0) return Answer{"no connection", "", nullptr, nullptr};
  HttpTest::SendAll(fd, HttpTest::Post(request.dump(), "Connection: close\r\n"));
  ResponseReader reader(fd);
  Answer a;
  if (!reader.ReadHead()) {
    a.error = "no head";
  } else if (const auto body = reader.WholeBody()) {
    a = ParseAnswer(*body);
  } else {
    a.error = "no body";
    a.raw = reader.Raw();
  }
  if (sornError) *sornError = reader.Header("sorn-error");
  ::close(fd);
  return a;
}

}  // namespace StreamTest
