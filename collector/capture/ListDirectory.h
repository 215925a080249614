#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

// A numbered file found in a directory, such as spans-7.scap or pylo-3.log.gz.
struct ListedFile {
  std::int64_t number = 0;
  std::string path;

  friend bool operator==(const ListedFile&, const ListedFile&) = default;
};

// Lists the regular files (symbolic links followed) of a directory whose name,
// less a trailing ".gz", is prefix + integer + suffix, the integer being an
// optional sign and decimal digits within the signed 64-bit range; the number
// is its absolute value (so "spans" matches "spans-7.scap" as 7). Sorted by
// number, then path, without repeats. On an error ec is set and the result
// holds what was listed before it. Any thread; no state.
std::vector<ListedFile> ListDirectory(const std::string& directory, const std::string& prefix,
                                      std::error_code& ec, const std::string& suffix);
