#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "sorn/core/common/DateTime.h"
#include "sorn/core/l10n/Localizer.h"

// Messages whose parameters are typed and turned into text only when the
// caller's locale is known. Plain values, owned by one thread at a time;
// nested messages are shared read-only.
namespace Sorn {
class NamedMessageBuilder;
}

namespace Sorn::L10n {

class PositionalMessage;

// One typed message parameter; kind tells which members count.
struct MessageParam {
  enum Kind : int {
    kInteger = 0,           // integerValue
    kDouble = 1,            // doubleValue, precision
    kString = 2,            // stringValue
    kDateTime = 3,          // dateTime, dateTimeFormat
    kNestedNamed = 4,       // namedMessage
    kNestedPositional = 5,  // positionalMessage
  };

  std::int64_t integerValue = 0;
  double doubleValue = 0.0;
  std::int64_t precision = 2;
  std::string stringValue;
  DateTime dateTime;
  DateTimeFormat dateTimeFormat;
  std::shared_ptr<const NamedMessageBuilder> namedMessage;
  std::shared_ptr<const PositionalMessage> positionalMessage;
  int kind = kString;
};

// A message whose parameters are taken in order ("{1}", "{2}", ...).
class PositionalMessage {
 public:
  PositionalMessage() = default;
  PositionalMessage(std::string id, std::string defaultMessage,
                    std::vector<MessageParam> params = {})
      : id(std::move(id)), defaultMessage(std::move(defaultMessage)), params(std::move(params)) {}

  std::string id;
  std::string defaultMessage;
  std::vector<MessageParam> params;
};

}  // namespace Sorn::L10n

namespace Sorn {

// A message whose parameters are named ("{count}"), ordered by name.
class NamedMessageBuilder {
 public:
  NamedMessageBuilder() = default;
  NamedMessageBuilder(std::string id, std::string defaultMessage)
      : id(std::move(id)), defaultMessage(std::move(defaultMessage)) {}

  // Each adder keeps the first parameter of a name and ignores later ones.
  NamedMessageBuilder& AddParam(const std::string& name, const char* text);
  NamedMessageBuilder& AddParam(const std::string& name, const DateTime& value,
                                const L10n::DateTimeFormat& format);
  // Shown as FULL_DATE_TIME.
  NamedMessageBuilder& AddParam(const std::string& name, const DateTime& value);
  NamedMessageBuilder& AddParam(const std::string& name, std::int64_t value);
  NamedMessageBuilder& AddParam(const std::string& name, double value, std::int64_t precision);
  // Precision 2.
  NamedMessageBuilder& AddParam(const std::string& name, double value);
  NamedMessageBuilder& AddParam(const std::string& name,
                                std::shared_ptr<const NamedMessageBuilder> nested);
  // Any other integer kind goes in as a 64-bit integer.
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> &&
           !std::is_same_v<T, std::int64_t>) NamedMessageBuilder& AddParam(const std::string& name,
                                                                           T value) {
    return AddParam(name, static_cast<std::int64_t>(value));
  }
  // Adds a parameter as it is (first one of a name wins).
  NamedMessageBuilder& AddParam(const std::string& name, L10n::MessageParam param);

  std::string id;
  std::string defaultMessage;
  std::map<std::string, L10n::MessageParam> params;
};

}  // namespace Sorn
