#pragma once

#include <string>

namespace Admin {

// The standard process_* families of this process, read from /proc (a
// family that cannot be read is left out): CPU seconds, resident and virtual
// memory, open and maximum descriptors, threads, start time.
void AppendProcessMetrics(std::string& out);

}  // namespace Admin
