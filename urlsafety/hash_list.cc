// SPDX-License-Identifier: Apache-2.0
#include "hash_list.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

/// Decodes 8 lowercase hex digits, the first the most significant, into *value; false when any
/// byte is not one of 0-9 and a-f. Works on all 8 bytes at once.
inline bool DecodeHex8(const char* text, uint32_t* value) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  uint64_t w;
  std::memcpy(&w, text, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  w = __builtin_bswap64(w);
#endif
  if (w & kHigh) return false;
  // Bytes are below 0x80, so these sums never carry into the next byte; bit 7 of each byte
  // then tells whether the byte reached the bound.
  const uint64_t digit = (w + kOnes * (0x80 - '0')) & ~(w + kOnes * (0x7f - '9')) & kHigh;
  const uint64_t letter = (w + kOnes * (0x80 - 'a')) & ~(w + kOnes * (0x7f - 'f')) & kHigh;
  if ((digit | letter) != kHigh) return false;
  uint64_t x = (w & (kOnes * 0x0f)) + (letter >> 7) * 9;
  x = ((x & 0x000f000f000f000fULL) << 4) | ((x >> 8) & 0x000f000f000f000fULL);
  x = ((x & 0x000000ff000000ffULL) << 8) | ((x >> 16) & 0x000000ff000000ffULL);
  x = ((x & 0xffffULL) << 16) | ((x >> 32) & 0xffffULL);
  *value = static_cast<uint32_t>(x);
  return true;
}

// Below this many keys a binary search over the whole array is as quick as the index.
constexpr size_t kIndexThreshold = 64;
constexpr int kMaxIndexBits = 26;
// The index gets one bucket per 12 to 24 keys: about 16 keys (256 bytes) per bucket, and 2.7 to
// 5.3 filter bits per key, for under one byte per key.
constexpr size_t kKeysPerEntry = 24;
// Bits a key sets in its bucket's filter word; with about 4 bits per key, about one miss in
// seven passes.
constexpr int kFilterBits = 3;
// Lookups started together, so that their memory reads overlap.
constexpr size_t kBatch = 64;
// The change log is merged once it holds more changes than the set holds keys, or than this
// many (1.5 MiB) while the set is smaller: memory stays bounded by the list, whatever number of
// changes an update brings, and each merge's cost is shared by at least as many changes.
constexpr size_t kSmallestChangeLogBound = size_t{1} << 16;
// Bits of the filter of the keys that the change log may insert (8 KiB).
constexpr int kPendingFilterBits = 16;

/// The smallest b with 2^b * kKeysPerEntry >= count, at most kMaxIndexBits.
int EntryBits(size_t count) {
  int bits = 0;
  while (bits < kMaxIndexBits && (size_t{kKeysPerEntry} << bits) < count) ++bits;
  return bits;
}

}  // namespace

namespace {

// Arrays from this size on get a mapping of their own.
constexpr size_t kLargeArray = size_t{4} << 20;
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kPage = 4096;

size_t MappedBytes(size_t bytes) {
  return (bytes + kPage - 1) & ~(kPage - 1);
}

}  // namespace

void* AllocateLargeArray(size_t bytes) {
  if (bytes < kLargeArray) return ::operator new(bytes);
  // Map more than needed, then unmap the ends, so that the array starts on a 2 MiB boundary
  // and the mapping ends at its last 4 KiB page (no memory beyond the array is resident).
  const size_t length = MappedBytes(bytes);
  void* mapped =
      mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t aligned = (start + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
  if (aligned > start) munmap(mapped, aligned - start);
  const size_t after = start + length + kHugePage - (aligned + length);
  if (after > 0) munmap(reinterpret_cast<void*>(aligned + length), after);
  void* memory = reinterpret_cast<void*>(aligned);
  // Both are hints: without them the pages still come, one fault at a time.
  madvise(memory, length, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
  madvise(memory, length, MADV_POPULATE_WRITE);
#endif
  return memory;
}

void FreeLargeArray(void* memory, size_t bytes) {
  if (bytes < kLargeArray) {
    ::operator delete(memory);
    return;
  }
  munmap(memory, MappedBytes(bytes));
}

HashSet::HashSet(const HashSet& other) {
  other.Settle();
  keys_ = other.keys_;
  index_ = other.index_;
  index_bits_ = other.index_bits_;
  others_ = other.others_;
  // A mapped set's copy shares the mapping, which nobody writes.
  holder_ = other.holder_;
  mapped_keys_ = other.mapped_keys_;
  mapped_key_count_ = other.mapped_key_count_;
  mapped_buckets_ = other.mapped_buckets_;
  mapped_bucket_count_ = other.mapped_bucket_count_;
}

HashSet& HashSet::operator=(const HashSet& other) {
  if (this != &other) {
    HashSet copy(other);
    *this = std::move(copy);
  }
  return *this;
}

HashSet::HashSet(HashSet&& other) noexcept
    : keys_(std::move(other.keys_)),
      changes_(std::move(other.changes_)),
      pending_inserts_(std::move(other.pending_inserts_)),
      index_(std::move(other.index_)),
      index_bits_(other.index_bits_),
      index_stale_(other.index_stale_),
      others_(std::move(other.others_)),
      holder_(std::move(other.holder_)),
      mapped_keys_(other.mapped_keys_),
      mapped_key_count_(other.mapped_key_count_),
      mapped_buckets_(other.mapped_buckets_),
      mapped_bucket_count_(other.mapped_bucket_count_) {
  other.clear();
}

HashSet& HashSet::operator=(HashSet&& other) noexcept {
  if (this != &other) {
    keys_ = std::move(other.keys_);
    changes_ = std::move(other.changes_);
    pending_inserts_ = std::move(other.pending_inserts_);
    index_ = std::move(other.index_);
    index_bits_ = other.index_bits_;
    index_stale_ = other.index_stale_;
    others_ = std::move(other.others_);
    holder_ = std::move(other.holder_);
    mapped_keys_ = other.mapped_keys_;
    mapped_key_count_ = other.mapped_key_count_;
    mapped_buckets_ = other.mapped_buckets_;
    mapped_bucket_count_ = other.mapped_bucket_count_;
    other.clear();
  }
  return *this;
}

bool HashSet::ParseKey(std::string_view text, Key* key) {
  uint32_t words[4];
  if (text.size() != 32 || !DecodeHex8(text.data(), &words[0]) ||
      !DecodeHex8(text.data() + 8, &words[1]) || !DecodeHex8(text.data() + 16, &words[2]) ||
      !DecodeHex8(text.data() + 24, &words[3]))
    return false;
  key->high = uint64_t{words[0]} << 32 | words[1];
  key->low = uint64_t{words[2]} << 32 | words[3];
  return true;
}

HashSet::Key HashSet::DigestKey(const uint8_t digest[16]) {
  uint64_t high, low;
  std::memcpy(&high, digest, 8);
  std::memcpy(&low, digest + 8, 8);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  high = __builtin_bswap64(high);
  low = __builtin_bswap64(low);
#endif
  return Key{high, low};
}

uint64_t HashSet::FilterMask(const Key& key) {
  // Both halves mixed, so that keys of one bucket that are not random still spread over the
  // word; the top bits, which choose the bucket, are left out.
  const uint64_t mixed = (key.high ^ (key.low >> 32 | key.low << 32)) * 0x9e3779b97f4a7c15ULL;
  uint64_t mask = 0;
  for (int i = 0; i < kFilterBits; ++i) mask |= uint64_t{1} << ((mixed >> (6 * i + 32)) & 63);
  return mask;
}

void HashSet::FormatKey(const Key& key, char out[32]) {
#ifdef __SSE2__
  // All 32 digits at once, stored in two 16-byte pieces: a caller that copies the text on
  // reads it back in the same pieces (32 single-byte stores read back 16 bytes at a time
  // stall each read until the stores have left).
  const __m128i bytes = _mm_set_epi64x(static_cast<long long>(__builtin_bswap64(key.low)),
                                       static_cast<long long>(__builtin_bswap64(key.high)));
  const __m128i nibble = _mm_set1_epi8(0x0f);
  const __m128i high_digits = _mm_and_si128(_mm_srli_epi16(bytes, 4), nibble);
  const __m128i low_digits = _mm_and_si128(bytes, nibble);
  auto text = [](__m128i digits) {  // '0' + d, or 'a' + d - 10 above 9
    const __m128i letters = _mm_cmpgt_epi8(digits, _mm_set1_epi8(9));
    return _mm_add_epi8(_mm_add_epi8(digits, _mm_set1_epi8('0')),
                        _mm_and_si128(letters, _mm_set1_epi8('a' - '0' - 10)));
  };
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   text(_mm_unpacklo_epi8(high_digits, low_digits)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16),
                   text(_mm_unpackhi_epi8(high_digits, low_digits)));
#else
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    out[i] = kDigits[(key.high >> (60 - 4 * i)) & 0xf];
    out[16 + i] = kDigits[(key.low >> (60 - 4 * i)) & 0xf];
  }
#endif
}

void HashSet::insert(std::string_view text) {
  TakeOwnership();
  Key key;
  if (!ParseKey(text, &key)) {
    others_.emplace(text);
    return;
  }
  // Texts that arrive in ascending order (a data file, a sorted whole list) go straight to the
  // array; anything else is logged and merged later.
  if (changes_.empty() && (keys_.empty() || keys_.back() < key)) {
    keys_.push_back(key);
    index_stale_ = true;
    return;
  }
  LogChange(key, false);
}

void HashSet::erase(std::string_view text) {
  TakeOwnership();
  Key key;
  if (!ParseKey(text, &key)) {
    auto found = others_.find(text);
    if (found != others_.end()) others_.erase(found);
    return;
  }
  // A key that is neither stored nor perhaps inserted by the log is absent: nothing to log.
  if (!MayBePending(key) && !std::binary_search(keys_.begin(), keys_.end(), key)) return;
  LogChange(key, true);
}

size_t HashSet::PendingSlot(const Key& key) {
  return static_cast<size_t>(((key.high ^ key.low) * 0x9e3779b97f4a7c15ULL) >>
                             (64 - kPendingFilterBits));
}

bool HashSet::MayBePending(const Key& key) const {
  if (pending_inserts_.empty()) return false;
  const size_t slot = PendingSlot(key);
  return (pending_inserts_[slot / 64] >> (slot % 64) & 1) != 0;
}

void HashSet::LogChange(const Key& key, bool erase) {
  // Merged before it would outgrow its bound, so its capacity never doubles past it; more
  // changes are on their way, so it keeps its pages for them.
  if (changes_.size() >= std::max(keys_.size(), kSmallestChangeLogBound) ||
      changes_.size() == std::numeric_limits<uint32_t>::max())
    MergeChanges(/*keep_log=*/true);
  if (!erase) {
    if (pending_inserts_.empty()) pending_inserts_.assign((size_t{1} << kPendingFilterBits) / 64, 0);
    const size_t slot = PendingSlot(key);
    pending_inserts_[slot / 64] |= uint64_t{1} << (slot % 64);
  }
  changes_.push_back(Change{key, static_cast<uint32_t>(changes_.size()), erase});
}

void HashSet::clear() {
  decltype(keys_)().swap(keys_);
  ChangeLog().swap(changes_);
  std::vector<uint64_t>().swap(pending_inserts_);
  std::vector<Bucket>().swap(index_);
  index_bits_ = 0;
  index_stale_ = false;
  others_.clear();
  holder_.reset();
  mapped_keys_ = nullptr;
  mapped_key_count_ = 0;
  mapped_buckets_ = nullptr;
  mapped_bucket_count_ = 0;
}

void HashSet::reserve(size_t count) {
  TakeOwnership();
  keys_.reserve(count);
}

void HashSet::TakeOwnership() {
  if (!holder_) return;
  keys_.assign(mapped_keys_, mapped_keys_ + mapped_key_count_);
  holder_.reset();
  mapped_keys_ = nullptr;
  mapped_key_count_ = 0;
  mapped_buckets_ = nullptr;
  mapped_bucket_count_ = 0;
  index_stale_ = true;
}

HashSet::StoredParts HashSet::Parts() const {
  Settle();
  return StoredParts{KeyData(), KeyCount(), BucketData(),
                     HasIndex() ? (holder_ ? mapped_bucket_count_ : index_.size()) : 0, &others_};
}

bool HashSet::FromStoredParts(std::shared_ptr<const void> holder, const void* keys,
                              size_t key_count, const void* buckets, size_t bucket_count,
                              std::set<std::string, std::less<>> other_texts, HashSet* set,
                              const char** problem) {
  // The same index BuildIndex makes for this many keys, or none below the threshold.
  const int bits = key_count < kIndexThreshold ? 0 : EntryBits(key_count);
  const size_t expected = key_count < kIndexThreshold ? 0 : (size_t{1} << bits) + 1;
  if (bucket_count != expected || key_count > UINT32_MAX) {
    *problem = "its index does not fit its key count";
    return false;
  }
  const Bucket* index = static_cast<const Bucket*>(buckets);
  if (bucket_count > 0) {
    // Every bucket's keys must lie within the array: lookups search between two starts.
    uint32_t previous = 0;
    bool ordered = index[0].start == 0 && index[bucket_count - 1].start == key_count;
    for (size_t b = 1; b < bucket_count; ++b) {
      ordered &= index[b].start >= previous;
      previous = index[b].start;
    }
    if (!ordered) {
      *problem = "its index does not fit its keys";
      return false;
    }
  }
  HashSet made;
  made.holder_ = std::move(holder);
  made.mapped_keys_ = static_cast<const Key*>(keys);
  made.mapped_key_count_ = key_count;
  made.mapped_buckets_ = index;
  made.mapped_bucket_count_ = bucket_count;
  made.index_bits_ = bits;
  made.others_ = std::move(other_texts);
  *set = std::move(made);
  return true;
}

void HashSet::Settle() const {
  if (!changes_.empty()) MergeChanges();
  if (index_stale_) BuildIndex();
}

// Sorts changes by key and, for one key, by order of arrival. A whole-list update logs up to
// a million changes in random order between merges; one stable distribution on the key's top
// bits (up to 16, about four changes a bucket) leaves buckets of a few changes each, which is
// several times faster than one comparison sort.
void HashSet::SortChanges(ChangeLog& changes) {
  auto by_key_then_order = [](const Change& a, const Change& b) {
    return a.key < b.key || (a.key == b.key && a.order < b.order);
  };
  int bucket_bits = 0;
  while (bucket_bits < 16 && (size_t{4} << (bucket_bits + 1)) <= changes.size()) ++bucket_bits;
  const size_t buckets = size_t{1} << bucket_bits;
  if (changes.size() < 1024) {
    std::sort(changes.begin(), changes.end(), by_key_then_order);
    return;
  }
  std::vector<uint32_t> starts(buckets + 1, 0);
  for (const Change& change : changes) ++starts[(change.key.high >> (64 - bucket_bits)) + 1];
  for (size_t b = 1; b <= buckets; ++b) starts[b] += starts[b - 1];
  std::vector<uint32_t> next(starts.begin(), starts.end() - 1);
  ChangeLog sorted(changes.size());
  for (const Change& change : changes)
    sorted[next[change.key.high >> (64 - bucket_bits)]++] = change;
  for (size_t b = 0; b < buckets; ++b) {
    std::sort(sorted.begin() + starts[b], sorted.begin() + starts[b + 1], by_key_then_order);
  }
  changes.swap(sorted);
}

void HashSet::MergeChanges(bool keep_log) const {
  // The last change of each key decides whether it is in the set afterwards.
  SortChanges(changes_);
  size_t last = 0;
  for (size_t i = 0; i < changes_.size(); ++i) {
    if (i + 1 < changes_.size() && changes_[i + 1].key == changes_[i].key) continue;
    changes_[last++] = changes_[i];
  }
  changes_.resize(last);

  // One pass into an array sized for every insert being new; what erases and repeated inserts
  // leave over stays as spare capacity, at most the log's size. Each step moves on without a
  // branch on the keys: merging two runs of random keys, a branch would be mispredicted at
  // about every other key.
  size_t inserts = 0;
  for (const Change& change : changes_) inserts += !change.erase;
  decltype(keys_) merged;
  merged.resize(keys_.size() + inserts);
  Key* out = merged.data();
  const Key* key = keys_.data();
  const Key* const keys_end = key + keys_.size();
  const Change* change = changes_.data();
  const Change* const changes_end = change + changes_.size();
  while (key != keys_end && change != changes_end) {
    // The stored key goes first when smaller; else the change does, and replaces an equal key.
    const bool stored_first = key->Before(change->key);
    const bool equal = (key->high == change->key.high) & (key->low == change->key.low);
    *out = *(stored_first ? key : &change->key);
    out += stored_first || !change->erase;
    key += stored_first || equal;
    change += !stored_first;
  }
  for (; change != changes_end; ++change) {
    if (!change->erase) *out++ = change->key;
  }
  out = std::copy(key, keys_end, out);
  merged.resize(static_cast<size_t>(out - merged.data()));
  keys_.swap(merged);
  if (keep_log) {
    changes_.clear();
  } else {
    ChangeLog().swap(changes_);
  }
  std::vector<uint64_t>().swap(pending_inserts_);
  index_stale_ = true;
}

void HashSet::BuildIndex() const {
  index_stale_ = false;
  std::vector<Bucket>().swap(index_);
  index_bits_ = 0;
  if (keys_.size() < kIndexThreshold) return;
  const int bits = EntryBits(keys_.size());
  const size_t buckets = size_t{1} << bits;
  const int shift = 64 - bits;
  // Count the keys of each bucket, then turn the counts into start positions.
  index_.assign(buckets + 1, Bucket{0, {0, 0}});
  std::vector<uint64_t> filters(buckets, 0);
  for (const Key& key : keys_) {
    const size_t bucket = key.high >> shift;
    ++index_[bucket + 1].start;
    filters[bucket] |= FilterMask(key);
  }
  for (size_t b = 0; b < buckets; ++b) {
    index_[b + 1].start += index_[b].start;
    index_[b].filter[0] = static_cast<uint32_t>(filters[b]);
    index_[b].filter[1] = static_cast<uint32_t>(filters[b] >> 32);
  }
  index_bits_ = bits;
}

bool HashSet::ContainsKey(const Key& key) const {
  const Key* const keys = KeyData();
  const Key* first = keys;
  const Key* last = keys + KeyCount();
  if (HasIndex()) {
    const Bucket* index = BucketData();
    size_t bucket = key.high >> (64 - index_bits_);
    last = keys + index[bucket + 1].start;
    first = keys + index[bucket].start;
  }
  auto found = std::lower_bound(first, last, key);
  return found != last && *found == key;
}

bool HashSet::contains(std::string_view text) const {
  Settle();
  Key key;
  const HashSet* self = this;
  if (ParseKey(text, &key)) return ContainsAnyKey(&self, 1, &key, 1);
  return others_.find(text) != others_.end();
}

bool HashSet::ContainsAnyKey(const HashSet* const* sets, size_t set_count, const Key* keys,
                             size_t count) {
  // Rounds that each start all their memory reads, for every set, before waiting on any of
  // them: the buckets of the indexes; then, for the keys that pass their bucket's filter, the
  // bucket's keys. A set too small for an index is searched whole.
  const Bucket* buckets[kMaxSetsPerLookup][kBatch];
  for (size_t s = 0; s < set_count; ++s) {
    const HashSet& set = *sets[s];
    if (!set.HasIndex()) {
      for (size_t i = 0; i < count; ++i) {
        if (set.ContainsKey(keys[i])) return true;
      }
      continue;
    }
    const int shift = 64 - set.index_bits_;
    const Bucket* const index = set.BucketData();
    for (size_t i = 0; i < count; ++i) {
      const Bucket* bucket = &index[keys[i].high >> shift];
      __builtin_prefetch(bucket);
      __builtin_prefetch(&bucket[1].start);
      buckets[s][i] = bucket;
    }
  }
  // A key's filter bits do not depend on the set.
  uint64_t masks[kBatch];
  for (size_t i = 0; i < count; ++i) masks[i] = FilterMask(keys[i]);
  struct Passed {
    const Key* set_keys;
    const Key* key;
    uint32_t begin, end;
  };
  Passed passed[kMaxSetsPerLookup * kBatch];
  size_t passing = 0;
  for (size_t s = 0; s < set_count; ++s) {
    const HashSet& set = *sets[s];
    if (!set.HasIndex()) continue;
    const Key* const set_keys = set.KeyData();
    for (size_t i = 0; i < count; ++i) {
      const Bucket* bucket = buckets[s][i];
      if ((bucket->Filter() & masks[i]) != masks[i]) continue;
      const uint32_t begin = bucket[0].start, end = bucket[1].start;
      passed[passing++] = Passed{set_keys, &keys[i], begin, end};
      // A bucket of about 16 keys spans four or five cache lines.
      for (uint32_t k = begin; k < end; k += 4) __builtin_prefetch(&set_keys[k]);
    }
  }
  for (size_t p = 0; p < passing; ++p) {
    const Passed& probe = passed[p];
    const Key* end = probe.set_keys + probe.end;
    const Key* found = std::lower_bound(probe.set_keys + probe.begin, end, *probe.key);
    if (found != end && *found == *probe.key) return true;
  }
  return false;
}

bool HashSet::ContainsAny(const std::deque<std::string>& texts) const {
  Settle();
  const HashSet* self = this;
  Key keys[kBatch];
  auto text = texts.begin();
  while (text != texts.end()) {
    size_t count = 0;
    for (; text != texts.end() && count < kBatch; ++text) {
      if (ParseKey(*text, &keys[count])) {
        ++count;
      } else if (others_.find(*text) != others_.end()) {
        return true;
      }
    }
    if (ContainsAnyKey(&self, 1, keys, count)) return true;
  }
  return false;
}

bool HashSet::ContainsAnyDigest(const uint8_t (*digests)[16], size_t count) const {
  return ContainsAnyDigestInEither(*this, nullptr, digests, count);
}

bool HashSet::ContainsAnyDigestInEither(const HashSet& first, const HashSet* second,
                                        const uint8_t (*digests)[16], size_t count) {
  const HashSet* sets[2] = {&first, second};
  return ContainsAnyDigestInAny(sets, second != nullptr ? 2 : 1, digests, count);
}

bool HashSet::ContainsAnyDigestInAny(const HashSet* const* sets, size_t set_count,
                                     const uint8_t (*digests)[16], size_t count) {
  for (size_t s = 0; s < set_count; ++s) sets[s]->Settle();
  // A digest's text is always 32 lowercase hex digits, so only keys_ can hold it.
  Key keys[kBatch];
  for (size_t start = 0; start < count; start += kBatch) {
    const size_t n = std::min(kBatch, count - start);
    for (size_t i = 0; i < n; ++i) keys[i] = DigestKey(digests[start + i]);
    for (size_t first = 0; first < set_count; first += kMaxSetsPerLookup) {
      const size_t group = std::min(kMaxSetsPerLookup, set_count - first);
      if (ContainsAnyKey(sets + first, group, keys, n)) return true;
    }
  }
  return false;
}

size_t HashSet::size() const {
  Settle();
  return KeyCount() + others_.size();
}

bool HashSet::operator==(const HashSet& other) const {
  Settle();
  other.Settle();
  return KeyCount() == other.KeyCount() &&
         std::equal(KeyData(), KeyData() + KeyCount(), other.KeyData()) && others_ == other.others_;
}

size_t HashSet::MemoryBytes() const {
  size_t bytes = keys_.capacity() * sizeof(Key) + changes_.capacity() * sizeof(Change) +
                 pending_inserts_.capacity() * sizeof(uint64_t) +
                 index_.capacity() * sizeof(Bucket);
  // A red-black tree node holds three pointers and a colour besides the string.
  for (const std::string& text : others_)
    bytes +=
        4 * sizeof(void*) + sizeof(std::string) + (text.capacity() > 15 ? text.capacity() + 1 : 0);
  return bytes;
}
