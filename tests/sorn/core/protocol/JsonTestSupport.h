/*
 * Lets a JSON test state a value as one nested expression and get text back without a real
 * transport. The builders' results all convert to DataValuePtr, so they nest freely, and Entry
 * relies on Struct for the shape that maps are made of. Output is the target for a writer,
 * RecordingVisitor the receiving end for a reader. The functions are inline because several test
 * sources include this header.
 */
#pragma once

// Small builders shared by the JSON codec tests: values from initializer
// lists and writers that collect their output in a string.

#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sorn/core/call/ApiRequestVisitor.h"
#include "sorn/core/common/ORange.h"
#include "sorn/core/data/DataValue.h"

namespace JsonTest {

using Sorn::Data::DataValuePtr;

inline DataValuePtr Int(std::int64_t v) { return Sorn::Data::IntegerValue::Create(v); }
inline DataValuePtr Dbl(double v) { return Sorn::Data::DoubleValue::Create(v); }
inline DataValuePtr Bool(bool v) { return Sorn::Data::BooleanValue::Create(v); }
inline DataValuePtr Str(const std::string& v) { return Sorn::Data::StringValue::Create(v); }
inline DataValuePtr Secret(const std::string& v) { return Sorn::Data::SecretValue::Create(v); }
inline DataValuePtr Void() { return Sorn::Data::VoidValue::Create(); }
// Copies every byte of the string, zeros included. A literal with a zero byte needs an explicit
// length, or it is cut before it gets here.
inline DataValuePtr Blob(const std::string& bytes) {
  return Sorn::Data::BlobValue::Create(std::vector<unsigned char>(bytes.begin(), bytes.end()));
}
inline DataValuePtr Unset() { return Sorn::Data::OptionalValue::Create(); }
inline DataValuePtr Opt(const DataValuePtr& v) { return Sorn::Data::OptionalValue::Create(v); }

// The kind is passed on unchecked. The tests use 0 for unspecified, 1 for a list and 3 for a map.
inline DataValuePtr List(std::initializer_list<DataValuePtr> elements, int kind = 0) {
  auto list = Sorn::Data::ListValue::Create(kind);
  for (const auto& e : elements) list->push_back(e);
  return list;
}

using Fields = std::initializer_list<std::pair<std::string, DataValuePtr>>;

inline std::shared_ptr<Sorn::Data::StructValue> Struct(const std::string& name, Fields fields) {
  auto s = Sorn::Data::StructValue::Create(name);
  for (const auto& [n, v] : fields) s->SetField(n, v);
  return s;
}

// Returns the concrete type, since method results and SerializeError take an error value and not a
// general one.
inline std::shared_ptr<Sorn::Data::ErrorValue> Error(const std::string& name, Fields fields) {
  auto e = Sorn::Data::ErrorValue::Create(name);
  for (const auto& [n, v] : fields) e->SetField(n, v);
  return e;
}

// The three names matter: the clean writer turns structures of this shape into members of a JSON
// object.
inline DataValuePtr Entry(const DataValuePtr& key, const DataValuePtr& value) {
  return Struct("map-entry", {{"key", key}, {"value", value}});
}

// An output range over a string buffer; Text() reads what was written.
class Output {
 public:
  Output() : buffer_(std::make_shared<std::stringbuf>()) {}
  // Ranges from one Output share its buffer, so tests take a new Output for each text.
  Sorn::ORange Range() const { return Sorn::ORange(buffer_); }
  std::string Text() const { return buffer_->str(); }

 private:
  std::shared_ptr<std::stringbuf> buffer_;
};

// Keeps what the reader handed over and answers a chosen code.
class RecordingVisitor : public Sorn::Core::ApiRequestVisitor {
 public:
  // The default answer is an empty error code, which means success.
  explicit RecordingVisitor(std::error_code answer = {}) : answer_(answer) {}

  // Keeps just the latest call; the count tells a test whether there was exactly one.
  std::error_code Visit(const std::string& requestId, const Sorn::Core::MethodIdentifierPtr& method,
                        const DataValuePtr& input,
                        const std::shared_ptr<Sorn::Core::ExecutionContext>& context) override {
    ++calls;
    id = requestId;
    this->method = method;
    this->input = input;
    this->context = context;
    return answer_;
  }

  int calls = 0;
  std::string id;
  Sorn::Core::MethodIdentifierPtr method;
  DataValuePtr input;
  std::shared_ptr<Sorn::Core::ExecutionContext> context;

 private:
  std::error_code answer_;
};

}  // namespace JsonTest
