#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <system_error>

// The source is compressed in pieces of this size, each one gzip member of
// its own (RFC 1952 lets members follow one another; gzip -d, zcat and every
// gzip reader join them): a call holds one piece and its compressed form in
// memory, never a whole file, whatever the files' configured size. Each
// compressing thread holds them at once, beside libdeflate's 0.65 MiB of
// level-9 state, so the size is most of the daemon's resident memory while
// files wait: at 4 MiB, four threads held 34 MiB. Deflate looks back only
// 32 KiB, so a smaller piece costs little: capture files came out 0.3%
// larger at 256 KiB than at 4 MiB, and compressed a little faster (the
// pieces stay in the cache).
inline constexpr std::size_t kGzipMemberSize = 256 << 10;

// The name a compression writes under until its output is whole.
inline constexpr const char* kPartialSuffix = ".partial";

// Writes a gzip copy of source to source + ".gz" (set into output first):
// deflate level 9 (libdeflate), no name, no comment, modification time 0, in
// members of kGzipMemberSize source bytes. The copy is written as output +
// kPartialSuffix and renamed to output only when complete, so output is
// whole or absent even when the process dies mid-file (a temporary left so
// is replaced by the next try). An existing output file is never touched
// (EEXIST): it may be the only copy of older data. The temporary is removed
// again on failure. Returns the
// first error of opening, reading, writing or the final flush. cancel, when
// given, is read before each member: once it is set the call gives up with
// operation_canceled (and removes its partial output), so that a stop never
// waits for a whole file. `plain`, when given, sees every byte of the source
// as it is read, in order (the store counts a capture file's records on the
// way, rather than reading it a second time). `durable`: the copy is put
// on its disk before it takes its name, and the name before the call
// returns, so that the caller may delete the source (under a strict capture
// sync policy, a machine's crash must not take both). Any thread; no state.
using PlainBytesFn = std::function<void(const unsigned char* data, std::size_t size)>;
std::error_code CompressFile(const std::string& source, std::string& output,
                             const std::atomic<bool>* cancel = nullptr,
                             const PlainBytesFn& plain = {}, bool durable = false);
