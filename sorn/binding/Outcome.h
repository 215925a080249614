#pragma once

// What a service implementation's inner function gives back: either the
// value its operation answers with, or a standard error value. One Complete
// hands either to the operation's AsyncResult.
//
//   Sorn::Outcome<Svc::InfoPtr> GetEx(const std::string& id) {
//     if (!found) return Sorn::Fail<Errors::NotFound>();
//     return info;
//   }
//   void Get(..., const Sorn::AsyncResult<Svc::InfoPtr>& result) { Sorn::Complete(result,
//   GetEx(id)); }

#include <type_traits>
#include <utility>
#include <variant>

#include "sorn/binding/Method.h"
#include "sorn/binding/StdErrors.h"
#include "sorn/core/provider/StdErrorNames.h"

namespace Sorn {

// A failed outcome of any value type: the error the caller is answered with.
struct Failure {
  ErrorValuePtr error;
};

// The failure of standard error E with only its error_type set.
template <typename E>
Failure Fail() {
  return {Std::MakeError<E>()};
}

template <typename T>
class Outcome {
 public:
  // Success with a value-initialised value (an empty list, a null pointer).
  Outcome() : state_(std::in_place_index<0>) {}
  // Success with a value (or anything that converts to one).
  template <typename U = T>
  requires(std::is_convertible_v<U, T> && !std::is_same_v<std::remove_cvref_t<U>, Failure> &&
           !std::is_same_v<std::remove_cvref_t<U>, Outcome>) Outcome(U&& value)
      : state_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT: implicit
  // A failure without an error value is our own fault: it answers as the
  // framework answers its own faults, never as a success.
  Outcome(Failure failure)  // NOLINT: implicit
      : state_(std::in_place_index<1>,
               failure.error
                   ? std::move(failure.error)
                   : Data::ErrorValue::Create(Provider::StdErrors::kInternalServerError)) {}

  bool Failed() const { return state_.index() == 1; }
  // The error of a failure; null for a success.
  ErrorValuePtr Error() const { return Failed() ? std::get<1>(state_) : nullptr; }
  // The failure itself, to pass on from an outcome of another value type.
  Failure TakeFailure() && { return {std::get<1>(std::move(state_))}; }
  // The value of a success; std::bad_variant_access for a failure.
  T& Value() & { return std::get<0>(state_); }
  const T& Value() const& { return std::get<0>(state_); }
  T&& Value() && { return std::get<0>(std::move(state_)); }

 private:
  std::variant<T, ErrorValuePtr> state_;
};

// Completes `result` with the outcome's error, or else its value.
template <typename T>
void Complete(const AsyncResult<T>& result, Outcome<T> outcome) {
  if (outcome.Failed()) {
    result.SetError(std::move(outcome).TakeFailure().error);
  } else {
    result.SetResult(std::move(outcome).Value());
  }
}

}  // namespace Sorn
