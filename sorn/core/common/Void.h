#pragma once

// Sorn::Void: the native result of an operation that returns nothing. It
// carries no data; it exists so that such operations fit the same typed
// result and conversion machinery as every other operation.
namespace Sorn {

struct Void {
  bool operator==(const Void&) const = default;
};

}  // namespace Sorn
