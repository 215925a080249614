#pragma once

// Conversions between data values and plain native values.
//
// DataValueHelper::ToNative reads a native long long, double, bool,
// std::string or Sorn::DateTime out of a value, in a Strict form (the value's
// kind must be the native kind; a date-time is read from its ISO 8601 text)
// or a Loose form (numbers are also read from their text). Every failure is
// one message in the caller's list, never an exception, and the destination
// is only assigned after a successful conversion.
//
// ToDataValue makes the value of a native scalar.
//
// All functions work on their arguments only: any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "sorn/core/common/BaseMessage.h"
#include "sorn/core/common/DateTime.h"
#include "sorn/core/common/Void.h"
#include "sorn/core/data/DataValue.h"

namespace Sorn::Data::DataValueHelper {

// Policy tags.
struct Strict {};
struct Loose {};

// One conversion of one value into *dest. Built on the stack for one call;
// not copyable. The instances that exist: Strict with long long, double,
// bool, std::string and Sorn::DateTime; Loose with long long, double,
// std::string and Sorn::DateTime (no loose bool: a boolean is never read
// from text).
template <typename Policy, typename T>
class ValueToNativeVisitor final : public ValueVisitor {
 public:
  ValueToNativeVisitor(T& dest, Sorn::BaseMessageList& messages)
      : dest_(&dest), messages_(&messages) {}
  ValueToNativeVisitor(const ValueToNativeVisitor&) = delete;
  ValueToNativeVisitor& operator=(const ValueToNativeVisitor&) = delete;

  bool IsConverted() const { return converted_; }

  void Visit(const std::shared_ptr<const VoidValue>& value) override;
  void Visit(const std::shared_ptr<const IntegerValue>& value) override;
  void Visit(const std::shared_ptr<const DoubleValue>& value) override;
  void Visit(const std::shared_ptr<const BooleanValue>& value) override;
  void Visit(const std::shared_ptr<const BlobValue>& value) override;
  void Visit(const std::shared_ptr<const StringValue>& value) override;
  void Visit(const std::shared_ptr<const SecretValue>& value) override;
  void Visit(const std::shared_ptr<const ErrorValue>& value) override;
  void Visit(const std::shared_ptr<const OptionalValue>& value) override;
  void Visit(const std::shared_ptr<const ListValue>& value) override;
  void Visit(const std::shared_ptr<const StructValue>& value) override;

 private:
  void Store(const T& native);
  // Stores a value whose native type is T; rejects any other kind.
  template <typename Native>
  void StoreSameKind(const Native& native, const char* kindName);
  // "sorn.data.bad.cast2" with the value's kind name and the native name.
  void Reject(const char* kindName);

  bool converted_ = false;
  T* dest_;
  Sorn::BaseMessageList* messages_;
};

// Converts `value` (not null) into `dest`. True on success, with nothing
// appended; false with exactly one message appended and `dest` unchanged.
template <typename Policy, typename T>
bool ToNative(const DataValuePtr& value, T& dest, Sorn::BaseMessageList& messages) {
  static_assert(!(std::is_same_v<Policy, Loose> && std::is_same_v<T, bool>),
                "a boolean is never read from text: use the strict form");
  ValueToNativeVisitor<Policy, T> visitor(dest, messages);
  value->Accept(visitor);
  return visitor.IsConverted();
}

extern template class ValueToNativeVisitor<Strict, long long>;
extern template class ValueToNativeVisitor<Strict, double>;
extern template class ValueToNativeVisitor<Strict, bool>;
extern template class ValueToNativeVisitor<Strict, std::string>;
extern template class ValueToNativeVisitor<Strict, Sorn::DateTime>;
extern template class ValueToNativeVisitor<Loose, long long>;
extern template class ValueToNativeVisitor<Loose, double>;
extern template class ValueToNativeVisitor<Loose, std::string>;
extern template class ValueToNativeVisitor<Loose, Sorn::DateTime>;

}  // namespace Sorn::Data::DataValueHelper

namespace Sorn::Data {

DataValuePtr ToDataValue(Sorn::Void);
DataValuePtr ToDataValue(long long value);
// Other signed integers (std::int64_t is long here, int literals) would be
// ambiguous between long long, double and bool.
template <typename I>
requires(std::is_integral_v<I>&& std::is_signed_v<I> && !std::is_same_v<I, long long>) DataValuePtr
    ToDataValue(I value) {
  return ToDataValue(static_cast<long long>(value));
}
DataValuePtr ToDataValue(double value);
DataValuePtr ToDataValue(bool value);
DataValuePtr ToDataValue(const std::string& value);
// A string literal is text, not a pointer that would otherwise convert to bool.
DataValuePtr ToDataValue(const char* value);
DataValuePtr ToDataValue(const std::vector<unsigned char>& value);
// The text of the date-time, as a StringValue.
DataValuePtr ToDataValue(const Sorn::DateTime& value);

}  // namespace Sorn::Data
