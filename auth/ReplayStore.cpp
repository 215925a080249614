#include "auth/ReplayStore.h"

namespace Sorn::Security::Filters {

void ReplayStore::Purge(int64_t now) {
  while (!expiries_.empty() && expiries_.top().until < now) {
    const auto entry = entries_.find(expiries_.top().digest);
    if (entry != entries_.end()) {
      Counts::value_type* count = entry->second;
      entries_.erase(entry);
      if (--count->second == 0) counts_.erase(count->first);
    }
    expiries_.pop();
  }
}

ReplayStore::Outcome ReplayStore::Check(const Digest& key, const Digest& digest, int64_t now) {
  Purge(now);
  if (entries_.contains(digest)) return Outcome::kReplayed;
  const auto count = counts_.find(key);
  if (count != counts_.end() && count->second >= keyQuota_) return Outcome::kKeyFull;
  if (entries_.size() >= capacity_) return Outcome::kStoreFull;
  return Outcome::kRecorded;
}

ReplayStore::Outcome ReplayStore::Record(const Digest& key, const Digest& digest, int64_t until,
                                         int64_t now) {
  const Outcome outcome = Check(key, digest, now);
  if (outcome != Outcome::kRecorded) return outcome;
  Counts::value_type& count = *counts_.try_emplace(key, 0).first;
  ++count.second;
  entries_.emplace(digest, &count);
  expiries_.push(Expiry{until, digest});
  return Outcome::kRecorded;
}

std::string ReplayStore::Pending(const Digest& key, const Digest& digest, int64_t until) {
  std::string text(sizeof until + key.size() + digest.size(), '\0');
  std::memcpy(text.data(), &until, sizeof until);
  std::memcpy(text.data() + sizeof until, key.data(), key.size());
  std::memcpy(text.data() + sizeof until + key.size(), digest.data(), digest.size());
  return text;
}

bool ReplayStore::ReadPending(std::string_view text, Digest& key, Digest& digest, int64_t& until) {
  if (text.size() != sizeof until + key.size() + digest.size()) return false;
  std::memcpy(&until, text.data(), sizeof until);
  std::memcpy(key.data(), text.data() + sizeof until, key.size());
  std::memcpy(digest.data(), text.data() + sizeof until + key.size(), digest.size());
  return true;
}

}  // namespace Sorn::Security::Filters
