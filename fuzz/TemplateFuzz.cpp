// Formats arbitrary templates with arguments of every writer kind, and with
// named parameters: a localised default message can carry caller text into a
// template, so no template may crash the engines.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "sorn/core/common/Format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view tmpl(reinterpret_cast<const char*>(data), size);
  const std::string text = "text";
  const std::int64_t i64 = -1234567890123;
  const std::int32_t i32 = 42;
  const std::uint64_t u64 = 18446744073709551615ull;
  const double dbl = 3.25;
  const bool flag = true;
  const std::optional<std::string> unset;
  const std::error_code code(3, std::generic_category());
  std::error_code ec;
  (void)Sorn::FormatToString(tmpl, ec, text, "ctext", i64, i32, u64, dbl, flag, unset, code);

  ec.clear();
  (void)Sorn::FormatImplContainer(tmpl, std::vector<std::string>{"a", "b"}, ec);
  ec.clear();
  (void)Sorn::FormatNamed(tmpl, {{"a", "1"}, {"name", "v"}}, ec);
  return 0;
}
