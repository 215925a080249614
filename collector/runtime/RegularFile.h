#pragma once

// A file a configuration key names, read whole. It is opened without
// blocking and examined before the first read: a FIFO would hang the start
// before any door opens, a device could feed it without end, and a folder
// has nothing to read. Any thread.

#include <cstddef>
#include <optional>
#include <string>

// The bytes of the regular file at path, at most maxBytes of them; nullopt
// with error set otherwise: "cannot open `<path>`" (with the reason when it
// is not a missing file), "`<path>` is not a regular file" or "`<path>` is
// larger than <maxBytes> bytes".
std::optional<std::string> ReadRegularFile(const std::string& path, std::size_t maxBytes,
                                           std::string& error);
