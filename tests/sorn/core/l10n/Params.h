/*
 * Builds single message parameters, setting the kind together with the value field that belongs to
 * it and leaving the other fields at their defaults.
 */
#pragma once

// Message parameters for the localisation tests.

#include <cstdint>

#include "sorn/core/l10n/LocalizableMessage.h"

namespace Sorn::L10n::Testing {

inline MessageParam StringParam(const char* s) {
  MessageParam p;
  p.kind = MessageParam::kString;
  p.stringValue = s;
  return p;
}

inline MessageParam IntegerParam(std::int64_t v) {
  MessageParam p;
  p.kind = MessageParam::kInteger;
  p.integerValue = v;
  return p;
}

}  // namespace Sorn::L10n::Testing
