#include "cli/Cli.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>

#include "cli/Client.h"
#include "cli/Convert.h"
#include "cli/Metadata.h"
#include "sorn/core/common/JsonNesting.h"

#ifndef PYLO_VERSION
#define PYLO_VERSION "0"
#endif

namespace PyloCli {

namespace {

using nlohmann::json;

constexpr const char* kRoot = "pylo";
constexpr const char* kBearerScheme = "com.morvex.sorn.std.security.saml_bearer_token";

// How much longer than its template a message may become by its arguments.
constexpr std::size_t kMaxMessageGrowth = 65536;

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Globals {
  std::string socket = kDefaultSocket;
  std::string host;
  std::string port;
  std::string tokenFile;
  std::string output = "table";
  std::string metadataDir = kDefaultMetadataDir;
  Limits limits;
  bool help = false;
  bool version = false;
  bool tcp = false;
};

std::string Underscored(std::string text) {
  std::replace(text.begin(), text.end(), '-', '_');
  return text;
}

std::string Words(const std::string& path) {
  // "pylo.stats.queries" -> "stats queries"
  std::string words = path.size() > 5 ? path.substr(5) : std::string();
  std::replace(words.begin(), words.end(), '.', ' ');
  return words;
}

// "--name value" or "--name=value" at args[i]; advances i past the value.
std::optional<std::string> TakeValue(const std::vector<std::string>& args, std::size_t& i,
                                     const std::string& name) {
  const std::string& arg = args[i];
  if (arg.size() > name.size() && arg.compare(0, name.size(), name) == 0 &&
      arg[name.size()] == '=') {
    return arg.substr(name.size() + 1);
  }
  if (arg != name) return std::nullopt;
  if (i + 1 >= args.size()) throw UsageError("the option " + name + " needs a value");
  return args[++i];
}

// Seconds, fractions allowed (tests and scripts want less than one), as
// milliseconds; 0 and less are refused: a wait without end is what the
// bound is there to prevent.
std::chrono::milliseconds ParseSeconds(const std::string& name, const std::string& text) {
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !(seconds >= 0.001) || seconds > 1e7) {
    throw UsageError(name + " needs a number of seconds, not \"" + Escape(text) + "\"");
  }
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

// Bytes, with an optional K, M or G (binary multiples).
std::size_t ParseBytes(const std::string& name, const std::string& text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  const std::string unit = text.substr(digits);
  const int shift = unit.empty()                 ? 0
                    : unit == "K" || unit == "k" ? 10
                    : unit == "M"                ? 20
                    : unit == "G"                ? 30
                                                 : -1;
  if (digits == 0 || digits > 12 || shift < 0 || std::stoull(text.substr(0, digits)) == 0 ||
      std::stoull(text.substr(0, digits)) > (std::size_t{1} << 40) >> shift) {
    throw UsageError(name + " needs a number of bytes (K, M or G may follow), not \"" +
                     Escape(text) + "\"");
  }
  return static_cast<std::size_t>(std::stoull(text.substr(0, digits))) << shift;
}

// The global options stand before the first word: the command's own
// options come after it and may share names with these (a command may have
// a --host), so the first word that is not an option ends this part.
// Returns the index of that word.
std::size_t ParseGlobals(const std::vector<std::string>& args, Globals& g) {
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.empty() || arg[0] != '-') break;
    if (arg == "--help" || arg == "-h") {
      g.help = true;
    } else if (arg == "--version") {
      g.version = true;
    } else if (auto v = TakeValue(args, i, "--socket")) {
      g.socket = *v;
    } else if (auto v = TakeValue(args, i, "--host")) {
      g.host = *v;
      g.tcp = true;
    } else if (auto v = TakeValue(args, i, "--port")) {
      if (v->empty() || v->find_first_not_of("0123456789") != std::string::npos || v->size() > 5 ||
          std::stoul(*v) > 65535 || std::stoul(*v) == 0) {
        throw UsageError("--port needs a port number, not \"" + Escape(*v) + "\"");
      }
      g.port = *v;
      g.tcp = true;
    } else if (auto v = TakeValue(args, i, "--token-file")) {
      g.tokenFile = *v;
      g.tcp = true;
    } else if (auto v = TakeValue(args, i, "-o")) {
      g.output = *v;
    } else if (auto v = TakeValue(args, i, "--output")) {
      g.output = *v;
    } else if (auto v = TakeValue(args, i, "--metadata")) {
      g.metadataDir = *v;
    } else if (auto v = TakeValue(args, i, "--timeout")) {
      g.limits.timeout = ParseSeconds("--timeout", *v);
    } else if (auto v = TakeValue(args, i, "--idle")) {
      g.limits.idle = ParseSeconds("--idle", *v);
    } else if (auto v = TakeValue(args, i, "--max-answer")) {
      g.limits.maxAnswer = ParseBytes("--max-answer", *v);
    } else {
      throw UsageError("unknown option " + Escape(arg));
    }
  }
  if (g.output != "table" && g.output != "json") {
    throw UsageError("-o takes table or json, not \"" + Escape(g.output) + "\"");
  }
  return i;
}

void PrintGlobalUsage(std::ostream& out) {
  out << "Usage: pylo-cli [global options] <namespace...> <command> [--option value ...]\n"
         "\n"
         "Global options:\n"
         "  --socket PATH       the daemon's local socket (default "
      << kDefaultSocket
      << ")\n"
         "  --host HOST         call the TCP API on HOST instead (default localhost)\n"
         "  --port N            the TCP API's port (default 6832)\n"
         "  --token-file FILE   the SAML token sent as a bearer token on TCP\n"
         "  -o table|json       table: the command's fields; json: the plain JSON result,\n"
         "                      one document per answer or stream frame\n"
         "  --metadata DIR      the API metadata files (default "
      << kDefaultMetadataDir
      << ")\n"
         "  --timeout SECONDS   bound on connecting and on each whole answer (default 30)\n"
         "  --idle SECONDS      a stream's bound between two frames (default 600)\n"
         "  --max-answer BYTES  the largest answer or stream frame taken (default 128M)\n"
         "  --help              help at any level; --version\n"
         "\n"
         "Exit status: 0 answered, 1 the call failed, 2 usage error, 3 daemon unreachable\n"
         "or silent.\n";
}

void PrintNamespaceHelp(std::ostream& out, const Metadata& metadata, const std::string& path) {
  const Namespace* ns = metadata.FindNamespace(path);
  const std::string words = Words(path);
  out << "Usage: pylo-cli [global options] " << (words.empty() ? "" : Escape(words) + " ") << "<"
      << (path == kRoot ? "namespace...> <" : "") << "command> [--option value ...]\n";
  if (ns && !ns->description.empty()) out << "\n" << Escape(ns->description) << "\n";
  const auto children = metadata.ChildNamespaces(path);
  if (!children.empty()) {
    out << "\nNamespaces:\n";
    for (const Namespace* child : children) {
      char line[64];
      std::snprintf(line, sizeof line, "  %-18s ", Escape(child->name).c_str());
      out << line << Escape(child->description) << "\n";
    }
  }
  const auto commands = metadata.Commands(path);
  if (!commands.empty()) {
    out << "\nCommands:\n";
    for (const Command* c : commands) {
      char line[64];
      std::snprintf(line, sizeof line, "  %-18s ", Escape(c->name).c_str());
      out << line << Escape(c->description) << "\n";
    }
  }
  if (path == kRoot) {
    out << "\n";
    PrintGlobalUsage(out);
  }
}

// The structure a value of type holds, through optional, list, set and
// map values; empty for anything else.
std::string StructureOf(const json& type, const Metadata& metadata) {
  if (!type.is_object()) return {};
  const std::string category = type.value("category", "");
  if (category == "GENERIC") {
    const bool map = type.value("generic_type", "") == "MAP";
    const auto inner = type.find(map ? "map_value_type" : "element_type");
    return inner == type.end() ? std::string() : StructureOf(*inner, metadata);
  }
  if (category != "USER_DEFINED") return {};
  const std::string name = type.value("user_defined_type_name", "");
  return metadata.Fields(name) ? name : std::string();
}

std::string Example(const json& example) {
  return Escape(example.is_string() ? example.get<std::string>()
                                    : example.dump(-1, ' ', false, json::error_handler_t::replace));
}

// A structure's fields with their types and documentation, and beneath a
// field that holds a structure that structure's fields, as deep as the
// types go. A structure already open further up is named, not opened again
// (a structure may hold itself).
void PrintFields(std::ostream& out, const Metadata& metadata, const std::string& structure,
                 const std::string& indent, std::vector<std::string>& open) {
  const std::vector<Typed>* fields = metadata.Fields(structure);
  if (!fields) return;
  open.push_back(structure);
  for (const Typed& f : *fields) {
    out << indent << Escape(f.name) << " (" << Escape(TypeText(f.type)) << ")";
    if (!f.documentation.empty()) out << "  " << Escape(f.documentation);
    out << "\n";
    if (!f.example.is_null()) out << indent << "  e.g. " << Example(f.example) << "\n";
    const std::string inner = StructureOf(f.type, metadata);
    if (inner.empty()) continue;
    if (std::find(open.begin(), open.end(), inner) != open.end()) {
      out << indent << "    (" << Escape(inner) << ", as above)\n";
    } else {
      PrintFields(out, metadata, inner, indent + "    ", open);
    }
  }
  open.pop_back();
}

void PrintCommandHelp(std::ostream& out, const Metadata& metadata, const Command& c) {
  out << "Usage: pylo-cli [global options] " << Escape(Words(c.path)) << " " << Escape(c.name);
  for (const Option& o : c.options) {
    const bool optional = o.generic == "OPTIONAL" || o.generic == "OPTIONAL_LIST";
    out << (optional ? " [" : " ") << "--" << Escape(o.longOption) << " VALUE"
        << (optional ? "]" : "");
  }
  out << "\n\n" << Escape(c.description) << "\n";
  const std::vector<Typed>* params = metadata.Params(c.serviceId, c.operationId);
  bool structured = false;
  if (!c.options.empty()) {
    out << "\nOptions:\n";
    for (const Option& o : c.options) {
      std::string type = o.type;
      if (o.generic == "OPTIONAL") type = "optional " + type;
      if (o.generic == "LIST") type = "list of " + type;
      if (o.generic == "OPTIONAL_LIST") type = "optional list of " + type;
      if (o.generic == "LIST_OPTIONAL") type = "list of optional " + type;
      out << "  --" << Escape(o.longOption);
      if (!o.shortOption.empty()) out << ", -" << Escape(o.shortOption);
      out << " (" << Escape(type) << ")\n      " << Escape(o.description) << "\n";
      const Typed* param = nullptr;
      for (std::size_t i = 0; params && i < params->size(); ++i) {
        if ((*params)[i].name == o.fieldName) param = &(*params)[i];
      }
      if (param && !param->example.is_null())
        out << "      e.g. " << Example(param->example) << "\n";
      // The option's structure, as the metamodel describes it (the option
      // names it; the parameter's type reaches it through optional or list).
      std::string structure = metadata.Fields(o.type) ? o.type : std::string();
      if (structure.empty() && param) structure = StructureOf(param->type, metadata);
      if (structure.empty()) continue;
      structured = true;
      out << "      Fields of " << Escape(structure) << ":\n";
      std::vector<std::string> open;
      PrintFields(out, metadata, structure, "        ", open);
    }
    if (structured) {
      out << "\nA structure, list or map value is given as JSON, e.g. --spec '{...}'; optional\n"
             "fields may be left out, a map is a JSON object.\n";
    }
  }
  out << "\nCalls " << Escape(c.serviceId) << "." << Escape(c.operationId)
      << "; output: " << Escape(c.formatter.empty() ? std::string("JSON") : c.formatter) << ".\n";
}

// A nested value in a cell is cut to this many bytes: the row stays a row.
constexpr std::size_t kMaxNestedCell = 40;

// Text cut to at most limit bytes and "...", on a character's boundary.
std::string Shorten(std::string text, std::size_t limit = kMaxNestedCell) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit - 3;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  text.resize(cut);
  return text + "...";
}

std::string Cell(const json& value) {
  if (value.is_string()) return Escape(value.get<std::string>());
  if (value.is_null()) return "";
  if (value.is_structured()) return Shorten(Escape(value.dump()));
  return Escape(value.dump());
}

// A labelled reading names what it holds in one member and holds it in
// another: a resource id ({"key": "service", "id_value": "inventory"}), a
// statistic's value ({"metric": "...", "value": 3}). A list of them reads as
// a column per label, which turns a list of snapshots into rows of service,
// operation and each counter's value.
std::optional<std::pair<std::string, json>> Reading(const json& element) {
  if (!element.is_object()) return std::nullopt;
  std::string label;
  for (const char* name : {"metric", "key", "name"}) {
    const auto it = element.find(name);
    if (it != element.end() && it->is_string()) {
      label = it->get<std::string>();
      break;
    }
  }
  // A value that carries its instance's handle instead of its counter.
  if (const auto handle = element.find("chandle");
      label.empty() && handle != element.end() && handle->is_number_integer()) {
    label = "#" + handle->dump();
  }
  if (label.empty()) return std::nullopt;
  // The first reading that is set; a structure with none of these members
  // (a schema that only names keys) is no reading.
  bool any = false;
  for (const char* name : {"id_value", "value", "raw", "opaque"}) {
    const auto it = element.find(name);
    if (it == element.end()) continue;
    any = true;
    if (!it->is_null()) return std::make_pair(label, *it);
  }
  if (!any) return std::nullopt;
  return std::make_pair(label, json());
}

bool IsListOfObjects(const json& value) {
  return value.is_array() && !value.empty() &&
         std::all_of(value.begin(), value.end(), [](const json& e) { return e.is_object(); });
}

// One row of a list of structures: a cell per field, a list of labelled
// readings spread over a column per label.
std::vector<std::pair<std::string, std::string>> Row(const json& element) {
  std::vector<std::pair<std::string, std::string>> cells;
  for (const auto& [name, value] : element.items()) {
    const bool readings =
        IsListOfObjects(value) && std::all_of(value.begin(), value.end(),
                                              [](const json& e) { return Reading(e).has_value(); });
    if (readings) {
      for (const json& e : value) {
        auto [label, reading] = *Reading(e);
        cells.emplace_back(Escape(label), Cell(reading));
      }
    } else {
      cells.emplace_back(Escape(name), Cell(value));
    }
  }
  return cells;
}

// The items of a JSON array's or object's text, cut at the commas of its own
// level (an object's as "key":value), each without the spaces around it. A
// table reads a large answer's text item by item, never as a whole
// document, which would cost ten to twenty times the text.
template <typename Each>
void ForEachItem(std::string_view text, Each each) {
  auto trimmed = [](std::string_view item) {
    const auto first = item.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return std::string_view();
    return item.substr(first, item.find_last_not_of(" \t\r\n") + 1 - first);
  };
  if (text.size() < 2) return;
  // The brackets of the container itself are left out.
  const std::string_view inner = text.substr(1, text.size() - 2);
  std::size_t depth = 0;
  std::size_t start = 0;
  Sorn::Json::ForEachOutsideStrings(inner, [&](std::size_t i, char c) {
    if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (c == ',' && depth == 0) {
      each(trimmed(inner.substr(start, i - start)));
      start = i + 1;
    }
  });
  if (const auto last = trimmed(inner.substr(start)); !last.empty()) each(last);
}

// An object's "key":value item as its name and the value's text.
std::pair<std::string, std::string_view> Member(std::string_view item) {
  // The key is a string: its end is the first unescaped quote after the first.
  std::size_t i = 1;
  while (i < item.size() && item[i] != '"') i += item[i] == '\\' ? 2 : 1;
  const std::size_t colon = item.find(':', i);
  if (colon == std::string_view::npos) throw ProtocolError("an answer that is not JSON");
  return {json::parse(item.substr(0, i + 1)).get<std::string>(), item.substr(colon + 1)};
}

bool IsListOfObjects(std::string_view text) {
  if (text.empty() || text.front() != '[') return false;
  bool any = false;
  bool all = true;
  ForEachItem(text, [&](std::string_view item) {
    any = true;
    all = all && !item.empty() && item.front() == '{';
  });
  return any && all;
}

// A table's columns, measured over every row before any is written.
class Table {
 public:
  explicit Table(std::string indent = "") : indent_(std::move(indent)) {}
  void AddColumn(std::string name) {
    widths_.push_back(name.size());
    header_.push_back(std::move(name));
  }
  std::size_t Columns() const { return header_.size(); }
  void Measure(const std::vector<std::string>& row) {
    for (std::size_t c = 0; c < row.size() && c < widths_.size(); ++c) {
      widths_[c] = std::max(widths_[c], row[c].size());
    }
  }
  void WriteHeader(std::ostream& out) const { Write(out, header_); }
  void Write(std::ostream& out, const std::vector<std::string>& cells) const {
    std::string text = indent_;
    for (std::size_t c = 0; c < cells.size(); ++c) {
      text += cells[c];
      if (c + 1 < cells.size()) text += std::string(widths_[c] - cells[c].size() + 2, ' ');
    }
    // A row that ends in empty cells ends where its last text does.
    text.erase(text.find_last_not_of(' ') + 1);
    out << text << "\n";
  }

 private:
  std::string indent_;
  std::vector<std::string> header_;
  std::vector<std::size_t> widths_;
};

// A list of structures as a table: its columns are the fields (and
// labels) in the order they are first met. Two passes over the list's
// text, one element parsed at a time: the first measures, the second writes.
void PrintRows(std::ostream& out, std::string_view list, const std::string& indent) {
  Table table(indent);
  std::map<std::string, std::size_t> column;
  auto cellsOf = [&](std::string_view element, bool grow) {
    std::vector<std::string> cells(table.Columns());
    for (auto& [name, text] : Row(json::parse(element))) {
      auto it = column.find(name);
      if (it == column.end()) {
        if (!grow) continue;
        it = column.emplace(name, table.Columns()).first;
        table.AddColumn(name);
        cells.emplace_back();
      }
      cells[it->second] = std::move(text);
    }
    return cells;
  };
  ForEachItem(list, [&](std::string_view element) { table.Measure(cellsOf(element, true)); });
  table.WriteHeader(out);
  ForEachItem(list, [&](std::string_view element) { table.Write(out, cellsOf(element, false)); });
}

// The API's streams are its attach operations: they answer frame after
// frame until one side ends them (the metadata has no mark for this).
bool IsStream(const Command& c) { return c.operationId == "attach"; }

const OutputFields* FieldsFor(const Command& c) {
  for (const OutputFields& o : c.outputs) {
    if (!o.fields.empty()) return &o;
  }
  return nullptr;
}

// A structure as "name: value" lines; a member that is a list of
// structures follows them as a table of its own.
void PrintObject(std::ostream& out, std::string_view object, const OutputFields* fields) {
  std::map<std::string, std::string_view> given;
  ForEachItem(object, [&](std::string_view item) {
    auto [name, value] = Member(item);
    // The last of a repeated name, as a document would keep.
    given[std::move(name)] = value;
  });
  std::vector<std::pair<std::string, std::string_view>> members;
  if (fields) {
    for (const auto& [name, display] : fields->fields) {
      const auto it = given.find(name);
      members.emplace_back(Escape(display), it == given.end() ? "null" : it->second);
    }
  } else {
    for (const auto& [name, value] : given) members.emplace_back(Escape(name), value);
  }
  std::size_t width = 0;
  for (const auto& m : members) {
    if (!IsListOfObjects(m.second)) width = std::max(width, m.first.size());
  }
  for (const auto& [name, value] : members) {
    if (IsListOfObjects(value)) continue;
    out << name << ":" << std::string(width - name.size() + 1, ' ') << Cell(json::parse(value))
        << "\n";
  }
  for (const auto& [name, value] : members) {
    if (!IsListOfObjects(value)) continue;
    out << name << ":\n";
    PrintRows(out, value, "  ");
  }
}

// The output's text (compact JSON) as the command's table.
void PrintTableOutput(std::ostream& out, std::string_view output, const Command& c) {
  const OutputFields* fields = FieldsFor(c);
  if (output.empty() || output == "null") return;
  if (output.front() == '[') {
    if (!IsListOfObjects(output)) {
      ForEachItem(output,
                  [&](std::string_view element) { out << Cell(json::parse(element)) << "\n"; });
      return;
    }
    if (!fields) {
      PrintRows(out, output, "");
      return;
    }
    Table table;
    for (const auto& [name, display] : fields->fields) table.AddColumn(Escape(display));
    auto cellsOf = [&](std::string_view text) {
      const json element = json::parse(text);
      std::vector<std::string> row;
      for (const auto& [name, display] : fields->fields) {
        const auto it = element.find(name);
        row.push_back(it == element.end() ? "" : Cell(*it));
      }
      return row;
    };
    ForEachItem(output, [&](std::string_view element) { table.Measure(cellsOf(element)); });
    table.WriteHeader(out);
    ForEachItem(output, [&](std::string_view element) { table.Write(out, cellsOf(element)); });
    return;
  }
  if (output.front() == '{') {
    PrintObject(out, output, fields);
    return;
  }
  out << Cell(json::parse(output)) << "\n";
}

}  // namespace

// A message template with its arguments put in, in one pass from left to
// right as the daemon's own template engine reads it: "{1}" is the first
// argument, "{}" and "{0}" the next one; any other brace is text. What an
// argument holds is never read as a template again, and the text stops at a
// bound linear in the template, so a template of a million marks cannot
// multiply a long argument a million times.
std::string ExpandMessage(const std::string& message, const std::vector<std::string>& args) {
  const std::size_t bound = message.size() + kMaxMessageGrowth;
  std::string text;
  std::size_t next = 0;
  for (std::size_t i = 0; i < message.size() && text.size() <= bound;) {
    if (message[i] == '{') {
      std::size_t j = i + 1;
      std::size_t index = 0;
      // Twenty digits would overflow: such a mark is text.
      while (j < message.size() && j - i <= 19 && message[j] >= '0' && message[j] <= '9') {
        index = index * 10 + static_cast<std::size_t>(message[j] - '0');
        ++j;
      }
      if (j < message.size() && message[j] == '}') {
        const std::size_t which = j == i + 1 || index == 0 ? next : index - 1;
        if (which < args.size()) {
          text.append(args[which], 0, bound + 1 - text.size());
          next = which + 1;
          i = j + 1;
          continue;
        }
      }
    }
    text += message[i++];
  }
  if (text.size() > bound) {
    text.resize(bound);
    text += "...";
  }
  return text;
}

namespace {

// "name: text" of a clean error value, with its messages.
std::string ErrorText(const json& error, const std::string& name) {
  std::string text = name;
  if (text.empty() && error.is_object() && error.contains("error_type") &&
      error["error_type"].is_string()) {
    text = error["error_type"].get<std::string>();
  }
  if (text.empty()) text = "error";
  text = Escape(text);
  if (error.is_object() && error.contains("messages") && error["messages"].is_array()) {
    for (const json& m : error["messages"]) {
      if (!m.is_object()) continue;
      std::vector<std::string> args;
      if (const auto a = m.find("args"); a != m.end() && a->is_array()) {
        for (const json& arg : *a)
          args.push_back(arg.is_string() ? arg.get<std::string>() : arg.dump());
      }
      const std::string message = ExpandMessage(m.value("default_message", std::string()), args);
      text += ": " + Escape(message);
      if (m.contains("id") && m["id"].is_string()) {
        text += " (" + Escape(m["id"].get<std::string>()) + ")";
      }
    }
  }
  return text;
}

std::string ReadToken(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw UsageError("cannot read the token file " + Escape(file));
  std::ostringstream text;
  text << in.rdbuf();
  std::string token = text.str();
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) {
    token.pop_back();
  }
  if (token.empty()) throw UsageError("the token file " + Escape(file) + " is empty");
  return token;
}

// A JSON-RPC response read as parse events: its result's "output" is
// written as compact JSON text while it is read, and the rest (the
// envelope, an error) kept as a document. The text is the one the
// document's dump() would give (members in key order, the last of a
// repeated key, the same number and string forms), but an answer costs
// about twice its size instead of the document model's ten to twenty.
class ResponseReader : public nlohmann::json_sax<json> {
 public:
  json response;
  std::optional<std::string> output;

  bool null() override { return Value(nullptr); }
  bool boolean(bool value) override { return Value(value); }
  bool number_integer(number_integer_t value) override { return Value(value); }
  bool number_unsigned(number_unsigned_t value) override { return Value(value); }
  bool number_float(number_float_t value, const string_t&) override { return Value(value); }
  bool string(string_t& value) override { return Value(std::move(value)); }
  bool binary(binary_t&) override { return false; }
  bool key(string_t& key) override {
    if (!levels_.empty()) {
      levels_.back().key = std::move(key);
    } else {
      key_ = std::move(key);
    }
    return true;
  }
  bool start_object(std::size_t) override { return Open(true); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // A container of the output being written.
  struct Level {
    bool object;
    std::map<std::string, std::string> members;  // object: sorted as the document's
    std::string key;
    std::string elements;  // array: written so far
  };

  // Whether the value that starts now is the result's output.
  bool IsOutput() const {
    return levels_.empty() && stack_.size() == 2 && stack_[1]->is_object() && key_ == "output" &&
           stack_[0]->is_object() && stack_[0]->find("result") != stack_[0]->end() &&
           &(*stack_[0])["result"] == stack_[1];
  }

  void Emit(std::string text) {
    if (levels_.empty()) {
      output = std::move(text);
      return;
    }
    Level& top = levels_.back();
    if (top.object) {
      top.members[top.key] = std::move(text);
    } else {
      if (!top.elements.empty()) top.elements += ',';
      top.elements += text;
    }
  }

  // A value of the document part; null when it went into the output.
  json* Place(json&& value) {
    if (stack_.empty()) {
      response = std::move(value);
      return &response;
    }
    // A repeated "result" replaces the one before, its output with it.
    if (stack_.size() == 1 && key_ == "result") output.reset();
    json& top = *stack_.back();
    if (top.is_object()) return &(top[key_] = std::move(value));
    top.push_back(std::move(value));
    return &top.back();
  }

  bool Value(json&& value) {
    if (!levels_.empty() || IsOutput()) {
      Emit(value.dump());
      return true;
    }
    Place(std::move(value));
    return true;
  }

  bool Open(bool object) {
    if (!levels_.empty() || IsOutput()) {
      levels_.push_back({object, {}, {}, {}});
      return true;
    }
    stack_.push_back(Place(object ? json::object() : json::array()));
    return true;
  }

  bool Close() {
    if (levels_.empty()) {
      stack_.pop_back();
      return true;
    }
    Level level = std::move(levels_.back());
    levels_.pop_back();
    std::string text;
    if (level.object) {
      text = "{";
      for (const auto& [name, value] : level.members) {
        if (text.size() > 1) text += ',';
        text += json(name).dump();
        text += ':';
        text += value;
      }
      text += '}';
    } else {
      text = "[" + level.elements + "]";
    }
    Emit(std::move(text));
    return true;
  }

  std::vector<json*> stack_;
  std::string key_;
  std::vector<Level> levels_;
};

}  // namespace

bool ReadResponse(std::string_view text, nlohmann::json& rest, std::optional<std::string>& output) {
  ResponseReader reader;
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &reader)) return false;
  rest = std::move(reader.response);
  output = std::move(reader.output);
  return true;
}

namespace {

// The call's input in the tagged form, from the command's options.
json BuildInput(const Command& c, const Metadata& metadata,
                const std::map<std::string, std::vector<std::string>>& given) {
  const std::vector<Typed>* params = metadata.Params(c.serviceId, c.operationId);
  if (!params) {
    throw UsageError("the metadata does not describe the operation " + Escape(c.serviceId) + "." +
                     Escape(c.operationId));
  }
  json fields = json::object();
  for (const Typed& param : *params) {
    const auto option = std::find_if(c.options.begin(), c.options.end(),
                                     [&](const Option& o) { return o.fieldName == param.name; });
    const std::string label = "--" + (option != c.options.end() ? option->longOption : param.name);
    const auto it = given.find(param.name);
    json plain;
    if (it != given.end()) {
      json type = param.type;
      while (type.value("generic_type", "") == "OPTIONAL" && type.contains("element_type")) {
        type = type["element_type"];
      }
      const std::string generic = type.value("generic_type", "");
      const bool list = generic == "LIST" || generic == "SET";
      // A list option takes either one JSON list ("--x '[1,2]'") or one
      // element per use ("--x 1 --x 2"): a single text that opens with "["
      // is the whole list. An element that is itself a list must then be
      // given in the JSON form.
      if (list && !(it->second.size() == 1 && !it->second[0].empty() && it->second[0][0] == '[')) {
        plain = json::array();
        for (const std::string& text : it->second) {
          plain.push_back(ParseOptionText(text, type["element_type"], metadata, label));
        }
      } else {
        if (it->second.size() > 1) throw UsageError(label + " is given more than once");
        plain = ParseOptionText(it->second[0], param.type, metadata, label);
      }
    } else if (param.type.value("generic_type", "") != "OPTIONAL") {
      // An absent optional parameter is sent as an empty optional (plain
      // stays null); anything else must be given.
      throw UsageError("the option " + Escape(label) + " is required (" + TypeText(param.type) +
                       ")");
    }
    fields[param.name] = ToTagged(plain, param.type, metadata, label);
  }
  return json{{"STRUCTURE", json{{"operation-input", fields}}}};
}

// The command's options after its name, from args[i], each value kept per
// field in order (a list option may be repeated, and any other given twice
// is refused once the parameter's type is known); false at a --help.
bool ReadOptions(const Command& c, const std::vector<std::string>& args, std::size_t i,
                 std::map<std::string, std::vector<std::string>>& given) {
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") return false;
    if (arg.size() < 2 || arg[0] != '-') {
      throw UsageError("unexpected argument \"" + Escape(arg) + "\" (options are --name value)");
    }
    // "--name value", "--name=value" or "-n value"; a long name matches
    // with dashes and underscores alike (the metadata's names use "_", a
    // shell user types "-"). A value that starts with "-" is still the
    // value: only the position decides.
    const bool isLong = arg.compare(0, 2, "--") == 0;
    std::string name = arg.substr(isLong ? 2 : 1);
    std::optional<std::string> value;
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.erase(eq);
    }
    const auto option = std::find_if(c.options.begin(), c.options.end(), [&](const Option& o) {
      return isLong ? Underscored(o.longOption) == Underscored(name) : o.shortOption == name;
    });
    if (option == c.options.end()) {
      throw UsageError("the command " + Escape(Words(c.path)) + " " + Escape(c.name) +
                       " has no option " + Escape(arg) + " (see --help)");
    }
    if (!value) {
      if (i + 1 >= args.size()) throw UsageError("the option " + Escape(arg) + " needs a value");
      value = args[++i];
    }
    given[option->fieldName].push_back(*value);
  }
  return true;
}

// Where the daemon is: its local socket, or its TCP API.
Endpoint EndpointOf(const Globals& g) {
  Endpoint endpoint;
  if (g.tcp) {
    endpoint.host = g.host.empty() ? "localhost" : g.host;
    endpoint.port = g.port.empty() ? "6832" : g.port;
  } else {
    endpoint.socketPath = g.socket;
  }
  return endpoint;
}

// The JSON-RPC invoke of the command's operation, with the token when the
// TCP API is given one.
json InvokeRequest(const Globals& g, const Command& c, json input) {
  json ctx = {{"appCtx", json::object()}};
  if (g.tcp && !g.tokenFile.empty()) {
    ctx["securityCtx"] = {{"schemeId", kBearerScheme}, {"samlToken", ReadToken(g.tokenFile)}};
  }
  return {{"jsonrpc", "2.0"},
          {"id", "1"},
          {"method", "invoke"},
          {"params",
           {{"serviceId", c.serviceId},
            {"operationId", c.operationId},
            {"input", std::move(input)},
            {"ctx", std::move(ctx)}}}};
}

// Writes each answer document's result as it arrives (as it is for JSON,
// item by item for a table), and the daemon's refusals to err.
class ResultPrinter {
 public:
  ResultPrinter(const Globals& g, const Command& c, bool stream, std::ostream& out,
                std::ostream& err)
      : c_(c), table_(g.output == "table"), stream_(stream), out_(out), err_(err) {}

  // One document; false ends the call.
  bool operator()(std::string_view text, const Answer& answer) {
    if (Sorn::Json::NestingDepth(text) > kMaxJsonDepth)
      throw ProtocolError("an answer nested too deeply");
    // The output is read as text: written as it is for JSON, item by item
    // for a table.
    json frame;
    std::optional<std::string> outputText;
    if (!ReadResponse(text, frame, outputText)) throw ProtocolError("an answer that is not JSON");
    if (!frame.is_object()) {
      err_ << "pylo-cli: an answer that is not a JSON-RPC response\n";
      failed_ = true;
      return false;
    }
    if (frame.contains("error")) {
      const json& e = frame["error"];
      err_ << "pylo-cli: the daemon refused the request: "
           << Escape(e.is_object() ? e.value("message", e.dump()) : e.dump());
      if (e.is_object() && e.contains("code")) err_ << " (" << Escape(e["code"].dump()) << ")";
      err_ << "\n";
      failed_ = true;
      return false;
    }
    // A reference: a copy of a large answer's document would double its cost.
    static const json kNoResult;
    const auto found = frame.find("result");
    const json& result = found == frame.end() ? kNoResult : *found;
    if (result.is_object() && result.contains("error")) {
      err_ << "pylo-cli: " << ErrorText(result.at("error"), answer.errorHeader) << "\n";
      failed_ = true;
      return false;
    }
    if (outputText || (result.is_object() && result.contains("output"))) {
      // A single call has one result: more is a peer that is not the daemon
      // (endless frames would otherwise print without end).
      if (answered_ && !stream_) throw ProtocolError("more than one result to a single call");
      answered_ = true;
      if (table_) {
        PrintTableOutput(out_, *outputText, c_);
      } else {
        out_ << *outputText << "\n";
      }
      out_.flush();
    }
    return true;
  }

  // The exit status of a call that ended without an error of its own.
  int Status(bool stopped) const {
    if (failed_) {
      // An error after samples is the daemon ending the stream with it.
      if (stream_ && answered_) err_ << "pylo-cli: the daemon closed the stream\n";
      return kCallFailed;
    }
    if (!answered_ && !stopped) {
      err_ << "pylo-cli: the daemon's answer held no result\n";
      return kCallFailed;
    }
    return kAnswered;
  }

 private:
  const Command& c_;
  const bool table_;
  const bool stream_;
  std::ostream& out_;
  std::ostream& err_;
  bool failed_ = false;
  bool answered_ = false;
};

// Makes the call; the exit status when it failed, nullopt when it ended
// as the printer saw it.
std::optional<int> CallDaemon(const Globals& g, const Endpoint& endpoint, const json& request,
                              ResultPrinter& printer, const Limits& limits, std::ostream& err,
                              const std::atomic<bool>& stop) {
  try {
    Call(endpoint, request.dump(), std::ref(printer), stop, limits);
  } catch (const UnreachableError& e) {
    err << "pylo-cli: the daemon could not be reached: " << Escape(e.what()) << "\n";
    if (!g.tcp) {
      err << "pylo-cli: is pylo running, and may this user open its socket? (--socket PATH, or "
             "--host/--port/--token-file for the TCP API)\n";
    }
    return kUnreachable;
  } catch (const ProtocolError& e) {
    if (stop) return kAnswered;
    err << "pylo-cli: " << Escape(e.what()) << "\n";
    return kCallFailed;
  } catch (const json::exception& e) {
    // Text that is not UTF-8 cannot be written back as JSON.
    if (stop) return kAnswered;
    err << "pylo-cli: an answer that cannot be shown: " << Escape(e.what()) << "\n";
    return kCallFailed;
  } catch (const std::bad_alloc&) {
    err << "pylo-cli: not enough memory for the answer (at most " << limits.maxAnswer
        << " bytes are taken: --max-answer)\n";
    return kCallFailed;
  }
  return std::nullopt;
}

int RunCommand(const Globals& g, const Metadata& metadata, const Command& c,
               const std::vector<std::string>& args, std::size_t i, std::ostream& out,
               std::ostream& err, const std::atomic<bool>& stop) {
  std::map<std::string, std::vector<std::string>> given;
  if (!ReadOptions(c, args, i, given)) {
    PrintCommandHelp(out, metadata, c);
    return kAnswered;
  }
  json input;
  try {
    input = BuildInput(c, metadata, given);
  } catch (const ConversionError& e) {
    throw UsageError(e.what());
  }
  const json request = InvokeRequest(g, c, std::move(input));
  Limits limits = g.limits;
  limits.stream = IsStream(c);
  ResultPrinter printer(g, c, limits.stream, out, err);
  if (const auto failed = CallDaemon(g, EndpointOf(g), request, printer, limits, err, stop)) {
    return *failed;
  }
  return printer.Status(stop);
}

}  // namespace

std::string Escape(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\t') {
      escaped += "\\t";
    } else if (c == '\r') {
      escaped += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      escaped += hex;
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // The C1 controls in UTF-8 (U+0080..U+009F), CSI among them.
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
      escaped += hex;
      ++i;
    } else {
      escaped += static_cast<char>(c);
    }
  }
  return escaped;
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        const std::atomic<bool>& stop) {
  try {
    Globals g;
    std::size_t i = ParseGlobals(args, g);
    if (g.version) {
      out << "pylo-cli " << PYLO_VERSION << "\n";
      return kAnswered;
    }
    Metadata metadata;
    try {
      metadata = Metadata::LoadDir(g.metadataDir);
    } catch (const MetadataError& e) {
      if (g.help && i == args.size()) {
        PrintGlobalUsage(out);
        err << "pylo-cli: " << Escape(e.what()) << "\n";
        return kUsage;
      }
      throw UsageError(e.what());
    }
    std::string path = kRoot;
    const Command* command = nullptr;
    for (; i < args.size(); ++i) {
      const std::string& word = args[i];
      if (word == "--help" || word == "-h") {
        g.help = true;
        continue;
      }
      if (!word.empty() && word[0] == '-') break;
      // A word is a namespace when the metadata names one, or when a
      // command or namespace lies beneath it (a file may declare commands
      // under a path without a namespace node); else it is the command.
      // Each is tried as typed, then with "-" read as "_".
      const std::string child = Metadata::Join(path, word);
      const std::string childAlt = Metadata::Join(path, Underscored(word));
      if (metadata.FindNamespace(child) || !metadata.Commands(child).empty() ||
          !metadata.ChildNamespaces(child).empty()) {
        path = child;
        continue;
      }
      if (metadata.FindNamespace(childAlt) || !metadata.Commands(childAlt).empty()) {
        path = childAlt;
        continue;
      }
      command = metadata.FindCommand(path, word);
      if (!command) command = metadata.FindCommand(path, Underscored(word));
      if (!command) {
        const std::string where = Words(path);
        throw UsageError("unknown command \"" + Escape(word) + "\"" +
                         (where.empty() ? std::string() : " in \"" + Escape(where) + "\"") +
                         " (see pylo-cli " + Escape(where) + (where.empty() ? "" : " ") +
                         "--help)");
      }
      ++i;
      break;
    }
    if (!command) {
      if (g.help) {
        PrintNamespaceHelp(out, metadata, path);
        return kAnswered;
      }
      PrintNamespaceHelp(err, metadata, path);
      err << "pylo-cli: a command is missing\n";
      return kUsage;
    }
    if (g.help) {
      PrintCommandHelp(out, metadata, *command);
      return kAnswered;
    }
    return RunCommand(g, metadata, *command, args, i, out, err, stop);
  } catch (const UsageError& e) {
    err << "pylo-cli: " << e.what() << "\n";
    return kUsage;
  } catch (const MetadataError& e) {
    err << "pylo-cli: " << Escape(e.what()) << "\n";
    return kUsage;
  } catch (const nlohmann::json::exception& e) {
    // A metadata shape the checks above did not foresee.
    err << "pylo-cli: unexpected metadata or answer: " << Escape(e.what()) << "\n";
    return kUsage;
  } catch (const std::bad_alloc&) {
    err << "pylo-cli: not enough memory\n";
    return kCallFailed;
  } catch (const std::exception& e) {
    // Whatever else fails ends with a status and a sentence, never an abort.
    err << "pylo-cli: " << Escape(e.what()) << "\n";
    return kCallFailed;
  }
}

}  // namespace PyloCli
