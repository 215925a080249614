#pragma once

// pylo-cli: the commands that the metadata files declare, as
//   pylo-cli [global options] <namespace words> <command> [--option value ...]
// Exit statuses: 0 answered, 1 the call failed, 2 a usage error (unknown
// command or option, bad JSON, no metadata), 3 the daemon unreachable.

#include <atomic>
#include <ostream>
#include <string>
#include <vector>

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

}  // namespace PyloCli
