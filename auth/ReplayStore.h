#pragma once

// What the request-signature filter remembers of accepted signed requests, so
// that each is accepted once: a digest of (key, signed text) until the
// request's timestamp stops holding. Each signing key (the token's
// confirmation key) has its own quota, so a client that signs many calls
// fills only its own and is refused alone; the whole store is bounded too.
// An entry is recorded only once the call was authenticated and authorised
// (see ReplayRecorder in AsyncSamlVerifierFilter.h), so a caller cannot spend
// anyone's room with calls it may not make.
// Memory: about kBytesPerEntry bytes of heap per entry (digest, expiry and the
// key's count, with the containers' and the allocator's overhead), so a full
// store takes about 14 MiB. API thread only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Sorn::Security::Filters {

class ReplayStore {
 public:
  using Digest = std::array<unsigned char, 32>;  // SHA-256

  // An entry lives at most three clock tolerances (30 minutes): a key's
  // quota is a sustained 4.5 signed calls a second over that time (9 with
  // the usual 10-minute timestamps).
  static constexpr std::size_t kKeyQuota = 8'192;
  static constexpr std::size_t kCapacity = 16 * kKeyQuota;
  // Measured (bench/ReplayStoreMemory.cpp, release build): heap bytes per
  // entry when full, 14.3 MiB in all.
  static constexpr std::size_t kBytesPerEntry = 115;

  enum class Outcome : std::uint8_t { kRecorded, kReplayed, kKeyFull, kStoreFull };

  explicit ReplayStore(std::size_t keyQuota = kKeyQuota, std::size_t capacity = kCapacity)
      : keyQuota_(keyQuota), capacity_(capacity) {}

  // What Record would answer now, without recording; kRecorded when it would.
  Outcome Check(const Digest& key, const Digest& digest, int64_t now);
  // Remembers digest (signed with key) until the second until.
  Outcome Record(const Digest& key, const Digest& digest, int64_t until, int64_t now);

  std::size_t Size() const { return entries_.size(); }
  std::size_t Keys() const { return counts_.size(); }

  // A record in flight from the filter to the recorder, as one opaque text
  // (the activation's request values are texts): until, key, digest.
  static std::string Pending(const Digest& key, const Digest& digest, int64_t until);
  static bool ReadPending(std::string_view text, Digest& key, Digest& digest, int64_t& until);

 private:
  struct DigestHash {
    std::size_t operator()(const Digest& d) const noexcept {
      std::size_t h;
      std::memcpy(&h, d.data(), sizeof h);  // SHA-256 bytes are uniform already
      return h;
    }
  };
  using Counts = std::unordered_map<Digest, std::size_t, DigestHash>;
  struct Expiry {
    int64_t until;
    Digest digest;
    bool operator>(const Expiry& other) const { return until > other.until; }
  };

  // Forgets what can no longer come back: requests whose timestamp stopped holding.
  void Purge(int64_t now);

  std::size_t keyQuota_;
  std::size_t capacity_;
  // The key's count an entry is charged to: a node of counts_, which stays
  // while any entry points at it.
  std::unordered_map<Digest, Counts::value_type*, DigestHash> entries_;
  Counts counts_;
  std::priority_queue<Expiry, std::vector<Expiry>, std::greater<>> expiries_;
};

}  // namespace Sorn::Security::Filters
