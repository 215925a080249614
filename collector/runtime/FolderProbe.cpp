/*
 * Builds the probe's paths with plain loops over fixed buffers, so that the later check needs no
 * heap, only system calls on finished strings.
 */
#include "collector/runtime/FolderProbe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Appends text at out's end (NUL included), within size bytes.
void Append(char* out, std::size_t size, const char* text) {
  // Stops one byte short of size, which leaves room for the NUL when text is cut.
  std::size_t at = 0;
  while (at + 1 < size && out[at] != '\0') ++at;
  while (at + 1 < size && *text != '\0') out[at++] = *text++;
  out[at] = '\0';
}

}  // namespace

FolderProbe::FolderProbe(const char* path) {
  Append(folder, sizeof folder, path);
  Append(file, sizeof file, folder);
  Append(file, sizeof file, "/.pylo-write-check.");
  char digits[16] = {};
  unsigned long pid = static_cast<unsigned long>(::getpid());
  std::size_t n = 0;
  // Digits come out lowest first: pid 407 gives "704", turned round below; do-while still writes
  // "0" for zero.
  do {
    digits[n++] = static_cast<char>('0' + pid % 10);
    pid /= 10;
  } while (pid != 0 && n < sizeof digits - 1);
  char reversed[16] = {};
  for (std::size_t i = 0; i < n; ++i) reversed[i] = digits[n - 1 - i];
  Append(file, sizeof file, reversed);
}

int FolderWriteError(const FolderProbe& probe, bool makeFolder) {
  struct stat st {};
  if (::stat(probe.folder, &st) != 0) {
    const int error = errno;
    if (error != ENOENT || !makeFolder) return error;
    if (::mkdir(probe.folder, 0700) != 0) return errno;
    ::rmdir(probe.folder);
    return 0;
  }
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  // O_EXCL fails with EEXIST on a name already there, so the unlink below removes only a file made
  // here.
  const int fd = ::open(probe.file, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno;
  ::close(fd);
  ::unlink(probe.file);
  return 0;
}
