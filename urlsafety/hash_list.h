// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/// Memory for arrays of several MiB, such as a list's keys: mapped on its own and backed by
/// 2 MiB pages where the system allows, with all pages made at once, so that filling the array
/// takes a few page faults instead of one per 4 KiB. Smaller arrays come from the heap.
void* AllocateLargeArray(size_t bytes);
void FreeLargeArray(void* memory, size_t bytes);

template <class T>
struct LargeArrayAllocator {
  using value_type = T;
  LargeArrayAllocator() = default;
  template <class U>
  LargeArrayAllocator(const LargeArrayAllocator<U>&) {}
  T* allocate(size_t count) { return static_cast<T*>(AllocateLargeArray(count * sizeof(T))); }
  void deallocate(T* memory, size_t count) { FreeLargeArray(memory, count * sizeof(T)); }
  /// Elements made without a value are left as they come (resize() writes nothing): the
  /// arrays are filled right after they are sized, and the pages are new, zero pages anyway.
  template <class U>
  void construct(U* element) {
    ::new (static_cast<void*>(element)) U;
  }
  template <class U, class... Args>
  void construct(U* element, Args&&... args) {
    ::new (static_cast<void*>(element)) U(std::forward<Args>(args)...);
  }
  bool operator==(const LargeArrayAllocator&) const { return true; }
  bool operator!=(const LargeArrayAllocator&) const { return false; }
};

/// An ordered set of hash texts with the semantics of std::set<std::string> (unique, ascending
/// byte order), built for lists of millions of 32-lowercase-hex texts: those are kept as
/// 16-byte keys in one sorted array with a bucket index; any other text (the service may send
/// anything) is kept as it is in a small std::set.
///
/// insert and erase only log the change; the log is merged before the next lookup, count or
/// iteration, and as soon as it holds more changes than the set holds texts (or than a fixed
/// 65,536 for a smaller set), with the same result as applying each call in order: memory is
/// bounded by the list, not by the number of changes. Erasing a text that is absent logs
/// nothing. Not thread-safe, even for const calls.
class HashSet {
 public:
  HashSet() = default;
  HashSet(const HashSet& other);
  HashSet& operator=(const HashSet& other);
  HashSet(HashSet&& other) noexcept;
  HashSet& operator=(HashSet&& other) noexcept;

  void insert(std::string_view text);
  /// Does nothing when the text is absent.
  void erase(std::string_view text);
  bool contains(std::string_view text) const;
  /// Whether any of the texts is in the set; the same as calling contains() on each, but the
  /// lookups of a batch overlap their memory accesses.
  bool ContainsAny(const std::deque<std::string>& texts) const;
  /// Whether the 32-digit text of any of the count 16-byte digests is in the set, as
  /// ContainsAny; allocates nothing.
  bool ContainsAnyDigest(const uint8_t (*digests)[16], size_t count) const;
  /// Whether the text of any of the digests is in first or (when not null) in second: the
  /// same as first.ContainsAnyDigest(...) || second->ContainsAnyDigest(...), but the memory
  /// reads of both sets' lookups overlap. Allocates nothing.
  static bool ContainsAnyDigestInEither(const HashSet& first, const HashSet* second,
                                        const uint8_t (*digests)[16], size_t count);
  /// Most sets whose lookups one round overlaps; the round's arrays are sized for this many.
  /// Where the lists are counted, a compile-time check keeps them within it.
  static constexpr size_t kMaxSetsPerLookup = 4;
  /// Whether the text of any of the digests is in any of the set_count sets: the same as
  /// ContainsAnyDigest on each in turn, but the memory reads of the lookups in up to
  /// kMaxSetsPerLookup sets overlap (more sets are taken that many at a time). Allocates
  /// nothing.
  static bool ContainsAnyDigestInAny(const HashSet* const* sets, size_t set_count,
                                     const uint8_t (*digests)[16], size_t count);
  size_t size() const;
  bool empty() const { return size() == 0; }
  void clear();
  /// Room for this many 32-hex texts without a further allocation.
  void reserve(size_t count);

  /// Calls f(std::string_view) for every text in ascending byte order. The view is valid only
  /// during the call.
  template <class F>
  void ForEach(F f) const;

  bool operator==(const HashSet& other) const;
  bool operator!=(const HashSet& other) const { return !(*this == other); }

  /// Bytes held on the heap by the set (arrays at capacity; other texts estimated); a mapped
  /// key array and index are not counted.
  size_t MemoryBytes() const;

  /// Size in bytes of one stored key and one bucket of the index, as a list index holds them.
  static constexpr size_t kStoredKeyBytes = 16;
  static constexpr size_t kStoredBucketBytes = 12;
  /// Changes whenever the key form, the bucket form, the number of buckets for a key count or
  /// the filter bits change: list indexes of another layout are not used.
  static constexpr uint32_t kStoredLayout = 1;

  /// The set's parts as a list index stores them (the set is settled first): the sorted keys,
  /// the bucket index (0 buckets for a set too small for one) and the texts that are no keys.
  /// Valid until the set next changes.
  struct StoredParts {
    const void* keys;
    size_t key_count;
    const void* buckets;
    size_t bucket_count;
    const std::set<std::string, std::less<>>* other_texts;
  };
  StoredParts Parts() const;

  /// Makes a set whose keys and index stay in memory that `holder` keeps alive (a read-only
  /// mapping of a list index): nothing is copied. The bucket index is checked (its size for
  /// the key count, every start within the keys and none before the one before it); false,
  /// with *problem set, when it does not hold. Keys out of order only make lookups miss them. A
  /// later change copies the keys into memory of the set's own.
  static bool FromStoredParts(std::shared_ptr<const void> holder, const void* keys,
                              size_t key_count, const void* buckets, size_t bucket_count,
                              std::set<std::string, std::less<>> other_texts, HashSet* set,
                              const char** problem);

 private:
  /// A 32-hex text as two big-endian halves, so that key order equals text order.
  struct Key {
    uint64_t high;
    uint64_t low;
    bool operator<(const Key& o) const { return high != o.high ? high < o.high : low < o.low; }
    bool operator==(const Key& o) const { return high == o.high && low == o.low; }
    /// The same as operator<, worked out without a branch, for merges of random keys.
    bool Before(const Key& o) const { return (high < o.high) | ((high == o.high) & (low < o.low)); }
  };
  struct Change {
    Key key;
    uint32_t order;
    bool erase;
  };

  static bool ParseKey(std::string_view text, Key* key);
  static Key DigestKey(const uint8_t digest[16]);
  /// The kFilterBits bits the key sets in its bucket's filter word.
  static uint64_t FilterMask(const Key& key);
  /// The change log: a whole list logs millions, so it takes its pages at once like keys_.
  using ChangeLog = std::vector<Change, LargeArrayAllocator<Change>>;
  static void SortChanges(ChangeLog& changes);
  /// Logs a change, merging the log once it outgrows its bound.
  void LogChange(const Key& key, bool erase);
  /// The bit of pending_inserts_ that stands for the key.
  static size_t PendingSlot(const Key& key);
  /// False when the change log surely inserts no such key.
  bool MayBePending(const Key& key) const;
  static void FormatKey(const Key& key, char out[32]);
  void Settle() const;
  /// Copies mapped keys into keys_, so that the set can change.
  void TakeOwnership();
  /// Applies the change log to keys_; keep_log keeps the log's memory for further changes.
  void MergeChanges(bool keep_log = false) const;
  void BuildIndex() const;
  bool ContainsKey(const Key& key) const;
  /// Whether any of count keys (at most kBatch) is in the keys_ of one of the set_count (at
  /// most kMaxSetsPerLookup) sets; the sets are settled.
  static bool ContainsAnyKey(const HashSet* const* sets, size_t set_count, const Key* keys,
                             size_t count);

  mutable std::vector<Key, LargeArrayAllocator<Key>> keys_;  // sorted, unique
  mutable ChangeLog changes_;
  /// A filter of the keys the change log inserts (empty while it inserts none), so that an
  /// erase can tell an absent key without searching the log.
  mutable std::vector<uint64_t> pending_inserts_;
  /// One bucket of the index: where its keys start in keys_, and a filter word over them. A
  /// key sets kFilterBits bits of its bucket's word (about four bits per key in all, so the
  /// whole index stays small enough for the cache); a key whose bits are not all set is not in
  /// keys_, which answers most misses with one memory read, which also gives the bucket's keys
  /// for the others. Three 32-bit words, so that the index takes under one byte per key.
  struct Bucket {
    uint32_t start;
    uint32_t filter[2];  // low half first
    uint64_t Filter() const { return uint64_t{filter[1]} << 32 | filter[0]; }
  };
  static_assert(sizeof(Key) == kStoredKeyBytes && sizeof(Bucket) == kStoredBucketBytes,
                "a list index stores keys and buckets as they are in memory");
  const Key* KeyData() const { return holder_ ? mapped_keys_ : keys_.data(); }
  size_t KeyCount() const { return holder_ ? mapped_key_count_ : keys_.size(); }
  const Bucket* BucketData() const { return holder_ ? mapped_buckets_ : index_.data(); }
  bool HasIndex() const { return holder_ ? mapped_bucket_count_ != 0 : !index_.empty(); }

  // Bucket index over keys_: keys whose top index_bits_ bits equal b lie in
  // [index_[b].start, index_[b + 1].start). Empty while keys_ is small or the index is stale.
  mutable std::vector<Bucket> index_;
  mutable int index_bits_ = 0;
  mutable bool index_stale_ = false;
  std::set<std::string, std::less<>> others_;
  /// While set, the keys and the index are those in the memory it keeps alive, and keys_ and
  /// index_ are empty.
  std::shared_ptr<const void> holder_;
  const Key* mapped_keys_ = nullptr;
  size_t mapped_key_count_ = 0;
  const Bucket* mapped_buckets_ = nullptr;
  size_t mapped_bucket_count_ = 0;
};

/// One hashed list: versions as the service last reported them, its name at the service and
/// its hash texts. minorVersion -1 means the record holds no data.
struct HashData2 {
  int32_t majorVersion = 1;
  int32_t minorVersion = -1;
  std::string name;
  HashSet hashes;

  bool HasData() const { return minorVersion != -1; }
};

template <class F>
void HashSet::ForEach(F f) const {
  Settle();
  char hex[32];
  auto other = others_.begin();
  const Key* const keys = KeyData();
  for (size_t k = 0, count = KeyCount(); k < count; ++k) {
    const Key& key = keys[k];
    FormatKey(key, hex);
    std::string_view text(hex, sizeof hex);
    for (; other != others_.end() && std::string_view(*other) < text; ++other)
      f(std::string_view(*other));
    f(text);
  }
  for (; other != others_.end(); ++other) f(std::string_view(*other));
}
