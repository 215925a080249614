#pragma once

// What pylo-cli knows of the API: the command-line namespaces and commands
// of the metadata files ("cli"), and from their metamodel the types of every
// operation's parameters and of every structure's fields, so that a value
// given in plain JSON can be sent in the API's tagged form. The files are
// data from outside the program: every shape is checked, and a broken file
// is a MetadataError, never a crash.

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace PyloCli {

struct MetadataError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Files and answers are held whole and walked recursively: both are bounded
// (an answer by Sorn::Json::NestingDepth before it is parsed).
inline constexpr std::size_t kMaxJsonDepth = 128;
inline constexpr std::size_t kMaxMetadataFile = 64u << 20;

struct Option {
  std::string longOption;
  std::string shortOption;
  std::string fieldName;
  std::string description;
  std::string type;
  std::string generic;  // NONE, OPTIONAL, LIST, OPTIONAL_LIST, LIST_OPTIONAL
};

struct OutputFields {
  std::string structureId;
  std::vector<std::pair<std::string, std::string>> fields;  // field name, display name
};

struct Command {
  std::string path;  // "pylo.stats.queries"
  std::string name;  // "create"
  std::string description;
  std::string serviceId;
  std::string operationId;
  std::string formatter;  // upper case; may be empty
  std::vector<Option> options;
  std::vector<OutputFields> outputs;
};

struct Namespace {
  std::string path;
  std::string name;
  std::string description;
};

// A field or parameter: its name and its metamodel type object, its
// documentation and the example value its metadata gives (null if none).
struct Typed {
  std::string name;
  nlohmann::json type;
  std::string documentation;
  nlohmann::json example;
};

// The whole text of a regular file (a link to one is followed) of at most
// kMaxMetadataFile bytes; a FIFO, a device or a larger file is a
// MetadataError that says so.
std::string ReadRegularFile(const std::string& path);

class Metadata {
 public:
  // Reads every "*_metadata.json" of dir, in name order. Throws
  // MetadataError when there is none or one is broken.
  static Metadata LoadDir(const std::string& dir);
  // One file's text; name only names it in errors.
  void AddDocument(const std::string& text, const std::string& name);

  // "pylo.stats" for the namespace "stats" under "pylo"; "" + "pylo" is "pylo".
  static std::string Join(const std::string& path, const std::string& name);

  const Namespace* FindNamespace(const std::string& full) const;
  const Command* FindCommand(const std::string& path, const std::string& name) const;
  // The namespaces and commands directly under the namespace full.
  std::vector<const Namespace*> ChildNamespaces(const std::string& full) const;
  std::vector<const Command*> Commands(const std::string& path) const;
  const std::vector<Command>& AllCommands() const { return commands_; }

  // Null when the metamodel does not describe it.
  const std::vector<Typed>* Params(const std::string& service, const std::string& operation) const;
  const nlohmann::json* Result(const std::string& service, const std::string& operation) const;
  const std::vector<Typed>* Fields(const std::string& structure) const;
  bool IsEnumeration(const std::string& name) const { return enumerations_.count(name) != 0; }

 private:
  class Reader;
  void ReadCliNode(const nlohmann::json& node, const std::string& where);
  void ReadModelNode(const nlohmann::json& node);

  std::map<std::string, Namespace> namespaces_;  // by full path
  std::vector<Command> commands_;
  std::map<std::pair<std::string, std::string>, std::size_t> commandIndex_;  // path, name
  std::map<std::pair<std::string, std::string>, std::vector<Typed>> params_;
  std::map<std::pair<std::string, std::string>, nlohmann::json> results_;
  std::map<std::string, std::vector<Typed>> structures_;
  std::set<std::string> enumerations_;
};

}  // namespace PyloCli
