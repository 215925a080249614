/*
 * Reads a whole file into memory, or reports one reason why it could not. The descriptor is
 * opened, checked with fstat, then read in blocks until end of file. Only end of file fills the
 * result, so a failure midway discards what was read.
 */
#include "collector/runtime/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

std::optional<std::string> ReadRegularFile(const std::string& path, std::size_t maxBytes,
                                           std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // Saved at once, because building the message allocates and may change errno.
    const int err = errno;
    error = "cannot open `" + path + "`";
    if (err != ENOENT) error += ": " + std::string(std::strerror(err));
    return std::nullopt;
  }
  struct stat st {};
  std::optional<std::string> bytes;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "`" + path + "` is not a regular file";
  } else {
    // One byte beyond the bound tells a file that grew too large from one that fits.
    std::string text;
    char block[4096];
    for (;;) {
      const ssize_t got = ::read(fd, block, sizeof block);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        error = "cannot read `" + path + "`: " + std::strerror(errno);
        break;
      }
      if (got == 0) {
        bytes = std::move(text);
        break;
      }
      // Checked before appending: with maxBytes 5000, blocks of 4096 and 904 bytes fit, while one
      // more byte makes 5001 and fails.
      if (text.size() + static_cast<std::size_t>(got) > maxBytes) {
        error = "`" + path + "` is larger than " + std::to_string(maxBytes) + " bytes";
        break;
      }
      text.append(block, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return bytes;
}
