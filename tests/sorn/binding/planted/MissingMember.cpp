// Must not compile: a member left out of its structure's table would never be
// read or written. planted_compile_test.py compiles this file with the flags
// of the binding tests and expects the table check's message.

#include <string>

#include "sorn/binding/Binding.h"

namespace Com::Morvex::Toy {

struct Planted : ::Sorn::Binding::Struct<Planted> {
  std::string name;
  std::string forgotten;
  static constexpr ::Sorn::Binding::StructDecl kDecl{{"com.morvex.toy", ""}, "Planted", "Doc."};
  static auto Fields() {
    return std::tuple{::Sorn::Binding::Field{"name", &Planted::name, "Name."}};
  }
};

}  // namespace Com::Morvex::Toy

int main() { return Com::Morvex::Toy::Planted::GetDefinition() ? 0 : 1; }
