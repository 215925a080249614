/*
 * Converts between the value tree and native C++ types, in both directions. Reading is double
 * dispatch: a value's Accept picks the Visit overload for its kind, which either writes the native
 * result through dest_ and sets converted_, or appends a message to messages_ and leaves both as
 * they were. The policy matters for text alone, where Loose also parses numbers. Writing goes
 * through the ToDataValue overloads, which pick the value kind from the argument's static type.
 */
#include "sorn/core/data/DataValueHelper.h"

#include <boost/lexical_cast.hpp>

namespace Sorn::Data::DataValueHelper {
namespace {

// Kind name of the requested native type, for messages. A T outside the five handled here stops
// compilation at the static_assert.
template <typename T>
constexpr const char* NativeName() {
  if constexpr (std::is_same_v<T, long long>) {
    return "Long";
  } else if constexpr (std::is_same_v<T, double>) {
    return "Double";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "Boolean";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "String";
  } else {
    static_assert(std::is_same_v<T, Sorn::DateTime>);
    return "DateTime";
  }
}

}  // namespace

template <typename Policy, typename T>
void ValueToNativeVisitor<Policy, T>::Store(const T& native) {
  *dest_ = native;
  converted_ = true;
}

// Decides at compile time by exact type, so a double value read as long long is rejected even when
// it holds 3.0.
template <typename Policy, typename T>
template <typename Native>
void ValueToNativeVisitor<Policy, T>::StoreSameKind(const Native& native, const char* kindName) {
  // Numbers are never widened or narrowed: the caller asked for a kind.
  if constexpr (std::is_same_v<T, Native>) {
    Store(native);
  } else {
    Reject(kindName);
  }
}

// Names the held kind first, then the wanted one: a boolean read as long long gives "Boolean",
// "Long".
template <typename Policy, typename T>
void ValueToNativeVisitor<Policy, T>::Reject(const char* kindName) {
  messages_->push_back(Sorn::MakeMessage("sorn.data.bad.cast2", kindName, NativeName<T>()));
}

template <typename Policy, typename T>
void ValueToNativeVisitor<Policy, T>::Visit(const std::shared_ptr<const VoidValue>&) {
  Reject("Void");
}

template <typename Policy, typename T>
void ValueToNativeVisitor<Policy, T>::Visit(const std::shared_ptr<const IntegerValue>& value) {
  // Native is spelled out because std::int64_t is plain long on some platforms; deduced, it would
  // differ from long long and every integer would be rejected.
  StoreSameKind<long long>(value->GetValue(), "Long");
}

template <typename Policy, typename T>
void ValueToNativeVisitor<Policy, T>::Visit(const std::shared_ptr<const DoubleValue>& value) {
  StoreSameKind<double>(value->GetValue(), "Double");
}

template <typename Policy, typename T>
void ValueToNativeVisitor<Policy, T>::Visit(const std::shared_ptr<const BooleanValue>& value) {
  StoreSameKind<bool>(value->GetValue(), "Boolean");
}

template <typename Policy, typename T>
void ValueToNativeVisitor<Policy, T>::Visit(const std::shared_ptr<const BlobValue>&) {
  Reject("Blob");
}

template <typename Policy, typename T>
void ValueToNativeVisitor<Policy, T>::Visit(const std::shared_ptr<const StringValue>& value) {
  // View reads arena text in place, where GetValue would first make a std::string that lives as
  // long as the arena.
  const std::string_view text = value->View();
  if constexpr (std::is_same_v<T, std::string>) {
    dest_->assign(text);
    converted_ = true;
  } else if constexpr (std::is_same_v<T, Sorn::DateTime>) {
    Sorn::DateTime parsed;
    if (Sorn::DateTime::Parse(text, parsed)) {
      Store(parsed);
    } else {
      // Unlike Reject, this message also quotes the text, since here the content is wrong and not
      // the kind.
      messages_->push_back(
          Sorn::MakeMessage("sorn.data.bad.cast3", "String", "DateTime", std::string(text)));
    }
  } else if constexpr (std::is_same_v<Policy, Loose> &&
                       (std::is_same_v<T, long long> || std::is_same_v<T, double>)) {
    // try_lexical_convert may leave a partial result in its output, so read
    // into a temporary and assign only on success.
    T parsed{};
    // The whole text must be a number: for long long, "42" gives 42, while "42x", " 42" and "4.5"
    // are rejected.
    if (boost::conversion::try_lexical_convert(text.data(), text.size(), parsed)) {
      Store(parsed);
    } else {
      Reject("String");
    }
  } else {
    Reject("String");
  }
}

template <typename Policy, typename T>
void ValueToNativeVisitor<Policy, T>::Visit(const std::shared_ptr<const SecretValue>&) {
  // A secret is never read as plain text.
  Reject("SecretString");
}

template <typename Policy, typename T>
void ValueToNativeVisitor<Policy, T>::Visit(const std::shared_ptr<const ErrorValue>& value) {
  Reject(GetTypeName(value->GetType()));
}

template <typename Policy, typename T>
void ValueToNativeVisitor<Policy, T>::Visit(const std::shared_ptr<const OptionalValue>& value) {
  // An optional is not unwrapped, even when set; the caller must take out the held value first.
  Reject(GetTypeName(value->GetType()));
}

template <typename Policy, typename T>
void ValueToNativeVisitor<Policy, T>::Visit(const std::shared_ptr<const ListValue>& value) {
  Reject(GetTypeName(value->GetType()));
}

template <typename Policy, typename T>
void ValueToNativeVisitor<Policy, T>::Visit(const std::shared_ptr<const StructValue>& value) {
  Reject(GetTypeName(value->GetType()));
}

// The member templates are defined in this .cpp, so another policy and type pair needs its own
// line here or its users fail to link.
template class ValueToNativeVisitor<Strict, long long>;
template class ValueToNativeVisitor<Strict, double>;
template class ValueToNativeVisitor<Strict, bool>;
template class ValueToNativeVisitor<Strict, std::string>;
template class ValueToNativeVisitor<Strict, Sorn::DateTime>;
template class ValueToNativeVisitor<Loose, long long>;
template class ValueToNativeVisitor<Loose, double>;
template class ValueToNativeVisitor<Loose, std::string>;
template class ValueToNativeVisitor<Loose, Sorn::DateTime>;

}  // namespace Sorn::Data::DataValueHelper

namespace Sorn::Data {

DataValuePtr ToDataValue(Sorn::Void) { return VoidValue::Create(); }
DataValuePtr ToDataValue(long long value) { return IntegerValue::Create(value); }
DataValuePtr ToDataValue(double value) { return DoubleValue::Create(value); }
DataValuePtr ToDataValue(bool value) { return BooleanValue::Create(value); }
DataValuePtr ToDataValue(const std::string& value) { return StringValue::Create(value); }
// Without this overload a string literal would pick bool, as pointer to bool is a standard
// conversion and beats the one to std::string. The pointer must be non-null, and the text ends at
// the first zero byte.
DataValuePtr ToDataValue(const char* value) { return StringValue::Create(value); }
DataValuePtr ToDataValue(const std::vector<unsigned char>& value) {
  return BlobValue::Create(value);
}
// Dates have no value kind of their own: they travel as text, which the string Visit parses again.
DataValuePtr ToDataValue(const Sorn::DateTime& value) { return StringValue::Create(value.text); }

}  // namespace Sorn::Data
