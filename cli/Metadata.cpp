#include "cli/Metadata.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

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

}  // namespace

std::size_t JsonDepth(const std::string& text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

std::string Metadata::Join(const std::string& path, const std::string& name) {
  return path.empty() ? name : path + "." + name;
}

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
  for (const auto& file : files) {
    std::error_code sizeError;
    if (fs::file_size(file, sizeError) > kMaxMetadataFile && !sizeError) {
      throw MetadataError(file.string() + ": larger than " +
                          std::to_string(kMaxMetadataFile >> 20) + " MiB");
    }
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) throw MetadataError("cannot read " + file.string());
    metadata.AddDocument(text.str(), file.string());
  }
  if (metadata.commands_.empty())
    throw MetadataError("the metadata in " + dir + " has no commands");
  return metadata;
}

void Metadata::AddDocument(const std::string& text, const std::string& name) {
  if (JsonDepth(text) > kMaxJsonDepth) {
    throw MetadataError(name + ": nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  json document = json::parse(text, nullptr, false);
  if (document.is_discarded()) throw MetadataError(name + ": not well-formed JSON");
  if (!document.is_object()) throw MetadataError(name + ": not a JSON object");
  if (const auto cli = document.find("cli"); cli != document.end()) ReadCli(*cli, name);
  if (const auto model = document.find("metamodel"); model != document.end()) ReadModel(*model);
}

void Metadata::ReadCli(const json& cli, const std::string& name) {
  if (!cli.is_array()) throw MetadataError(name + ": \"cli\" is not a list");
  for (std::size_t i = 0; i < cli.size(); ++i) {
    const json& node = cli[i];
    const std::string where = name + ": cli[" + std::to_string(i) + "]";
    const std::string type = Text(node, "type", where);
    if (type == "namespace") {
      Namespace ns{Text(node, "path", where), Text(node, "name", where),
                   Text(node, "description", where)};
      const std::string full = Join(ns.path, ns.name);
      auto [it, added] = namespaces_.emplace(full, ns);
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
      auto same = std::find_if(commands_.begin(), commands_.end(), [&](const Command& c) {
        return c.path == command.path && c.name == command.name;
      });
      if (same != commands_.end()) {
        *same = std::move(command);
      } else {
        commands_.push_back(std::move(command));
      }
    } else {
      throw MetadataError(where + ": unknown node type \"" + type + "\"");
    }
  }
}

// The metamodel's structures, enumerations and operations, wherever they
// are nested (packages, services, structures).
void Metadata::ReadModel(const json& node) {
  if (node.is_array()) {
    for (const json& element : node) ReadModel(element);
    return;
  }
  if (!node.is_object()) return;
  const auto name = node.find("name");
  const bool named = name != node.end() && name->is_string();
  if (named) {
    if (const auto fields = node.find("fields"); fields != node.end() && fields->is_array()) {
      std::vector<Typed> list;
      for (const json& f : *fields) {
        if (f.is_object() && f.contains("name") && f["name"].is_string() && f.contains("type")) {
          list.push_back({f["name"].get<std::string>(), f["type"]});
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
              params.push_back({p["name"].get<std::string>(), p["type"]});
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
  for (const auto& [key, value] : node.items()) {
    if (value.is_structured() && key != "type") ReadModel(value);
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
