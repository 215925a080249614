#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "sorn/core/l10n/LocalizableMessage.h"
#include "sorn/core/l10n/Localizer.h"

namespace Sorn::Data {

class ErrorValue;

// The error that native service code reports: an error value plus messages
// still to be localised for the caller. Owned by one thread at a time.
struct NativeError {
  std::shared_ptr<const ErrorValue> error;
  std::vector<NamedMessageBuilder> namedMessages;
  std::vector<L10n::PositionalMessage> positionalMessages;

  // The error value to send: the error itself when no message is pending,
  // else a copy whose "messages" are the localised named messages (or, when
  // there are none, the positional ones). The flag is false when
  // localisation reported a problem or there is no error value.
  std::pair<std::shared_ptr<const ErrorValue>, bool> ToValue(
      const L10n::LocalizationContext& context) const;
};

}  // namespace Sorn::Data

namespace Sorn::Provider {

// The error value of a failed method result: error when set, else the native
// error's value, else null.
std::shared_ptr<const Data::ErrorValue> ResolveResultError(
    const std::shared_ptr<const Data::ErrorValue>& error,
    const std::optional<Data::NativeError>& native, const L10n::LocalizationContext& context);

}  // namespace Sorn::Provider
