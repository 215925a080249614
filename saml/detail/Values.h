// Plain value types that a validated token hands out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Saml {

struct PrincipalId {
  std::string name;
  std::string domain;
};

struct PersonName {
  std::string givenName;
  std::string surname;
};

struct AdviceAttribute {
  std::string name;
  std::vector<std::string> values;
};

struct Advice {
  std::string source;
  std::vector<AdviceAttribute> attributes;
};

enum class ConfirmationType : int32_t { Bearer = 0, HolderOfKey = 1 };

}  // namespace Saml
