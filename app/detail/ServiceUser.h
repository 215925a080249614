#pragma once

// The user the package's unit runs the service as (packaging/pylo.service:
// User=, Group=, SupplementaryGroups=), so that `pylo --check-config`, which
// an administrator runs as root, finds a file the service itself could not
// read: root reads everything, and the start as the service's user would
// end on it. Main thread only.

#include <span>
#include <string_view>

#include "collector/road/Component.h"

class JsonConfig;

inline constexpr std::string_view kServiceUser = "pylo";
// The unit's groups beyond the user's own (SupplementaryGroups=).
inline constexpr std::string_view kServiceGroups[] = {"pylo-admin"};

// Run as root: opens each file that root can open as `user` would (a child
// process with the user's identity and groups, and kServiceGroups), and a
// file it cannot is a fault of the file's key, as the start's would be:
// "Key `/forward/headersFile`: the service's user `pylo` cannot read `P`:
// Permission denied." Run as `user`, the start's own checks have read
// them already. Otherwise (no such user, or another one) a warning says
// that whether the service can read them is not known. No files, no line.
void CheckFilesAsServiceUser(const JsonConfig& config, std::span<const ComponentFile> files,
                             std::string_view user = kServiceUser);
