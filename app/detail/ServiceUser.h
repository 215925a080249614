#pragma once

// The user the package's unit runs the service as (packaging/pylo.service:
// User=, Group=, SupplementaryGroups=), so that `pylo --check-config`, which
// an administrator runs as root, finds a file the service itself could not
// read: root reads everything, and the start as the service's user would
// end on it. Main thread only.

#include <span>
#include <string>
#include <string_view>

#include "collector/road/Component.h"

class JsonConfig;

inline constexpr std::string_view kServiceUser = "pylo";
// The unit's groups beyond the user's own (SupplementaryGroups=).
inline constexpr std::string_view kServiceGroups[] = {"pylo-admin"};

// A folder the service writes in, by the key that names it; mayMake: the
// start makes it (one level) when it is missing.
struct ServiceFolder {
  std::string_view key;  // "/spanCapture/directory"
  std::string path;
  bool mayMake = false;
};

// Run as root: opens each file that root can open, and writes in each
// folder that root can write in (a file made and removed, or a missing
// folder made and removed), as `user` would: a child process with the
// user's identity and groups, and kServiceGroups. What it cannot do is a
// fault of the key, as the start's would be: "Key `/forward/headersFile`:
// the service's user `pylo` cannot read `P`: Permission denied." or "Key
// `/spanCapture/directory`: the service's user `pylo` cannot write in `P`:
// Permission denied." Run as `user`, the start's own checks have tried
// them already. Otherwise (no such user, or another one) a warning says
// that whether the service can is not known. Nothing to try, no line.
void CheckAsServiceUser(const JsonConfig& config, std::span<const ComponentFile> files,
                        std::span<const ServiceFolder> folders,
                        std::string_view user = kServiceUser);
