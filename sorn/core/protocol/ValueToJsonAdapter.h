#pragma once

// The two JSON encodings of a DataValue tree, written through a RapidJSON
// writer without recursion:
// - the tagged form (ValueToJsonAdapterHelper), which keeps every value kind
//   recognisable ({"BINARY":..}, {"SECRET":..}, {"OPTIONAL":..},
//   {"ERROR":{name:{fields}}}, {"STRUCTURE":{name:{fields}}}); the form of
//   requests and of tagged responses, and the one the request reader parses;
// - the clean form (DirectValueToJsonAdapterHelper): plain JSON, structures
//   and errors as objects of their fields, optionals as their value or null,
//   map lists as objects.
// Fields come in the byte-wise order of their names, list elements in list
// order. The output is always valid JSON: void values and null slots are
// written as null, non-finite doubles as null.
//
// An adapter call lives on the calling thread; values are immutable, so
// several threads may write the same value at once through their own writers.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "sorn/core/data/DataValue.h"
#include "sorn/core/data/Deque.h"
#include "sorn/core/protocol/JsonSink.h"

namespace Sorn::Protocol::Json {

// The double text: printf "%.15E" with the trailing zeros of the fraction
// dropped (one digit kept), no "+" in the exponent and no leading exponent
// zeros: 0.5 gives "5.0E-1", 100 gives "1.0E2". A double that is not finite
// has no JSON number; it gives "null".
std::string FormatDouble(double value);

// Enough for every text of FormatDouble.
inline constexpr std::size_t kDoubleTextSize = 32;
// FormatDouble into out; returns the length (no terminating zero).
std::size_t FormatDouble(double value, char (&out)[kDoubleTextSize]);

// Whether the clean form writes this list as an object: hint 3 (map) does,
// hints 1 (list) and 2 (set) do not; any other hint does when the first
// element is a "map-entry" structure.
bool IsMapList(const Data::ListValue& list);

// Form selectors of ValueToJsonAdapter.
struct ValueToJsonAdapterHelper {
  static constexpr bool kTagged = true;
};
struct DirectValueToJsonAdapterHelper {
  static constexpr bool kTagged = false;
};

template <typename Policy, typename Helper>
class ValueToJsonAdapter {
 public:
  // What one work entry writes: an optional member name (borrowed from the
  // value tree, or owned when it was made from a map key) and the value.
  struct SrcType {
    const std::string* name = nullptr;
    std::optional<std::string> ownName;
    Data::DataValuePtr value;
  };
  using Queue = Data::Deque<SrcType, RapidjsonWriter*>;

  // Writes root at the writer's current position (after a member name or
  // inside an array). A null root is written as null.
  static void Adapt(const Data::DataValuePtr& root, RapidjsonWriter& writer);
};

// The same writing in turns, for an answer that leaves while it is made:
// once a paged list (ListPages) is met, each Continue writes on until the
// writer's sink has taken at least `bytes` more bytes, then stops, but never
// inside a page, so that between turns no page is held. Up to the first
// paged list, and for a value without one, it writes on: such a value is in
// memory already, and its text takes less room than the tree. The writer and the
// root stay with the caller and unchanged until the value is complete.
template <typename Policy, typename Helper>
class ValueToJsonTurns {
 public:
  ValueToJsonTurns(const Data::DataValue* root, RapidjsonWriter& writer);
  ~ValueToJsonTurns();
  ValueToJsonTurns(const ValueToJsonTurns&) = delete;
  ValueToJsonTurns& operator=(const ValueToJsonTurns&) = delete;

  // True once the whole value is written.
  bool Continue(std::size_t bytes);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace Sorn::Protocol::Json
