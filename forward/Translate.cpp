#include "forward/Translate.h"

namespace Forward {

Added AppendRecord(Scap::Format /*format*/, std::string_view /*record*/,
                   std::string& /*request*/) {
  return Added{0, 1};
}

std::uint64_t CountSpans(Scap::Format /*format*/, std::string_view /*record*/) { return 1; }

}  // namespace Forward
