/*
 * Checks how an Outcome, which holds a value or a failure, becomes the answer of an AsyncResult
 * through Sorn::Complete. CompleteWith records what the callback receives, and the tests compare
 * its call count, value and error.
 */
#include "sorn/binding/Outcome.h"

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "sorn/core/provider/StdErrorNames.h"

namespace {

namespace Errors = Com::Morvex::Sorn::Std::Errors;

// What a completed AsyncResult delivered.
template <typename T>
struct Delivered {
  int calls = 0;
  std::optional<T> value;
  Sorn::ErrorValuePtr error;
};

template <typename T>
Delivered<T> CompleteWith(Sorn::Outcome<T> outcome) {
  // Shared with the callback, which writes into it. The copy returned below has the answer because
  // Complete calls back before it returns.
  auto delivered = std::make_shared<Delivered<T>>();
  Sorn::AsyncResult<T> result(
      [delivered](std::optional<T> value, Sorn::ErrorValuePtr error, Sorn::Progress) {
        ++delivered->calls;
        delivered->value = std::move(value);
        delivered->error = std::move(error);
      },
      {});
  Sorn::Complete(result, std::move(outcome));
  return *delivered;
}

Sorn::Outcome<std::list<std::string>> Names(bool fail) {
  if (fail) return Sorn::Fail<Errors::NotFound>();
  return std::list<std::string>{"a", "b"};
}

// An outcome of another type passes a failure on unchanged.
Sorn::Outcome<std::size_t> CountNames(bool fail) {
  auto names = Names(fail);
  // Taking the failure moves it out of names, so names is not read again on this path.
  if (names.Failed()) return std::move(names).TakeFailure();
  return names.Value().size();
}

TEST(Outcome, CompleteAnswersWithTheValueOrTheError) {
  const auto ok = CompleteWith(Names(false));
  EXPECT_EQ(ok.calls, 1);
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(ok.value, (std::list<std::string>{"a", "b"}));

  // A default outcome is a success holding a null pointer: the optional is set and the pointer
  // inside it is null.
  const auto empty = CompleteWith(Sorn::Outcome<std::shared_ptr<const int>>());
  EXPECT_EQ(empty.calls, 1);
  ASSERT_TRUE(empty.value);
  EXPECT_EQ(*empty.value, nullptr);

  const auto failed = CompleteWith(CountNames(true));
  EXPECT_EQ(failed.calls, 1);
  EXPECT_FALSE(failed.value);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->GetName(), "com.morvex.sorn.std.errors.not_found");
  EXPECT_EQ(CompleteWith(CountNames(false)).value, 2u);
}

// A failure that carries no error is a fault of the service: never answered
// as a success, nor with nothing.
TEST(Outcome, FailureWithoutAnErrorAnswersAsAnInternalError) {
  const Sorn::Outcome<Sorn::Void> outcome = Sorn::Failure{nullptr};
  EXPECT_TRUE(outcome.Failed());
  const auto answered = CompleteWith(outcome);
  EXPECT_FALSE(answered.value);
  ASSERT_TRUE(answered.error);
  EXPECT_EQ(answered.error->GetName(), Sorn::Provider::StdErrors::kInternalServerError);
}

TEST(Outcome, AccessorsOfTheOtherSide) {
  const auto failed = Names(true);
  // Value() throws on a failure, whereas Error() on a success merely gives null.
  EXPECT_THROW(static_cast<void>(failed.Value()), std::bad_variant_access);
  EXPECT_FALSE(Names(false).Error());
}

}  // namespace
