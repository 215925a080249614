// Reads arbitrary bytes as a request head the way a connection delivers it
// (in two reads), runs the head checks, and on an accepted head reads the
// request spec and builds the execution context from the headers.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "sorn/core/call/MethodIdentifier.h"
#include "sorn/core/common/ExecutionContext.h"
#include "sorn/http/ContentTypes.h"
#include "sorn/http/ContextFromHeaders.h"
#include "sorn/http/Request.h"
#include "sorn/http/StreamHandler.h"

using namespace Sorn::Transport;
using namespace Sorn::Transport::PicoHttp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::size_t n = std::min(size, kHeadBufferSize);
  auto whole = std::make_shared<ServerDetail::Request>();
  std::copy_n(data, n, whole->buffer.data());
  const int once = ParseRequestHead(whole->buffer.data(), n, *whole, 0);

  // The same bytes in two reads: the incremental parse finds the same head. (On
  // bytes already invalid but not complete it may say "incomplete" where the
  // whole parse says "invalid"; the reader then reads on and refuses later.)
  auto split = std::make_shared<ServerDetail::Request>();
  std::copy_n(data, n, split->buffer.data());
  const std::size_t first = n == 0 ? 0 : data[0] % (n + 1);
  int result = ParseRequestHead(split->buffer.data(), first, *split, 0);
  if (result == -2) result = ParseRequestHead(split->buffer.data(), n, *split, first);
  if ((result > 0 || once > 0) && result != once) std::abort();
  if (once <= 0) return 0;
  if (static_cast<std::size_t>(once) > n || whole->numHeaders > kMaxHeaders) std::abort();

  const HeadCheck check = CheckHead(*whole);
  if (check.verdict != HeadVerdict::kAccept) return 0;
  for (std::size_t i = 0; i < whole->numHeaders; ++i) {
    const std::string_view name(whole->headers[i].name, whole->headers[i].name_len);
    for (char c : name) {
      if (c >= 'A' && c <= 'Z') std::abort();
    }
    if (i > 0 &&
        name < std::string_view(whole->headers[i - 1].name, whole->headers[i - 1].name_len)) {
      std::abort();
    }
  }
  if (whole->chunked && whole->hasContentLength) std::abort();

  auto request = HttpRequest::Create(whole);
  const auto spec = Http::RequestSpecExtractor::Extract(request->CurrentHeaders());
  if (!spec->serializer) std::abort();
  static const Sorn::Core::MethodIdentifier method(
      Sorn::Core::InterfaceIdentifier::Create("com.morvex.stats.provider.queries"), "get");
  Sorn::Core::ExecutionContext context;
  Http::HeadersToExecutionContext(request->Headers(), method, context, {});
  return 0;
}
