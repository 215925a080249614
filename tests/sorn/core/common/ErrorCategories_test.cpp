/*
 * Pins the exact texts of the Sorn error categories and the way their codes compare. A table first
 * asks each category directly for its name and messages. The later tests wrap the same category
 * objects in error codes, compare them, and turn them into "name:value(message)" strings, so
 * reworded text or a renumbered code fails here.
 */
#include "sorn/core/common/ErrorCategories.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(ErrorCategories, NamesAndMessages) {
  struct Case {
    // A reference, because error categories cannot be copied and are told apart by address.
    const std::error_category& category;
    int code;
    std::string name;
    std::string message;
  };
  // A number has meaning only within its category: 3 has its own text for formatting but falls
  // back to "tools error" for tools. The values 0, 4, 9 and -1 cover that fallback below, above
  // and between the codes in use.
  const Case cases[] = {
      {Sorn::FormatCategory::Get(), 0, "Sorn Format Error", "format error"},
      {Sorn::FormatCategory::Get(), 1, "Sorn Format Error", "Named argument not found."},
      {Sorn::FormatCategory::Get(), 2, "Sorn Format Error", "Empty Named specifier found."},
      {Sorn::FormatCategory::Get(), 3, "Sorn Format Error", "More specifiers than expected."},
      {Sorn::FormatCategory::Get(), 4, "Sorn Format Error", "format error"},
      {Sorn::ToolsCategory::Get(), 1, "Sorn Tools Error", "Named argument not found."},
      {Sorn::ToolsCategory::Get(), 2, "Sorn Tools Error", "Empty Named specifier found."},
      {Sorn::ToolsCategory::Get(), 3, "Sorn Tools Error", "tools error"},
      {Sorn::L10n::L10nCategory::Get(), 1, "Sorn Localization Error",
       "Requested locale not supported"},
      {Sorn::L10n::L10nCategory::Get(), 2, "Sorn Localization Error",
       "Requested format locale not supported"},
      {Sorn::L10n::L10nCategory::Get(), 3, "Sorn Localization Error",
       "Incorrect value of accept-language or sorn-ctx-format-locale header"},
      {Sorn::L10n::L10nCategory::Get(), 4, "Sorn Localization Error",
       "Default message formatter - no formatString"},
      {Sorn::L10n::L10nCategory::Get(), 5, "Sorn Localization Error", "Unknown message ID"},
      {Sorn::L10n::L10nCategory::Get(), 6, "Sorn Localization Error",
       "Failed to load localization bundle"},
      {Sorn::L10n::L10nCategory::Get(), 7, "Sorn Localization Error",
       "Failed to localize ErrorValue"},
      {Sorn::L10n::L10nCategory::Get(), 9, "Sorn Localization Error", "localization error"},
      {Sorn::L10n::L10nCategory::Get(), -1, "Sorn Localization Error", "localization error"},
      {Sorn::Asio::AsioCategory::Get(), 1, "Sorn Asio Error", "Buffer max len error"},
      {Sorn::Asio::AsioCategory::Get(), 2, "Sorn Asio Error", "asio error"},
      {Sorn::Provider::ProtocolCategory::Get(), 1, "Sorn Protocol Error",
       "Mismatching operation identifier in HTTP header and payload"},
      {Sorn::Provider::ProtocolCategory::Get(), 0, "Sorn Protocol Error", "protocol error"},
  };
  for (const auto& c : cases) {
    // name() yields a C string; with a std::string on the other side the characters are compared,
    // not the pointers.
    EXPECT_EQ(c.category.name(), c.name);
    EXPECT_EQ(c.category.message(c.code), c.message) << c.name << " " << c.code;
  }
}

TEST(ErrorCategories, CodesCompareByValueAndCategory) {
  EXPECT_EQ(Sorn::Asio::MakeAsioError(1), std::error_code(1, Sorn::Asio::AsioCategory::Get()));
  // Both hold the value 1, so only the category makes them differ.
  EXPECT_NE(Sorn::Asio::MakeAsioError(1), Sorn::Provider::MakeProtocolError(1));
  EXPECT_NE(Sorn::Provider::MakeProtocolError(1), Sorn::Provider::MakeProtocolError(2));
  // Codes compare their categories by address, so Get() has to hand out one object on every call.
  EXPECT_EQ(&Sorn::FormatCategory::Get(), &Sorn::FormatCategory::Get());
}

TEST(ErrorCodeToString, CategoryValueAndMessage) {
  EXPECT_EQ(Sorn::ErrorCodeToString(Sorn::Asio::MakeAsioError(1)),
            "Sorn Asio Error:1(Buffer max len error)");
  EXPECT_EQ(Sorn::ErrorCodeToString(std::error_code(3, Sorn::FormatCategory::Get())),
            "Sorn Format Error:3(More specifiers than expected.)");
  // The message text belongs to the platform, so the expectation is assembled from the same
  // category instead of a literal.
  EXPECT_EQ(
      Sorn::ErrorCodeToString(std::error_code(ENOENT, std::generic_category())),
      "generic:" + std::to_string(ENOENT) + "(" + std::generic_category().message(ENOENT) + ")");
  // Boost codes have a type of their own, yet must give the same layout as the standard ones.
  const boost::system::error_code boostCode(ECONNRESET, boost::system::system_category());
  EXPECT_EQ(Sorn::ErrorCodeToString(boostCode),
            "system:" + std::to_string(ECONNRESET) + "(" + boostCode.message() + ")");
}

}  // namespace
