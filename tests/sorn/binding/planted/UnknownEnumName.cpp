// Must not compile: a code named after a name its enumeration does not have
// (misspelt, or removed from kNames) would mean another value or none.
// planted_compile_test.py compiles this file with the flags of the binding
// tests and expects the lookup's message.

#include <cstdint>
#include <string_view>

#include "sorn/binding/Binding.h"

namespace Com::Morvex::Toy {

struct Color : ::Sorn::Binding::Enum<Color> {
  static constexpr std::string_view kNames[] = {"RED", "GREEN", "_UNKNOWN"};
  enum Code : std::int32_t {
    RED = ::Sorn::Binding::CodeOf(kNames, "RED"),
    BLUE = ::Sorn::Binding::CodeOf(kNames, "BLUE"),
  };
  using Enum::Enum;
};

}  // namespace Com::Morvex::Toy

int main() { return Com::Morvex::Toy::Color::BLUE; }
