/*
 * Gives the store tests files on disk and flat text for message lists, so that a test can compare
 * vectors of strings instead of walking value trees. A TempDir bounds the life of its files: paths
 * from Write and Path are good while it exists. Short reads a native message list, while Describe
 * digs the messages out of an error value's fields by checked casts and prints a placeholder where
 * a part has another type.
 */
#pragma once

// Temporary metadata files and short forms of message lists for the
// metadata store tests.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sorn/core/common/BaseMessage.h"
#include "sorn/core/data/DataValue.h"

namespace MetadataTest {

// A directory of its own, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "pylo-metadata-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place with a unique suffix, so it needs the
    // string's own writable buffer.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // With an error_code a failed removal is reported here instead of thrown, which in a
    // destructor would end the process.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would hold the same path, and the first of the two destroyed would delete the directory
  // under the other.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Writes `bytes` to `name` in the directory and gives its path.
  std::string Write(const std::string& name, const std::string& bytes) const {
    const std::string path = (path_ / name).string();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    return path;
  }
  std::string Path(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(PYLO_METADATA_FIXTURES) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "id{arg,arg}" per message.
inline std::vector<std::string> Short(const Sorn::BaseMessageList& messages) {
  std::vector<std::string> out;
  for (const auto& message : messages) {
    std::string text = message.id + "{";
    for (std::size_t i = 0; i < message.args.size(); ++i) {
      text += (i ? "," : "") + message.args[i];
    }
    out.push_back(text + "}");
  }
  return out;
}

inline std::string FieldText(const Sorn::Data::CompoundValue& value, const std::string& name) {
  const auto it = value.GetFields().find(name);
  if (it == value.GetFields().end()) return "<none>";
  const auto* text = dynamic_cast<const Sorn::Data::StringValue*>(it->second.get());
  return text ? text->GetValue() : "<not a string>";
}

// The error value's name, then its messages as "id{args}|default text".
inline std::vector<std::string> Describe(
    const std::shared_ptr<const Sorn::Data::ErrorValue>& error) {
  std::vector<std::string> out;
  // No error gives an empty vector; an error without a message list gives its name alone.
  if (!error) return out;
  out.push_back(error->GetName());
  const auto field = error->GetFields().find("messages");
  if (field == error->GetFields().end()) return out;
  const auto* list = dynamic_cast<const Sorn::Data::ListValue*>(field->second.get());
  if (list == nullptr) return out;
  for (const auto& element : *list) {
    const auto* message = dynamic_cast<const Sorn::Data::StructValue*>(element.get());
    if (message == nullptr) continue;
    std::string text = FieldText(*message, "id") + "{";
    const auto args = message->GetFields().find("args");
    if (args != message->GetFields().end()) {
      if (const auto* items = dynamic_cast<const Sorn::Data::ListValue*>(args->second.get())) {
        bool first = true;
        for (const auto& arg : *items) {
          const auto* argText = dynamic_cast<const Sorn::Data::StringValue*>(arg.get());
          // An argument that is not a string still takes its place: "a" and a number come out as
          // "a,?".
          text += (first ? "" : ",") + (argText ? argText->GetValue() : std::string("?"));
          first = false;
        }
      }
    }
    out.push_back(text + "}|" + FieldText(*message, "default_message"));
  }
  return out;
}

}  // namespace MetadataTest
