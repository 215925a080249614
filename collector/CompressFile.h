#pragma once

#include <string>
#include <system_error>

// Writes a gzip copy of source to source + ".gz" (set into output first):
// deflate level 9, 15-bit window, memory level 8, no name, no comment,
// modification time 0, copied in 4096-byte steps. An existing output file is
// never touched (EEXIST): it may be the only copy of older data. A partial
// output that this call created is removed again on failure. Returns the
// first error of opening, reading, writing or the final flush. Any thread; no
// state.
std::error_code CompressFile(const std::string& source, std::string& output);
