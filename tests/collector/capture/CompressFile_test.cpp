#include "collector/capture/CompressFile.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/CaptureFiles.h"

// The notedSyncs the code under test asks for, by what each synced (the path of
// its descriptor at the moment of the call). The executable's own
// definitions take the calls of the library it links, and pass them on to
// the kernel.
namespace {

std::mutex noteSyncsMutex;
std::vector<std::string> notedSyncs;

void NoteSync(int fd) {
  char path[PATH_MAX];
  const ssize_t length =
      ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
  const std::lock_guard<std::mutex> lock(noteSyncsMutex);
  notedSyncs.emplace_back(path, static_cast<std::size_t>(std::max<ssize_t>(length, 0)));
}

std::vector<std::string> TakeSyncsUnder(const std::string& dir) {
  const std::lock_guard<std::mutex> lock(noteSyncsMutex);
  std::vector<std::string> under;
  for (const std::string& path : notedSyncs) {
    if (path.starts_with(dir)) under.push_back(path);
  }
  notedSyncs.clear();
  return under;
}

}  // namespace

extern "C" int fdatasync(int fd) {
  NoteSync(fd);
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

extern "C" int fsync(int fd) {
  NoteSync(fd);
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace {

using namespace CaptureTest;

// Under a strict sync policy the store deletes a file's original once its
// copy is published: the copy's bytes are on the disk before it takes its
// name, and the name before the call returns. Without it nothing is synced.
TEST(CompressFile, ADurableCopyIsOnItsDiskBeforeItsNameAndItsNameBeforeTheReturn) {
  TempDir dir;
  const std::string base = dir.Path().string();
  for (const bool durable : {false, true}) {
    SCOPED_TRACE(durable ? "durable" : "not durable");
    const std::string source = dir / (durable ? "spans-2.scap" : "spans-1.scap");
    WriteBytes(source, std::string(300000, 'x'));
    TakeSyncsUnder(base);
    std::string output;
    ASSERT_FALSE(CompressFile(source, output, nullptr, {}, durable));
    const std::vector<std::string> expected =
        durable ? std::vector<std::string>{output + kPartialSuffix, base}
                : std::vector<std::string>{};
    EXPECT_EQ(TakeSyncsUnder(base), expected);
  }
}

}  // namespace
