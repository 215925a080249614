// Debug text of data values. The writer keeps its own stack of pending
// pieces instead of recursing, so a value nested to any depth prints on a
// small native stack (validation messages print whole values).

#include <cstddef>
#include <string>
#include <system_error>
#include <vector>

#include "sorn/core/common/Format.h"
#include "sorn/core/data/DataValue.h"
#include "sorn/core/data/detail/TreeWalk.h"

namespace Sorn::Data {

namespace {

constexpr const char* kIndent = "   ";

// The text of one scalar through the template engine, as every message
// argument of that kind is written.
template <typename T>
std::string FormatScalar(const T& value) {
  std::error_code ec;
  return Sorn::FormatToString("{1}", ec, value);
}

class TextWriter final : public ValueVisitor {
 public:
  explicit TextWriter(std::size_t atMost = std::string::npos) : atMost_(atMost) {}

  std::string Write(const DataValue& root) {
    pieces_.Write(
        root, out_, [this](const DataValue& value) { value.Accept(*this); }, atMost_);
    return std::move(out_);
  }

  void Visit(const std::shared_ptr<const VoidValue>&) override { out_ += "NULL"; }
  void Visit(const std::shared_ptr<const IntegerValue>& v) override {
    out_ += FormatScalar(static_cast<std::int64_t>(v->GetValue()));
  }
  void Visit(const std::shared_ptr<const DoubleValue>& v) override {
    out_ += FormatScalar(v->GetValue());
  }
  void Visit(const std::shared_ptr<const BooleanValue>& v) override {
    out_ += FormatScalar(v->GetValue());
  }
  void Visit(const std::shared_ptr<const BlobValue>& v) override {
    out_.append(v->GetValue().begin(), v->GetValue().end());
  }
  void Visit(const std::shared_ptr<const StringValue>& v) override { out_ += v->GetValue(); }
  void Visit(const std::shared_ptr<const SecretValue>&) override { out_ += "<secret>"; }

  void Visit(const std::shared_ptr<const OptionalValue>& v) override {
    Pieces pieces{"Optional< "};
    if (v->IsSet()) pieces.emplace_back(v->GetValue().get());
    pieces.emplace_back(">");
    Schedule(std::move(pieces));
  }

  void Visit(const std::shared_ptr<const ListValue>& v) override {
    Pieces pieces{"[ "};
    // Each element writes at least its ", ": past the room left, the text
    // is long enough before the next one would be written.
    const std::size_t room = Room();
    std::size_t least = 0;
    for (const auto& element : *v) {
      if (least > room) break;
      least += 2;
      pieces.emplace_back(element.get());
      pieces.emplace_back(", ");
    }
    pieces.emplace_back("] ");
    Schedule(std::move(pieces));
  }

  void Visit(const std::shared_ptr<const StructValue>& v) override {
    Pieces pieces{"{{ ", v->GetName(), " : { "};
    const std::size_t room = Room();
    std::size_t least = 0;
    for (const auto& [name, value] : v->GetFields()) {
      if (least > room) break;  // as for a list's elements
      least += name.size() + 5;
      pieces.emplace_back(name);
      pieces.emplace_back(" : ");
      pieces.emplace_back(value.get());
      pieces.emplace_back(", ");
    }
    pieces.emplace_back("} }} ");
    Schedule(std::move(pieces));
  }

  void Visit(const std::shared_ptr<const ErrorValue>& v) override {
    Pieces pieces{"Error:\n", kIndent, v->GetName(), "\n"};
    const auto messages = v->GetFields().find("messages");
    const auto* list = messages == v->GetFields().end()
                           ? nullptr
                           : dynamic_cast<const ListValue*>(messages->second.get());
    if (list == nullptr || list->empty()) {
      pieces.emplace_back("No messages!\n");
    } else {
      pieces.emplace_back("Messages:\n");
      for (const auto& element : *list) {
        pieces.emplace_back(kIndent);
        if (element && element->GetType() == kTypeStructure) {
          const auto& message = static_cast<const StructValue&>(*element);
          AddMessageField(message, "id", pieces);
          pieces.emplace_back("<");
          AddMessageField(message, "default_message", pieces);
          pieces.emplace_back(">");
        } else {
          pieces.emplace_back("Not a message -> ");
          pieces.emplace_back(element.get());
        }
        pieces.emplace_back("\n");
      }
    }
    Schedule(std::move(pieces));
  }

 private:
  using Pieces = TextPieces<DataValue>::Pieces;

  // A message field's text: the string itself, or a line of its own telling
  // why it could not be read.
  static void AddMessageField(const StructValue& message, const std::string& field,
                              Pieces& pieces) {
    const auto it = message.GetFields().find(field);
    if (it == message.GetFields().end()) {
      pieces.emplace_back(field + " not found for -> " + message.GetName() + "\n");
    } else if (const auto* text = dynamic_cast<const StringValue*>(it->second.get())) {
      pieces.emplace_back(text->GetValue());
    } else {
      pieces.emplace_back(field + " not valid -> ");
      pieces.emplace_back(it->second.get());
      pieces.emplace_back("\n");
    }
  }

  void Schedule(Pieces&& pieces) { pieces_.Schedule(std::move(pieces)); }
  // The bytes the text may still take before it is long enough.
  std::size_t Room() const { return out_.size() >= atMost_ ? 0 : atMost_ - out_.size(); }

  std::size_t atMost_;
  std::string out_;
  TextPieces<DataValue> pieces_;
};

}  // namespace

std::string ValueText(const DataValue& value) { return TextWriter().Write(value); }

std::string ValueText(const DataValue& value, std::size_t atMost) {
  return TextWriter(atMost).Write(value);
}

}  // namespace Sorn::Data
