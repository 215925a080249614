/*
 * Pairs plain int codes with the category of their own namespace, so code 1 reads as a headers
 * parse error in PicoHttp but a frame parse error in Http.
 */
#include "sorn/http/detail/Errors.h"

namespace Sorn::Transport::PicoHttp::Error {

const std::error_category& transport_category() { return TransportCategory::Get(); }

std::error_code MakeErrorCode(int code) { return {code, transport_category()}; }

}  // namespace Sorn::Transport::PicoHttp::Error

namespace Sorn::Transport::Http::Error {

const std::error_category& transport_category() { return TransportCategory::Get(); }

std::error_code MakeErrorCode(int code) { return {code, transport_category()}; }

}  // namespace Sorn::Transport::Http::Error
