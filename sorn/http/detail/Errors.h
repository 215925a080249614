#pragma once

// Error categories of the HTTP transport: one for the transaction layer
// (Sorn::Transport::Http) and one for the request reader over picohttpparser
// (Sorn::Transport::PicoHttp). One instance each per process, made on first
// use; any thread.

#include <system_error>

#include "sorn/core/common/ErrorCategories.h"

namespace Sorn::Transport::PicoHttp::Error {

enum Code : int {
  kHeadersParse = 1,
  kChunkParse = 2,
  kHttpProtocol = 3,
  kListenFailed = 4,
  kInvalidRequest = 5,
  kIncompleteBody = 6,
  kHeadersTooLong = 7,
};

class TransportCategory final : public Sorn::Detail::TableCategory<TransportCategory> {
 public:
  static constexpr const char* kName = "Sorn Transport PicoHttp";
  static constexpr const char* kFallback = "transport error";
  static constexpr Sorn::Detail::CodeText kMessages[] = {
      {kHeadersParse, "headers parse error"},     {kChunkParse, "chunk parse error"},
      {kHttpProtocol, "http protocol error"},     {kListenFailed, "server failed to listen"},
      {kInvalidRequest, "invalid request"},       {kIncompleteBody, "incomplete body"},
      {kHeadersTooLong, "http headers too long"},
  };
};

const std::error_category& transport_category();
std::error_code MakeErrorCode(int code);

}  // namespace Sorn::Transport::PicoHttp::Error

namespace Sorn::Transport::Http::Error {

enum Code : int {
  kFrameParse = 1,
  kMessageTooLong = 2,
  kEndOfBody = 3,
};

class TransportCategory final : public Sorn::Detail::TableCategory<TransportCategory> {
 public:
  static constexpr const char* kName = "Sorn Transport Http";
  static constexpr const char* kFallback = "transport error";
  static constexpr Sorn::Detail::CodeText kMessages[] = {
      {kFrameParse, "frame parse error"},
      {kMessageTooLong, "message too long"},
      {kEndOfBody, "end of body"},
  };
};

const std::error_category& transport_category();
std::error_code MakeErrorCode(int code);

}  // namespace Sorn::Transport::Http::Error
