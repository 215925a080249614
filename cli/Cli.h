#pragma once

// pylo-cli: the commands that the metadata files declare, as
//   pylo-cli [global options] <namespace words> <command> [--option value ...]
// Exit statuses: 0 answered, 1 the call failed, 2 a usage error (unknown
// command or option, bad JSON, no metadata), 3 the daemon unreachable.

#include <atomic>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace PyloCli {

enum Status { kAnswered = 0, kCallFailed = 1, kUsage = 2, kUnreachable = 3 };

inline constexpr const char* kDefaultMetadataDir = "/usr/lib/morvex-pylo/metadata";
inline constexpr const char* kDefaultSocket = "/run/morvex-pylo/api.sock";

// Runs one command line (without the program name). stop ends a stream
// quietly (Ctrl-C).
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        const std::atomic<bool>& stop);

// Text with every control character (and DEL) written as an escape: "\n",
// "\t", "\x1b", so that data cannot move the cursor or colour the terminal.
std::string Escape(const std::string& text);

// A daemon message's template with its arguments put in ("{1}" the first,
// "{}" and "{0}" the next): one pass, arguments never read as templates,
// the result at most 64 KiB longer than the template.
std::string ExpandMessage(const std::string& message, const std::vector<std::string>& args);

// A JSON-RPC response read as parse events: the result's "output" as the
// text its document's dump() would give, written as it is read (the
// document model of a large answer costs ten times its size), and the rest
// of the response as a document. False when text is not JSON.
bool ReadResponse(std::string_view text, nlohmann::json& rest, std::optional<std::string>& output);

}  // namespace PyloCli
