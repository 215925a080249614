/*
 * Finds numbered files by name: ListDirectory walks one directory, MatchName strips the fixed
 * parts of each name and ParseFileNumber turns the rest into the sort key. Names that do not fit
 * are skipped without an error; only opening or advancing the directory sets ec.
 */
#include "collector/capture/ListDirectory.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>
#include <optional>
#include <string_view>
#include <tuple>

namespace {

// The absolute value of an optionally signed decimal integer that fits a
// signed 64-bit number. -2^63 fits but its absolute value does not, so it is
// refused rather than wrapped.
std::optional<std::int64_t> ParseFileNumber(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    text.remove_prefix(1);
  }
  // At most one sign was removed above, so "-" and "--7" are both refused here.
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (err != std::errc() || end != text.data() + text.size() ||
      value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(value);
}

std::optional<std::int64_t> MatchName(std::string_view name, std::string_view prefix,
                                      std::string_view suffix) {
  constexpr std::string_view kGz = ".gz";
  if (name.ends_with(kGz)) {
    name.remove_suffix(kGz.size());
  }
  // The length check keeps prefix and suffix from sharing characters: "a-b" starts with "a-" and
  // ends with "-b", but 3 < 4 refuses it, where the length passed to substr below would wrap
  // around.
  if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix)) {
    return std::nullopt;
  }
  return ParseFileNumber(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

}  // namespace

std::vector<ListedFile> ListDirectory(const std::string& directory, const std::string& prefix,
                                      std::error_code& ec, const std::string& suffix) {
  namespace fs = std::filesystem;
  std::vector<ListedFile> files;
  ec.clear();
  fs::directory_iterator it(directory, ec);
  if (ec) {
    return files;
  }
  while (it != fs::directory_iterator()) {
    // A dangling link or an entry removed meanwhile is just not a regular file.
    std::error_code statusError;
    if (it->is_regular_file(statusError)) {
      if (auto number = MatchName(it->path().filename().native(), prefix, suffix)) {
        files.push_back({*number, it->path().string()});
      }
    }
    // A failed step ends the walk, but the entries found so far are still sorted and returned with
    // ec set.
    if (it.increment(ec); ec) {
      break;
    }
  }
  std::sort(files.begin(), files.end(), [](const ListedFile& a, const ListedFile& b) {
    // The path settles equal numbers: "spans-7.scap" comes before "spans-7.scap.gz", both being 7.
    return std::tie(a.number, a.path) < std::tie(b.number, b.path);
  });
  files.erase(std::unique(files.begin(), files.end()), files.end());
  return files;
}
