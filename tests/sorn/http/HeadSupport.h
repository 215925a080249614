#pragma once

// Builds request records from raw head text, as the head reader does.

#include <algorithm>
#include <memory>
#include <string>

#include "sorn/http/Request.h"
#include "sorn/http/StreamHandler.h"

namespace HttpTest {

struct ParsedHead {
  int result = 0;  // parser result
  Sorn::Transport::PicoHttp::HeadCheck check;
  Sorn::Transport::PicoHttp::RequestPtr request;
};

// Parses text (which must fit the head buffer) and, on a complete head, runs
// the head checks.
inline ParsedHead Parse(const std::string& text) {
  using namespace Sorn::Transport::PicoHttp;
  ParsedHead parsed;
  parsed.request = std::make_shared<ServerDetail::Request>();
  const std::size_t n = std::min(text.size(), kHeadBufferSize);
  std::copy_n(text.data(), n, parsed.request->buffer.data());
  parsed.result = ParseRequestHead(parsed.request->buffer.data(), n, *parsed.request, 0);
  if (parsed.result > 0) parsed.check = CheckHead(*parsed.request);
  return parsed;
}

}  // namespace HttpTest
