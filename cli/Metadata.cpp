#include "cli/Metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

namespace PyloCli {

namespace {

using nlohmann::json;

const json& Member(const json& object, const char* name, const std::string& where) {
  if (!object.is_object()) throw MetadataError(where + ": not an object");
  const auto it = object.find(name);
  if (it == object.end()) throw MetadataError(where + ": \"" + name + "\" is missing");
  return *it;
}

std::string Text(const json& object, const char* name, const std::string& where,
                 bool required = true) {
  if (!object.is_object()) throw MetadataError(where + ": not an object");
  const auto it = object.find(name);
  if (it == object.end()) {
    if (required) throw MetadataError(where + ": \"" + name + "\" is missing");
    return {};
  }
  if (!it->is_string()) throw MetadataError(where + ": \"" + name + "\" is not a text");
  return it->get<std::string>();
}

const json& Array(const json& object, const char* name, const std::string& where) {
  static const json empty = json::array();
  if (!object.is_object()) throw MetadataError(where + ": not an object");
  const auto it = object.find(name);
  if (it == object.end()) return empty;
  if (!it->is_array()) throw MetadataError(where + ": \"" + name + "\" is not a list");
  return *it;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A field or parameter: its name and type, with what help shows of it.
Typed TypedOf(const json& f) {
  Typed typed{f["name"].get<std::string>(), f["type"], {}, nullptr};
  if (const auto doc = f.find("documentation"); doc != f.end() && doc->is_string()) {
    typed.documentation = doc->get<std::string>();
  }
  if (const auto meta = f.find("metadata"); meta != f.end() && meta->is_object()) {
    if (const auto example = meta->find("example"); example != meta->end()) {
      typed.example = *example;
    }
  }
  return typed;
}

}  // namespace

std::string Metadata::Join(const std::string& path, const std::string& name) {
  return path.empty() ? name : path + "." + name;
}

// The metadata is read as a stream of parse events into a document that
// holds only what pylo-cli uses, handed over piece by piece as each piece
// ends: a "cli" node, a structure, a service. Whole, the document model of
// a dense file costs twenty times its size (a 64 MiB file of small values
// took over 1 GB); this way what is held at once is the text and the piece
// being read, and a file whose pieces are too dense to hold is refused.
class Metadata::Reader : public nlohmann::json_sax<json> {
 public:
  Reader(Metadata& metadata, const std::string& name, std::size_t size)
      : metadata_(metadata), name_(name), budget_(kMinValueBudget + size / kBytesPerValue) {}

  bool null() override { return Scalar(nullptr); }
  bool boolean(bool value) override { return Scalar(value); }
  bool number_integer(number_integer_t value) override { return Scalar(value); }
  bool number_unsigned(number_unsigned_t value) override { return Scalar(value); }
  bool number_float(number_float_t value, const string_t&) override { return Scalar(value); }
  bool string(string_t& value) override { return Scalar(std::move(value)); }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return Open(json::object()); }
  bool start_array(std::size_t) override { return Open(json::array()); }
  bool key(string_t& key) override {
    key_ = std::move(key);
    return true;
  }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    throw MetadataError(name_ + ": not well-formed JSON");
  }

 private:
  enum class Section { kNone, kCli, kModel };
  struct Level {
    json* value;      // null: a value nobody reads, skipped to its end
    std::string key;  // the member that holds it, directly or as an element
    Section section;
    bool example;          // inside an example value: kept whole
    std::size_t held = 0;  // values kept beneath it, at any depth
  };

  // Where the value that starts now goes: null when it is skipped.
  json* Place(json&& value, std::string& key, Section& section, bool& example) {
    if (stack_.empty()) {
      if (!value.is_object()) throw MetadataError(name_ + ": not a JSON object");
      root_ = std::move(value);
      return &root_;
    }
    Level& top = stack_.back();
    if (!top.value) return nullptr;
    section = top.section;
    example = top.example;
    if (top.value->is_object()) {
      key = key_;
      if (stack_.size() == 1) {
        // Only these two members are pylo-cli's; "authentication" and the
        // rest are the daemon's.
        if (key == "cli") {
          section = Section::kCli;
        } else if (key == "metamodel") {
          section = Section::kModel;
        } else {
          return nullptr;
        }
      } else if (!example) {
        // Of a metadata element only its example is shown (in help).
        if (top.key == "metadata" ? key != "example" : !IsRead(key)) return nullptr;
        example = key == "example";
      }
      Count(top);
      json& slot = (*top.value)[key];
      slot = std::move(value);
      return &slot;
    }
    key = top.key;
    // Nothing in the metamodel is a bare value in a list; a hostile file's
    // million numbers cost nothing when they are not kept.
    if (section == Section::kModel && !example && !value.is_structured()) return nullptr;
    Count(top);
    top.value->push_back(std::move(value));
    return &top.value->back();
  }

  bool Scalar(json&& value) {
    std::string key;
    Section section = Section::kNone;
    bool example = false;
    if (!Place(std::move(value), key, section, example)) return true;
    if (stack_.size() == 1 && section == Section::kCli) {
      throw MetadataError(name_ + ": \"cli\" is not a list");
    }
    if (IsCliNode()) TakeCliNode();
    return true;
  }

  bool Open(json&& value) {
    std::string key;
    Section section = Section::kNone;
    bool example = false;
    json* slot = Place(std::move(value), key, section, example);
    stack_.push_back({slot, key, section, example});
    // The reader keeps no recursion of its own, but the command-line code
    // walks the kept values recursively: bounded here.
    if (stack_.size() > kMaxJsonDepth) {
      throw MetadataError(name_ + ": nested deeper than " + std::to_string(kMaxJsonDepth) +
                          " levels");
    }
    return true;
  }

  bool Close() {
    Level level = std::move(stack_.back());
    stack_.pop_back();
    if (!level.value || stack_.empty()) return true;
    stack_.back().held += level.held;
    if (stack_.size() == 1) {
      if (level.section == Section::kCli && !level.value->is_array()) {
        throw MetadataError(name_ + ": \"cli\" is not a list");
      }
      if (level.section == Section::kModel && level.value->is_object()) {
        metadata_.ReadModelNode(*level.value);
      }
      return true;
    }
    if (IsCliNode()) {
      TakeCliNode();
      return true;
    }
    if (level.section == Section::kModel && !level.example && level.value->is_object()) {
      metadata_.ReadModelNode(*level.value);
      // Its parent reads the objects that describe it (its fields, its
      // operations and their parameters, types); every other object has
      // been read whole and may go.
      if (!IsPartOfParent(level.key)) Drop(level.key, level.held + 1);
    }
    return true;
  }

  // The value just placed or closed is an element of the top-level "cli".
  bool IsCliNode() const {
    return stack_.size() == 2 && stack_.back().section == Section::kCli && stack_.back().value &&
           stack_.back().value->is_array();
  }

  void TakeCliNode() {
    json& list = *stack_.back().value;
    metadata_.ReadCliNode(list.back(), name_ + ": cli[" + std::to_string(cliIndex_++) + "]");
    // The list holds nothing but this node: the ones before it are gone.
    Drop("", stack_.back().held);
  }

  // Removes the value last added to the top level (the member key of an
  // object), which held values counting itself.
  void Drop(const std::string& key, std::size_t values) {
    Level& top = stack_.back();
    if (top.value->is_array()) {
      top.value->get_ref<json::array_t&>().pop_back();
    } else {
      top.value->erase(key);
    }
    live_ -= std::min(live_, values);
    top.held -= std::min(top.held, values);
  }

  void Count(Level& parent) {
    ++parent.held;
    if (++live_ > budget_) {
      throw MetadataError(name_ + ": too many values held at once for a file of its size");
    }
  }

  static bool IsRead(const std::string& key) {
    static const std::set<std::string, std::less<>> kRead = {
        // command-line nodes
        "type", "path", "name", "description", "node_metadata", "service_id", "operation_id",
        "formatter", "options", "long_option", "short_option", "field_name", "generic",
        "output_field_list", "structure_id", "output_fields", "display_name",
        // the metamodel: where structures, services and enumerations sit,
        // and what of them the command line reads
        "component", "components", "packages", "services", "structures", "enumerations",
        "operations", "fields", "values", "params", "result", "documentation", "metadata",
        "category", "primitive_type", "generic_type", "element_type", "map_key_type",
        "map_value_type", "user_defined_type", "user_defined_type_name"};
    return kRead.count(key) != 0;
  }

  static bool IsPartOfParent(const std::string& key) {
    return key == "fields" || key == "params" || key == "operations" || key == "result" ||
           key == "type" || key == "element_type" || key == "map_key_type" ||
           key == "map_value_type" || key == "metadata";
  }

  // Kept values held at once: at least this many, and one per so many
  // bytes of the file (a kept value costs about a hundred bytes).
  static constexpr std::size_t kMinValueBudget = 1u << 16;
  static constexpr std::size_t kBytesPerValue = 32;

  Metadata& metadata_;
  const std::string& name_;
  const std::size_t budget_;
  json root_;
  std::vector<Level> stack_;
  std::string key_;
  std::size_t live_ = 0;
  std::size_t cliIndex_ = 0;
};

Metadata Metadata::LoadDir(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string suffix = "_metadata.json";
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      files.push_back(it->path());
    }
  }
  if (ec) throw MetadataError("cannot read the metadata folder " + dir + ": " + ec.message());
  if (files.empty()) throw MetadataError("no metadata files (*_metadata.json) in " + dir);
  std::sort(files.begin(), files.end());
  Metadata metadata;
  for (const auto& file : files)
    metadata.AddDocument(ReadRegularFile(file.string()), file.string());
  if (metadata.commands_.empty())
    throw MetadataError("the metadata in " + dir + " has no commands");
  return metadata;
}

std::string ReadRegularFile(const std::string& path) {
  // Non-blocking, so that opening a FIFO does not wait for a writer; a
  // link is followed (an installation may link its files), but what it
  // leads to must be a regular file: a device such as /dev/zero never ends.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw MetadataError("cannot open " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw MetadataError(path + ": not a regular file");
  }
  const auto tooLarge = [&] {
    ::close(fd);
    return MetadataError(path + ": larger than " + std::to_string(kMaxMetadataFile >> 20) + " MiB");
  };
  if (static_cast<std::uint64_t>(st.st_size) > kMaxMetadataFile) throw tooLarge();
  // One byte more than its size: a file that grows while it is read fills
  // it, and only then is the text grown, never past the bound.
  std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == text.size()) {
      if (text.size() > kMaxMetadataFile) throw tooLarge();
      text.resize(std::min<std::size_t>(kMaxMetadataFile + 1, text.size() + 65536));
    }
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      throw MetadataError("cannot read " + path + ": " + std::strerror(error));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  return text;
}

void Metadata::AddDocument(const std::string& text, const std::string& name) {
  Reader reader(*this, name, text.size());
  json::sax_parse(text, &reader);
}

void Metadata::ReadCliNode(const json& node, const std::string& where) {
  const std::string type = Text(node, "type", where);
  if (type == "namespace") {
    Namespace ns{Text(node, "path", where), Text(node, "name", where),
                 Text(node, "description", where)};
    const std::string full = Join(ns.path, ns.name);
    auto [it, added] = namespaces_.emplace(full, ns);
    // The same namespace in two files: the longer description is kept.
    if (!added && ns.description.size() >= it->second.description.size()) {
      it->second.description = ns.description;
    }
  } else if (type == "command") {
    Command command;
    command.path = Text(node, "path", where);
    command.name = Text(node, "name", where);
    command.description = Text(node, "description", where);
    const json& meta = Member(node, "node_metadata", where);
    command.serviceId = Text(meta, "service_id", where + ".node_metadata");
    command.operationId = Text(meta, "operation_id", where + ".node_metadata");
    command.formatter = Upper(Text(meta, "formatter", where + ".node_metadata", false));
    for (const json& o : Array(meta, "options", where + ".node_metadata")) {
      const std::string at = where + ".options";
      Option option{Text(o, "long_option", at), Text(o, "short_option", at, false),
                    Text(o, "field_name", at),  Text(o, "description", at),
                    Text(o, "type", at),        Upper(Text(o, "generic", at))};
      if (option.generic.empty()) option.generic = "NONE";
      if (option.longOption.empty()) throw MetadataError(at + ": an empty long_option");
      command.options.push_back(std::move(option));
    }
    for (const json& o : Array(meta, "output_field_list", where + ".node_metadata")) {
      const std::string at = where + ".output_field_list";
      OutputFields out{Text(o, "structure_id", at), {}};
      for (const json& f : Array(o, "output_fields", at)) {
        out.fields.emplace_back(Text(f, "field_name", at), Text(f, "display_name", at));
      }
      command.outputs.push_back(std::move(out));
    }
    // A later file's command of the same name replaces an earlier one.
    const auto [it, added] =
        commandIndex_.emplace(std::make_pair(command.path, command.name), commands_.size());
    if (added) {
      commands_.push_back(std::move(command));
    } else {
      commands_[it->second] = std::move(command);
    }
  } else {
    throw MetadataError(where + ": unknown node type \"" + type + "\"");
  }
}

// One object of the metamodel, read when it ends (its own structures and
// services were read before it): a structure's fields, an enumeration, a
// service's operations, and the enumerations it names.
void Metadata::ReadModelNode(const json& node) {
  const auto name = node.find("name");
  const bool named = name != node.end() && name->is_string();
  if (named) {
    if (const auto fields = node.find("fields"); fields != node.end() && fields->is_array()) {
      std::vector<Typed> list;
      for (const json& f : *fields) {
        if (f.is_object() && f.contains("name") && f["name"].is_string() && f.contains("type")) {
          list.push_back(TypedOf(f));
        }
      }
      structures_[name->get<std::string>()] = std::move(list);
    }
    if (const auto values = node.find("values"); values != node.end() && values->is_array()) {
      enumerations_.insert(name->get<std::string>());
    }
    if (const auto operations = node.find("operations");
        operations != node.end() && operations->is_array()) {
      for (const json& op : *operations) {
        if (!op.is_object() || !op.contains("name") || !op["name"].is_string()) continue;
        const auto key = std::make_pair(name->get<std::string>(), op["name"].get<std::string>());
        std::vector<Typed> params;
        if (op.contains("params") && op["params"].is_array()) {
          for (const json& p : op["params"]) {
            if (p.is_object() && p.contains("name") && p["name"].is_string() &&
                p.contains("type")) {
              params.push_back(TypedOf(p));
            }
          }
        }
        params_[key] = std::move(params);
        if (op.contains("result") && op["result"].is_object() && op["result"].contains("type")) {
          results_[key] = op["result"]["type"];
        }
      }
    }
  }
  if (const auto enums = node.find("enumerations"); enums != node.end() && enums->is_array()) {
    for (const json& e : *enums) {
      if (e.is_object() && e.contains("name") && e["name"].is_string()) {
        enumerations_.insert(e["name"].get<std::string>());
      }
    }
  }
}

const Namespace* Metadata::FindNamespace(const std::string& full) const {
  const auto it = namespaces_.find(full);
  return it == namespaces_.end() ? nullptr : &it->second;
}

const Command* Metadata::FindCommand(const std::string& path, const std::string& name) const {
  for (const Command& c : commands_) {
    if (c.path == path && c.name == name) return &c;
  }
  return nullptr;
}

std::vector<const Namespace*> Metadata::ChildNamespaces(const std::string& full) const {
  std::vector<const Namespace*> children;
  for (const auto& [key, ns] : namespaces_) {
    if (ns.path == full && !ns.name.empty()) children.push_back(&ns);
  }
  // Namespaces that only commands name (no namespace node of their own).
  return children;
}

std::vector<const Command*> Metadata::Commands(const std::string& path) const {
  std::vector<const Command*> list;
  for (const Command& c : commands_) {
    if (c.path == path) list.push_back(&c);
  }
  std::sort(list.begin(), list.end(),
            [](const Command* a, const Command* b) { return a->name < b->name; });
  return list;
}

const std::vector<Typed>* Metadata::Params(const std::string& service,
                                           const std::string& operation) const {
  const auto it = params_.find({service, operation});
  return it == params_.end() ? nullptr : &it->second;
}

const nlohmann::json* Metadata::Result(const std::string& service,
                                       const std::string& operation) const {
  const auto it = results_.find({service, operation});
  return it == results_.end() ? nullptr : &it->second;
}

const std::vector<Typed>* Metadata::Fields(const std::string& structure) const {
  const auto it = structures_.find(structure);
  return it == structures_.end() ? nullptr : &it->second;
}

}  // namespace PyloCli
