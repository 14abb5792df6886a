#include "hash_list.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace {

// Value of a lowercase hex digit, or 0xff for any other byte.
struct HexTable {
  uint8_t value[256];
  constexpr HexTable() : value() {
    for (int i = 0; i < 256; ++i) value[i] = 0xff;
    for (int i = 0; i < 10; ++i) value['0' + i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 6; ++i) value['a' + i] = static_cast<uint8_t>(10 + i);
  }
};
constexpr HexTable kHex;

// Below this many keys a binary search over the whole array is as quick as the index.
constexpr size_t kIndexThreshold = 64;
constexpr int kMaxIndexBits = 26;

}  // namespace

HashSet::HashSet(const HashSet& other) {
  other.Settle();
  keys_ = other.keys_;
  index_ = other.index_;
  index_bits_ = other.index_bits_;
  others_ = other.others_;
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
      index_(std::move(other.index_)),
      index_bits_(other.index_bits_),
      index_stale_(other.index_stale_),
      others_(std::move(other.others_)) {
  other.clear();
}

HashSet& HashSet::operator=(HashSet&& other) noexcept {
  if (this != &other) {
    keys_ = std::move(other.keys_);
    changes_ = std::move(other.changes_);
    index_ = std::move(other.index_);
    index_bits_ = other.index_bits_;
    index_stale_ = other.index_stale_;
    others_ = std::move(other.others_);
    other.clear();
  }
  return *this;
}

bool HashSet::ParseKey(std::string_view text, Key* key) {
  if (text.size() != 32) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  uint64_t halves[2];
  for (int half = 0; half < 2; ++half) {
    uint64_t value = 0;
    uint8_t bad = 0;
    for (int i = 0; i < 16; ++i) {
      uint8_t digit = kHex.value[bytes[half * 16 + i]];
      bad |= digit;
      value = (value << 4) | (digit & 0x0f);
    }
    if (bad & 0xf0) return false;
    halves[half] = value;
  }
  key->high = halves[0];
  key->low = halves[1];
  return true;
}

void HashSet::FormatKey(const Key& key, char out[32]) {
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    out[i] = kDigits[(key.high >> (60 - 4 * i)) & 0xf];
    out[16 + i] = kDigits[(key.low >> (60 - 4 * i)) & 0xf];
  }
}

void HashSet::insert(std::string_view text) {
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
  if (changes_.size() == std::numeric_limits<uint32_t>::max()) MergeChanges();
  changes_.push_back(Change{key, static_cast<uint32_t>(changes_.size()), false});
}

void HashSet::erase(std::string_view text) {
  Key key;
  if (!ParseKey(text, &key)) {
    auto found = others_.find(text);
    if (found != others_.end()) others_.erase(found);
    return;
  }
  if (keys_.empty() && changes_.empty()) return;
  if (changes_.size() == std::numeric_limits<uint32_t>::max()) MergeChanges();
  changes_.push_back(Change{key, static_cast<uint32_t>(changes_.size()), true});
}

void HashSet::clear() {
  std::vector<Key>().swap(keys_);
  std::vector<Change>().swap(changes_);
  std::vector<uint32_t>().swap(index_);
  index_bits_ = 0;
  index_stale_ = false;
  others_.clear();
}

void HashSet::reserve(size_t count) {
  keys_.reserve(count);
}

void HashSet::Settle() const {
  if (!changes_.empty()) MergeChanges();
  if (index_stale_) BuildIndex();
}

void HashSet::MergeChanges() const {
  // The last change of each key decides whether it is in the set afterwards.
  std::sort(changes_.begin(), changes_.end(), [](const Change& a, const Change& b) {
    return a.key < b.key || (a.key == b.key && a.order < b.order);
  });
  size_t last = 0;
  for (size_t i = 0; i < changes_.size(); ++i) {
    if (i + 1 < changes_.size() && changes_[i + 1].key == changes_[i].key) continue;
    changes_[last++] = changes_[i];
  }
  changes_.resize(last);

  // Two passes over the merge: count, then fill an array of exactly the right size.
  auto merge = [this](auto emit) {
    size_t k = 0;
    for (const Change& change : changes_) {
      for (; k < keys_.size() && keys_[k] < change.key; ++k) emit(keys_[k]);
      bool present = k < keys_.size() && keys_[k] == change.key;
      if (present) ++k;
      if (!change.erase) emit(change.key);
    }
    for (; k < keys_.size(); ++k) emit(keys_[k]);
  };
  size_t count = 0;
  merge([&count](const Key&) { ++count; });
  std::vector<Key> merged;
  merged.reserve(count);
  merge([&merged](const Key& key) { merged.push_back(key); });
  keys_.swap(merged);
  std::vector<Change>().swap(changes_);
  index_stale_ = true;
}

void HashSet::BuildIndex() const {
  index_stale_ = false;
  std::vector<uint32_t>().swap(index_);
  index_bits_ = 0;
  if (keys_.size() < kIndexThreshold) return;
  // About two to four keys per bucket: one or two bytes of index per key.
  int bits = 0;
  while (bits < kMaxIndexBits && (size_t{2} << bits) <= keys_.size()) ++bits;
  index_bits_ = bits;
  const size_t buckets = size_t{1} << bits;
  index_.resize(buckets + 1);
  size_t k = 0;
  for (size_t b = 0; b < buckets; ++b) {
    index_[b] = static_cast<uint32_t>(k);
    while (k < keys_.size() && (keys_[k].high >> (64 - bits)) == b) ++k;
  }
  index_[buckets] = static_cast<uint32_t>(k);
}

bool HashSet::ContainsKey(const Key& key) const {
  auto first = keys_.begin();
  auto last = keys_.end();
  if (!index_.empty()) {
    size_t bucket = key.high >> (64 - index_bits_);
    last = keys_.begin() + index_[bucket + 1];
    first = keys_.begin() + index_[bucket];
  }
  auto found = std::lower_bound(first, last, key);
  return found != last && *found == key;
}

bool HashSet::contains(std::string_view text) const {
  Settle();
  Key key;
  if (ParseKey(text, &key)) return ContainsKey(key);
  return others_.find(text) != others_.end();
}

size_t HashSet::size() const {
  Settle();
  return keys_.size() + others_.size();
}

bool HashSet::operator==(const HashSet& other) const {
  Settle();
  other.Settle();
  return keys_ == other.keys_ && others_ == other.others_;
}

size_t HashSet::MemoryBytes() const {
  size_t bytes = keys_.capacity() * sizeof(Key) + changes_.capacity() * sizeof(Change) +
                 index_.capacity() * sizeof(uint32_t);
  // A red-black tree node holds three pointers and a colour besides the string.
  for (const std::string& text : others_)
    bytes +=
        4 * sizeof(void*) + sizeof(std::string) + (text.capacity() > 15 ? text.capacity() + 1 : 0);
  return bytes;
}
