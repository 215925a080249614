/*
 * Checks how MakeSystemError turns a standard, Boost or Asio-category error code into an error
 * value. A zero code yields null in each of the categories tried, and a nonzero one yields a
 * "system_error" whose "messages" list holds one struct with the id passed in and a text
 * describing the code.
 */
#include "sorn/core/data/SystemError.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "sorn/core/common/ErrorCategories.h"

namespace {

// A null or non-struct value fails the test through EXPECT_NE, and the marker texts returned in
// place of a field make the caller's comparison fail readably instead of dereferencing null.
std::string StringField(const Sorn::Data::DataValuePtr& value, const std::string& name) {
  const auto* structure = dynamic_cast<const Sorn::Data::StructValue*>(value.get());
  EXPECT_NE(structure, nullptr);
  Sorn::Data::DataValuePtr field;
  Sorn::BaseMessageList messages;
  if (structure == nullptr || !structure->GetField(name, field, messages)) return "<missing>";
  const auto* text = dynamic_cast<const Sorn::Data::StringValue*>(field.get());
  return text != nullptr ? text->GetValue() : "<not a string>";
}

TEST(MakeSystemError, ZeroCodeGivesNull) {
  EXPECT_EQ(Sorn::MakeSystemError(std::error_code(), "sorn.trasport.io.failed"), nullptr);
  EXPECT_EQ(Sorn::MakeSystemError(boost::system::error_code(), "any.id"), nullptr);
  EXPECT_EQ(Sorn::MakeSystemError(std::error_code(0, Sorn::Asio::AsioCategory::Get()), "x"),
            nullptr);
}

TEST(MakeSystemError, OneMessageWithTheCodeText) {
  const auto error = Sorn::MakeSystemError(Sorn::Asio::MakeAsioError(1), "sorn.trasport.io.failed");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->GetName(), "system_error");
  Sorn::Data::DataValuePtr messages;
  Sorn::BaseMessageList problems;
  ASSERT_TRUE(error->GetField("messages", messages, problems));
  const auto* list = dynamic_cast<const Sorn::Data::ListValue*>(messages.get());
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(StringField(list->front(), "id"), "sorn.trasport.io.failed");
  EXPECT_EQ(StringField(list->front(), "default_message"),
            "IO failure: Sorn Asio Error:1(Buffer max len error)");

  // The name is compared and not the text, because the wording of a system-category message
  // depends on the platform.
  const boost::system::error_code reset(ECONNRESET, boost::system::system_category());
  const auto fromBoost = Sorn::MakeSystemError(reset, "sorn.recv.failed");
  ASSERT_NE(fromBoost, nullptr);
  EXPECT_EQ(fromBoost->GetName(), "system_error");
}

}  // namespace
