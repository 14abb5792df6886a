// SPDX-License-Identifier: Apache-2.0
#include "hash_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

std::vector<std::string> Contents(const HashSet& set) {
  std::vector<std::string> texts;
  set.ForEach([&texts](std::string_view text) { texts.emplace_back(text); });
  return texts;
}

std::vector<std::string> Contents(const std::set<std::string>& set) {
  return std::vector<std::string>(set.begin(), set.end());
}

/// Inserts or erases the text in both the set and its model.
void ChangeBoth(HashSet& set, std::set<std::string>& model, bool insert, const std::string& text) {
  if (insert) {
    set.insert(text);
    model.insert(text);
  } else {
    set.erase(text);
    model.erase(text);
  }
}

std::string RandomHex(std::mt19937_64& random) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text(32, '0');
  for (char& c : text) c = kDigits[random() % 16];
  return text;
}

// Texts that are not 32 lowercase hex, placed to fall between, before and after hex keys.
const std::vector<std::string> kOddTexts = {
    "",
    " ",
    "0a",
    "0123456789abcdef0123456789abcde",    // 31 digits
    "0123456789abcdef0123456789abcdef0",  // 33 digits
    "0123456789ABCDEF0123456789ABCDEF",
    "ABC",
    "fffffffffffffffffffffffffffffffff",
    "g0000000000000000000000000000000",
    "7 hash with spaces",
    std::string("8\0zero", 6),
    "\xff\xfe",
};

TEST(HashSetTest, OrderMergesHexKeysAndOtherTexts) {
  HashSet set;
  std::set<std::string> model;
  std::vector<std::string> texts = kOddTexts;
  for (const char* hex : {"00000000000000000000000000000000", "0123456789abcdef0123456789abcdef",
                          "0a000000000000000000000000000000", "7fffffffffffffffffffffffffffffff",
                          "ffffffffffffffffffffffffffffffff", "abcdefabcdefabcdefabcdefabcdefab"})
    texts.push_back(hex);
  for (auto it = texts.rbegin(); it != texts.rend(); ++it) {
    set.insert(*it);
    model.insert(*it);
  }
  EXPECT_EQ(Contents(set), Contents(model));
  EXPECT_EQ(set.size(), model.size());
  for (const std::string& text : texts) EXPECT_TRUE(set.contains(text)) << text;
  for (const char* absent : {"0123456789abcdef0123456789abcdee", "0A", "abc", "0b"})
    EXPECT_FALSE(set.contains(absent)) << absent;
}

// A text that is hex but for one byte is stored as it is, never as a neighbouring hex key.
TEST(HashSetTest, OneOddByteKeepsATextOutOfTheHexKeys) {
  const std::string hex = "0123456789abcdef0123456789abcdef";
  for (char odd : {'/', ':', '`', 'g', 'A', 'F', ' ', '\0', '\x80', '\xb0', '\xe1', '\xff'}) {
    for (size_t position : {0u, 7u, 8u, 15u, 16u, 24u, 31u}) {
      std::string text = hex;
      text[position] = odd;
      HashSet set;
      set.insert(text);
      EXPECT_EQ(Contents(set), std::vector<std::string>{text}) << position << " " << int(odd);
      EXPECT_FALSE(set.contains(hex));
      set.insert(hex);
      set.erase(text);
      EXPECT_EQ(Contents(set), std::vector<std::string>{hex});
    }
  }
}

// Random runs of insert, erase, clear and lookups, compared with std::set<std::string> after
// every step that reads. Small pools make repeats, re-inserts and erases of absent texts common;
// large ones push the hex array past the size where the bucket index is used.
TEST(HashSetTest, BehavesLikeStdSetInRandomRuns) {
  std::mt19937_64 random(20261216);
  for (size_t pool_size : {8u, 200u, 5000u}) {
    std::vector<std::string> pool = kOddTexts;
    while (pool.size() < pool_size) pool.push_back(RandomHex(random));
    HashSet set;
    std::set<std::string> model;
    for (int step = 0; step < 20000; ++step) {
      const std::string& text = pool[random() % pool.size()];
      unsigned action = random() % 1000;
      if (action < 900) {
        ChangeBoth(set, model, action < 550, text);
      } else if (action < 990) {
        ASSERT_EQ(set.contains(text), model.count(text) == 1) << step << " " << text;
      } else if (action < 999) {
        ASSERT_EQ(Contents(set), Contents(model)) << step;
      } else {
        set.clear();
        model.clear();
      }
    }
    EXPECT_EQ(Contents(set), Contents(model));
    EXPECT_EQ(set.size(), model.size());
  }
}

TEST(HashSetTest, LargeAscendingAndShuffledLoadsAgree) {
  std::mt19937_64 random(7);
  std::set<std::string> model;
  while (model.size() < 100000) model.insert(RandomHex(random));
  std::vector<std::string> shuffled(model.begin(), model.end());
  std::shuffle(shuffled.begin(), shuffled.end(), random);

  HashSet ascending, mixed;
  for (const std::string& text : model) ascending.insert(text);
  for (const std::string& text : shuffled) mixed.insert(text);
  EXPECT_TRUE(ascending == mixed);
  EXPECT_EQ(Contents(mixed), Contents(model));
  // Every stored text is found and every neighbouring text is not, in each bucket of the index.
  for (size_t i = 0; i < shuffled.size(); i += 97) {
    EXPECT_TRUE(mixed.contains(shuffled[i]));
    std::string near = shuffled[i];
    near[31] = near[31] == '0' ? '1' : '0';
    EXPECT_EQ(mixed.contains(near), model.count(near) == 1);
  }

  // Batches past the filter: misses alone, then one stored text at each place of a batch that
  // is longer than one round of lookups.
  std::vector<uint8_t> digests;
  std::deque<std::string> texts;
  for (size_t i = 0; i < 150; ++i) {
    std::string miss;
    do miss = RandomHex(random);
    while (model.count(miss));
    texts.push_back(miss);
    for (size_t b = 0; b < 16; ++b)
      digests.push_back(static_cast<uint8_t>(std::stoi(miss.substr(2 * b, 2), nullptr, 16)));
  }
  auto as_digests = [](std::vector<uint8_t>& bytes) {
    return reinterpret_cast<const uint8_t(*)[16]>(bytes.data());
  };
  EXPECT_FALSE(mixed.ContainsAny(texts));
  EXPECT_FALSE(mixed.ContainsAnyDigest(as_digests(digests), texts.size()));
  // Sets to pair with mixed: empty, below the index's size, and indexed (none holds a miss).
  HashSet empty, small, large;
  for (size_t i = 0; i < 10; ++i) small.insert(RandomHex(random));
  for (size_t i = 0; i < 5000; ++i) large.insert(RandomHex(random));
  for (const std::string& miss : texts) {
    small.erase(miss);
    large.erase(miss);
  }
  for (size_t place : {size_t{0}, size_t{34}, size_t{63}, size_t{64}, size_t{149}}) {
    std::vector<uint8_t> with_hit = digests;
    std::deque<std::string> texts_with_hit = texts;
    const std::string& hit = shuffled[place * 13];
    texts_with_hit[place] = hit;
    for (size_t b = 0; b < 16; ++b)
      with_hit[16 * place + b] = static_cast<uint8_t>(std::stoi(hit.substr(2 * b, 2), nullptr, 16));
    EXPECT_TRUE(mixed.ContainsAny(texts_with_hit)) << place;
    EXPECT_TRUE(mixed.ContainsAnyDigest(as_digests(with_hit), texts.size())) << place;
    EXPECT_FALSE(mixed.ContainsAnyDigest(as_digests(with_hit), place)) << place;
    // Two sets in one pass: the hit is found in either place, and in neither before it; a
    // small set (no index) and an empty one take part as well.
    for (const HashSet* other : {&empty, &small, &large}) {
      EXPECT_TRUE(
          HashSet::ContainsAnyDigestInEither(mixed, other, as_digests(with_hit), texts.size()))
          << place;
      EXPECT_TRUE(
          HashSet::ContainsAnyDigestInEither(*other, &mixed, as_digests(with_hit), texts.size()))
          << place;
      EXPECT_FALSE(HashSet::ContainsAnyDigestInEither(*other, &mixed, as_digests(with_hit), place))
          << place;
    }
  }
  for (const HashSet* other : {&empty, &small, &large}) {
    EXPECT_FALSE(
        HashSet::ContainsAnyDigestInEither(mixed, other, as_digests(digests), texts.size()));
    EXPECT_FALSE(
        HashSet::ContainsAnyDigestInEither(*other, &mixed, as_digests(digests), texts.size()));
    EXPECT_FALSE(
        HashSet::ContainsAnyDigestInEither(*other, nullptr, as_digests(digests), texts.size()));
  }
  // A hit held only by the second set, small or large.
  for (size_t place : {size_t{5}, size_t{70}}) {
    for (HashSet* other : {&small, &large}) {
      HashSet with_miss = *other;
      with_miss.insert(texts[place]);
      EXPECT_TRUE(
          HashSet::ContainsAnyDigestInEither(mixed, &with_miss, as_digests(digests), texts.size()))
          << place;
      EXPECT_FALSE(
          HashSet::ContainsAnyDigestInEither(mixed, &with_miss, as_digests(digests), place))
          << place;
    }
  }
}

// A whole-list answer logs hundreds of thousands of changes before the next read; the last
// change of each text must still decide, also when one text is inserted and erased many times.
// Short runs of changes before one read, each merged at once: the merge must place every
// change against the stored keys (before, between, after, equal) and size its array right.
TEST(HashSetTest, MergesEachKindOfChangeAgainstTheStoredKeys) {
  const std::string a(32, '1'), b(32, '2'), c(32, '3'), d(32, '4');
  struct {
    const char* name;
    std::vector<std::string> stored;  // inserted in order, straight into the array
    std::vector<std::string> changes;  // "+text" or "-text", logged
  } cases[] = {
      {"an insert before, then an erased insert after", {b}, {"+" + a, "+" + d, "-" + d}},
      {"only erases of pending inserts past the end", {a}, {"+" + d, "+" + c, "-" + c, "-" + d}},
      {"an erase of each stored key", {a, b, c}, {"+" + d, "-" + a, "-" + b, "-" + c}},
      {"erase, then insert again", {a, c}, {"+" + b, "-" + c, "+" + c, "-" + b}},
      {"inserts of stored keys", {b, d}, {"+" + a, "+" + b, "+" + d, "+" + c}},
      {"an erase of the only stored key and a pending insert", {c}, {"+" + a, "-" + c, "-" + a}},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    HashSet set;
    std::set<std::string> model;
    for (const std::string& text : test_case.stored) ChangeBoth(set, model, true, text);
    for (const std::string& change : test_case.changes)
      ChangeBoth(set, model, change[0] == '+', change.substr(1));
    EXPECT_EQ(Contents(set), Contents(model));
    EXPECT_EQ(set.size(), model.size());
  }
}

TEST(HashSetTest, LongRunsOfChangesWithoutReadsKeepTheirOrder) {
  std::mt19937_64 random(99);
  std::vector<std::string> pool;
  while (pool.size() < 60000) pool.push_back(RandomHex(random));
  HashSet set;
  std::set<std::string> model;
  for (const std::string& text : pool) ChangeBoth(set, model, true, text);  // not ascending
  ASSERT_EQ(set.size(), model.size());
  for (int step = 0; step < 400000; ++step) {
    const std::string& text = pool[random() % pool.size()];
    ChangeBoth(set, model, random() % 2 == 0, text);
  }
  EXPECT_EQ(Contents(set), Contents(model));
}

// The change log holds no more changes than the set holds texts (or a fixed bound for a small
// set), however many changes come without a lookup, and an erase of an absent text logs nothing.
TEST(HashSetTest, ChangesWithoutLookupsKeepMemoryBoundedByTheSet) {
  std::mt19937_64 random(7);
  HashSet set;
  std::set<std::string> model;
  for (int i = 0; i < 1000; ++i) {
    const std::string text = RandomHex(random);
    set.insert(text);
    model.insert(text);
  }
  ASSERT_EQ(set.size(), model.size());  // merged
  const size_t settled = set.MemoryBytes();
  for (int i = 0; i < 200000; ++i) set.erase(RandomHex(random));
  EXPECT_EQ(set.MemoryBytes(), settled);

  const std::string text = RandomHex(random);
  size_t most = 0;
  for (int i = 0; i < 500000; ++i) {
    set.insert(text);
    set.erase(text);
    most = std::max(most, set.MemoryBytes());
  }
  // 65,536 changes of 24 bytes, the log's doubling capacity and its 8 KiB filter: under 4 MiB.
  EXPECT_LT(most - settled, size_t{4} << 20);
  set.insert(text);
  model.insert(text);
  EXPECT_EQ(Contents(set), Contents(model));
}

TEST(HashSetTest, CopiesAreIndependentAndMovesEmptyTheSource) {
  HashSet original;
  original.insert("ffffffffffffffffffffffffffffffff");
  original.insert("00000000000000000000000000000000");
  original.insert("odd");
  HashSet copy = original;
  copy.erase("odd");
  copy.insert("11111111111111111111111111111111");
  EXPECT_TRUE(original.contains("odd"));
  EXPECT_FALSE(original.contains("11111111111111111111111111111111"));
  EXPECT_EQ(original.size(), 3u);
  EXPECT_EQ(copy.size(), 3u);
  EXPECT_TRUE(copy != original);

  HashSet moved = std::move(original);
  EXPECT_EQ(moved.size(), 3u);
  EXPECT_EQ(original.size(), 0u);  // NOLINT(bugprone-use-after-move): moved-from is empty
  original.insert("odd");
  EXPECT_EQ(Contents(original), std::vector<std::string>{"odd"});
}

}  // namespace
