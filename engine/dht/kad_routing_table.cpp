// SPDX-License-Identifier: MIT
#include "engine/dht/kad_routing_table.hpp"

#include <algorithm>
#include <cstring>

namespace engine::dht {
namespace {

// The last two bytes hashed into every write token.
constexpr std::uint8_t kTokenConstant[2] = {0x4B, 0x64};

// Holds the DHT contacts in buckets that split the id space into adjoining ranges, and issues and
// checks the write tokens for announces. Insert drives the table: it refreshes a known contact,
// fills a free place, replaces a stale contact or splits the bucket and tries again. Tokens are
// SHA-1 digests over a secret and the requester's address, so none are stored per requester;
// RotateSecrets has to be called regularly to renew the secret and sweep old contact tokens. The
// table's state is guarded by one lock, which must be re-entrant because locked methods call each
// other.
bool Contains(const std::vector<KadContact>& list, const KadContact& c) {
  return std::find(list.begin(), list.end(), c) != list.end();
}

}  // namespace

KadRoutingTable::KadRoutingTable(KadClock& clock, KadRandom& random) : clock_(clock), random_(random) {
  (void)own_id_.Random(random_);
  buckets_.reserve(kBucketReserve);
  AddFirstBucket();
  last_rotation_check_ = 0;
  // Forced, so that the first secret is drawn now and not at the first periodic check.
  RotateSecrets(true);
}

KadRoutingTable::~KadRoutingTable() { Reset(); }

// This is the lock the methods take themselves, so a caller can hold it to make several calls act
// as one step.
void KadRoutingTable::Lock() { (void)lock_.Lock(); }

void KadRoutingTable::Unlock() { lock_.Unlock(); }

KadId KadRoutingTable::GetOwnId() {
  base::QAutoLock hold(&lock_);
  return own_id_;
}

// The contacts are dropped because the bucket layout depends on the own id: Insert goes on
// splitting only the bucket that covers it. Secrets and contact tokens stay.
void KadRoutingTable::SetOwnId(const KadId& id) {
  base::QAutoLock hold(&lock_);
  own_id_ = id;
  buckets_.clear();
  AddFirstBucket();
}

// The bucket spans the whole id range, so the list must be empty beforehand or ranges would
// overlap.
void KadRoutingTable::AddFirstBucket() {
  auto first = std::make_unique<Bucket>();
  first->lower.SetZero();
  first->upper.SetAllOnes();
  buckets_.push_back(std::move(first));
}

int KadRoutingTable::BucketIndexFor(const KadId& id) {
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    if (buckets_[i]->Covers(id)) return static_cast<int>(i);
  }
  // The list is empty after Reset; the first lookup then builds the table anew.
  if (buckets_.empty()) {
    AddFirstBucket();
    return buckets_[0]->Covers(id) ? 0 : -1;
  }
  return -1;
}

int KadRoutingTable::IndexIn(const Bucket& bucket, const KadContact& contact) {
  for (std::size_t i = 0; i < bucket.contacts.size(); ++i) {
    if (bucket.contacts[i] == contact) return static_cast<int>(i);
  }
  return -1;
}

// A returned contact is a stale one still in the table, for the caller to deal with, for instance
// by passing it to ReplaceContact. An empty result means there is none; it does not tell whether
// the newcomer was stored or dropped.
KadContact KadRoutingTable::Insert(const KadContact& contact, bool answered, bool no_replace) {
  if (!contact.IsUsable()) return {};
  base::QAutoLock hold(&lock_);
  if (contact.id == own_id_) return {};
  KadContact c = contact;
  const std::uint32_t now = clock_.UptimeSeconds();
  if (answered) c.MarkAnswered(now);

  // A split re-inserts the contact into one of the halves; each round halves the range, so the
  // loop ends after at most 160 rounds.
  for (;;) {
    const int index = BucketIndexFor(c.id);
    if (index < 0) return {};
    Bucket& bucket = *buckets_[index];
    const int at = IndexIn(bucket, c);
    if (at >= 0) {
      // A known contact moves to the back with its new state, and erasing it first avoids a
      // duplicate. If the incoming copy is questionable, the stored one is left as it is, so
      // hearsay cannot downgrade it.
      if (!c.questionable) {
        bucket.contacts.erase(bucket.contacts.begin() + at);
        bucket.contacts.push_back(c);
        bucket.last_changed = now;
      }
      return {};
    }
    if (bucket.contacts.size() < kBucketSize) {
      bucket.contacts.push_back(c);
      bucket.last_changed = now;
      return {};
    }
    if (!no_replace && buckets_.size() > kReplaceMinBuckets) {
      // Holds copies, so the chosen contact stays valid while ReplaceContact erases the original
      // from the bucket.
      std::vector<KadContact> candidates;
      for (const KadContact& k : bucket.contacts) {
        if (k.questionable) candidates.push_back(k);
      }
      // Questionable contacts are preferred; only without any are those considered that have been
      // silent for more than kUnseenReplaceSeconds.
      if (candidates.empty()) {
        for (const KadContact& k : bucket.contacts) {
          if (now - k.last_seen > kUnseenReplaceSeconds) candidates.push_back(k);
        }
      }
      if (!candidates.empty()) {
        std::stable_sort(candidates.begin(), candidates.end(), KadOlderSeenFirst{});
        const KadContact& stale = candidates.front();
        // A contact in good standing, or one never seen with fewer than 3 failures, is handed back
        // and not evicted here. Other questionable ones are replaced at once.
        if (!stale.questionable || (stale.last_seen == 0 && stale.failures < 3)) return stale;
        return ReplaceContact(stale, c);
      }
    }
    // Beyond kReplaceMinBuckets only the bucket around the own id may split, so the table grows
    // finer near this node and a full bucket elsewhere drops the newcomer.
    if (buckets_.size() > kReplaceMinBuckets && !bucket.Covers(own_id_)) return {};
    if (buckets_.size() >= kMaxBuckets) return {};
    if (!SplitBucket(static_cast<std::size_t>(index))) return {};
    // After a split the contact may fall into a full half, where replacing is allowed even if the
    // caller had ruled it out for the first round.
    no_replace = false;
  }
}

KadContact KadRoutingTable::ReplaceContact(const KadContact& old_contact, const KadContact& new_contact) {
  base::QAutoLock hold(&lock_);
  // A zero id stands for "no old contact", which leads to a plain Insert below.
  const int index = old_contact.id.IsZero() ? -1 : BucketIndexFor(old_contact.id);
  const int at = index < 0 ? -1 : IndexIn(*buckets_[index], old_contact);
  // The newcomer keeps the state it has: marking it answered here would make a contact that
  // never answered look trusted.
  if (at < 0) return Insert(new_contact, !new_contact.questionable, false);
  Bucket& bucket = *buckets_[index];
  bucket.contacts.erase(bucket.contacts.begin() + at);
  // The newcomer goes where the old contact was only when it belongs to the same bucket; any
  // other place would break the bucket's range.
  if (new_contact.IsUsable() && new_contact.id != own_id_ && bucket.Covers(new_contact.id) &&
      IndexIn(bucket, new_contact) < 0) {
    bucket.contacts.push_back(new_contact);
    bucket.last_changed = clock_.UptimeSeconds();
    return {};
  }
  // Passing true keeps Insert from replacing another contact in its first round, right after this
  // call has already removed one.
  if (new_contact.IsUsable()) return Insert(new_contact, false, true);
  return {};
}

bool KadRoutingTable::SplitBucket(std::size_t index) {
  Bucket& old = *buckets_[index];
  // The midpoint is upper - (upper - lower) / 2: for 0 to 15 it is 15 - 7 = 8. When the bounds
  // differ by 1 the half is 0, the midpoint equals upper and the bucket cannot be split.
  const KadId split = old.upper.Subtract(old.upper.Subtract(old.lower).ShiftRight1());
  if (split == old.upper) return false;
  auto upper = std::make_unique<Bucket>();
  upper->lower = split;
  upper->upper = old.upper;
  upper->last_changed = clock_.UptimeSeconds();
  old.upper = split;
  std::vector<KadContact> keep;
  for (const KadContact& k : old.contacts) {
    // An id equal to the midpoint stays in the lower half, whose upper bound is that midpoint;
    // only greater ids move.
    if (split.Less(k.id)) {
      upper->contacts.push_back(k);
    } else {
      keep.push_back(k);
    }
  }
  old.contacts = std::move(keep);
  // Inserted right after the old bucket to keep the list in id order, which FindClosest relies on
  // when it walks to neighbouring buckets.
  buckets_.insert(buckets_.begin() + static_cast<std::ptrdiff_t>(index) + 1, std::move(upper));
  return true;
}

KadContact KadRoutingTable::FindContact(const KadContact& contact) {
  base::QAutoLock hold(&lock_);
  if (contact.id.IsZero()) return {};
  const int index = BucketIndexFor(contact.id);
  if (index < 0) return {};
  const int at = IndexIn(*buckets_[index], contact);
  return at < 0 ? KadContact{} : buckets_[index]->contacts[at];
}

std::int32_t KadRoutingTable::RecordFailure(const KadContact& contact) {
  base::QAutoLock hold(&lock_);
  const int index = contact.id.IsZero() ? -1 : BucketIndexFor(contact.id);
  const int at = index < 0 ? -1 : IndexIn(*buckets_[index], contact);
  // An unknown contact reports 3, the count at which a stored one turns questionable, so callers
  // can treat both alike. The contact is only marked here, not removed.
  if (at < 0) return 3;
  KadContact& k = buckets_[index]->contacts[at];
  ++k.failures;
  if (k.failures > 2) k.questionable = true;
  return k.failures;
}

// Appends up to kClosestCount contacts to out, nearest first. With pass 0 questionable contacts
// are left out; any other pass admits them. The result tells whether out holds anything, including
// what was there before the call.
bool KadRoutingTable::FindClosest(const KadId& target, std::vector<KadContact>& out, int pass) {
  if (target.IsZero()) return false;
  std::vector<KadContact> work;
  {
    base::QAutoLock hold(&lock_);
    const int index = BucketIndexFor(target);
    auto gather = [&](int i) {
      for (const KadContact& k : buckets_[i]->contacts) {
        if (pass != 0 || !k.questionable) work.push_back(k);
      }
    };
    if (index >= 0) {
      gather(index);
      int below = index - 1;
      int above = index + 1;
      const int count = static_cast<int>(buckets_.size());
      // Whole buckets are taken, one from each side per round, so work may end up larger than
      // needed; the sort then decides which contacts are nearest.
      while (work.size() <= kClosestCount - 1) {
        if (below < 0 && above >= count) break;
        if (below >= 0) gather(below--);
        if (above < count) gather(above++);
      }
    }
  }
  // Works on copies, so the lock is already released while sorting.
  if (work.size() > 1) std::stable_sort(work.begin(), work.end(), KadCloserToTarget(target));
  std::size_t appended = 0;
  for (const KadContact& k : work) {
    if (appended >= kClosestCount) break;
    // Contacts already in out are passed over without counting, so a second call can add further
    // ones.
    if (Contains(out, k)) continue;
    out.push_back(k);
    ++appended;
  }
  return !out.empty();
}

KadContact KadRoutingTable::OldestContact() {
  base::QAutoLock hold(&lock_);
  KadContact best;
  bool have = false;
  bool have_answered = false;
  for (const auto& bucket : buckets_) {
    for (const KadContact& k : bucket->contacts) {
      if (!k.questionable) {
        // The first good contact displaces any questionable one held so far; after that the
        // smallest last_seen wins. Without a good contact the result is the first questionable
        // one, and for an empty table a default contact.
        if (!have_answered || static_cast<std::int32_t>(k.last_seen) < static_cast<std::int32_t>(best.last_seen)) {
          best = k;
        }
        have_answered = true;
        have = true;
      } else if (!have) {
        best = k;
        have = true;
      }
    }
  }
  return best;
}

std::size_t KadRoutingTable::ContactCount() {
  base::QAutoLock hold(&lock_);
  std::size_t n = 0;
  for (const auto& bucket : buckets_) n += bucket->contacts.size();
  return n;
}

std::size_t KadRoutingTable::AnsweredCount() {
  base::QAutoLock hold(&lock_);
  std::size_t n = 0;
  for (const auto& bucket : buckets_) {
    for (const KadContact& k : bucket->contacts) n += k.questionable ? 0 : 1;
  }
  return n;
}

std::size_t KadRoutingTable::BucketCount() {
  base::QAutoLock hold(&lock_);
  return buckets_.size();
}

// Returns every bucket with its range, last change and size; choosing which are due is left to the
// caller.
std::vector<KadBucketInfo> KadRoutingTable::BucketsToRefresh() {
  base::QAutoLock hold(&lock_);
  std::vector<KadBucketInfo> out;
  out.reserve(buckets_.size());
  for (const auto& bucket : buckets_) {
    out.push_back({bucket->lower, bucket->upper, bucket->last_changed, bucket->contacts.size()});
  }
  return out;
}

std::vector<KadContact> KadRoutingTable::AllContacts() {
  base::QAutoLock hold(&lock_);
  std::vector<KadContact> out;
  for (const auto& bucket : buckets_) out.insert(out.end(), bucket->contacts.begin(), bucket->contacts.end());
  return out;
}

std::string KadRoutingTable::TokenFrom(const base::SHA1Context& primed, std::uint32_t ip, std::uint16_t port) const {
  // The primed context has already absorbed the secret. Finishing a copy leaves the original
  // usable for the next token.
  base::SHA1Context context = primed;
  std::uint8_t tail[8];
  std::memcpy(tail, &ip, 4);
  // The port goes in low byte first: 6881 is 0x1AE1 and is hashed as E1, 1A. Changing this layout
  // would invalidate tokens already handed out.
  tail[4] = static_cast<std::uint8_t>(port);
  tail[5] = static_cast<std::uint8_t>(port >> 8);
  tail[6] = kTokenConstant[0];
  tail[7] = kTokenConstant[1];
  std::uint8_t digest[base::kSha1HashSize];
  if (base::SHA1Input(&context, tail, sizeof tail) != base::shaSuccess ||
      base::SHA1Result(&context, digest) != base::shaSuccess) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string KadRoutingTable::MakeToken(std::uint32_t ip, std::uint16_t port) {
  base::QAutoLock hold(&lock_);
  if (!have_current_) return {};
  return TokenFrom(current_, ip, port);
}

bool KadRoutingTable::CheckToken(const void* token, std::size_t length, std::uint32_t ip, std::uint16_t port) {
  if (token == nullptr || length != base::kSha1HashSize) return false;
  base::QAutoLock hold(&lock_);
  const auto matches = [&](const base::SHA1Context& primed) {
    const std::string expected = TokenFrom(primed, ip, port);
    // TokenFrom returns an empty string when hashing fails; the size test makes that a mismatch
    // and keeps memcmp within bounds.
    return expected.size() == length && std::memcmp(expected.data(), token, length) == 0;
  };
  // Accepting the previous secret too keeps a token valid across one rotation; after the second it
  // is refused.
  return (have_current_ && matches(current_)) || (have_previous_ && matches(previous_));
}

bool KadRoutingTable::DrawSecret() {
  KadId fresh;
  if (!fresh.Random(random_) || fresh.IsZero()) return false;
  base::SHA1Context context{};
  std::uint8_t bytes[kKadIdBytes];
  fresh.ToBytes(bytes);
  if (base::SHA1Reset(&context) != base::shaSuccess ||
      base::SHA1Input(&context, bytes, sizeof bytes) != base::shaSuccess) {
    return false;
  }
  // Runs only after the new context is ready, so a failure above changes nothing. The current
  // secret must move to previous before it is overwritten, or tokens just issued would stop
  // matching.
  if (have_current_) {
    previous_ = current_;
    have_previous_ = true;
  }
  current_ = context;
  have_current_ = true;
  secret_ = fresh;
  secret_created_ = clock_.UptimeSeconds();
  return true;
}

void KadRoutingTable::RotateSecrets(bool force) {
  base::QAutoLock hold(&lock_);
  const std::uint32_t now = clock_.UptimeSeconds();
  if (!force && now - last_rotation_check_ < kRotationCheckSeconds) return;
  // A failed draw keeps the secrets as they are (never a zero or guessable one) and is retried at
  // the next check.
  if (force || !have_current_ || now - secret_created_ > kSecretLifetimeSeconds) (void)DrawSecret();
  for (auto it = contact_tokens_.begin(); it != contact_tokens_.end();) {
    if (now - it->second.stored > kContactTokenSeconds) {
      it = contact_tokens_.erase(it);
    } else {
      ++it;
    }
  }
  // Set even when the draw failed, so the retry waits for the next interval and does not happen on
  // every call.
  last_rotation_check_ = now;
}

void KadRoutingTable::SetContactToken(const KadContact& contact, const void* token, std::size_t length) {
  base::QAutoLock hold(&lock_);
  // An unusable token also removes the one stored before, so a later lookup finds nothing instead
  // of an outdated value.
  if (token == nullptr || length == 0 || length > kMaxTokenBytes) {
    contact_tokens_.erase(contact);
    return;
  }
  auto it = contact_tokens_.find(contact);
  if (it == contact_tokens_.end()) {
    // A full map turns away new contacts but still refreshes tokens of known ones; space returns
    // when RotateSecrets sweeps.
    if (contact_tokens_.size() >= kMaxContactTokens) return;
    it = contact_tokens_.emplace(contact, StoredToken{}).first;
  }
  it->second.token.assign(static_cast<const char*>(token), length);
  it->second.stored = clock_.UptimeSeconds();
}

std::string KadRoutingTable::GetContactToken(const KadContact& contact) {
  base::QAutoLock hold(&lock_);
  const auto it = contact_tokens_.find(contact);
  if (it == contact_tokens_.end()) return {};
  // Checked here as well, because an expired entry stays in the map until the next sweep.
  if (clock_.UptimeSeconds() - it->second.stored > kContactTokenSeconds) return {};
  return it->second.token;
}

// The own id and the write-token secrets survive, so tokens already issued can still be checked.
void KadRoutingTable::Reset() {
  base::QAutoLock hold(&lock_);
  buckets_.clear();
  contact_tokens_.clear();
}

}  // namespace engine::dht
