// SPDX-License-Identifier: Apache-2.0
#include "list_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "list_file.h"
#include "list_slot.h"
#include "other_user.h"
#include "temp_folder.h"

namespace {

using pelmo_testing::ReadFileBytes;
using pelmo_testing::TempFolder;
using pelmo_testing::WriteFileBytes;

const char kHashA[] = "0123456789abcdef0123456789abcdef";
const char kHashB[] = "fedcba9876543210fedcba9876543210";

HashData2 RandomRecord(size_t count, uint64_t seed, std::initializer_list<const char*> extra) {
  std::mt19937_64 random(seed);
  HashData2 record;
  record.name = "goog-black-hash";
  record.majorVersion = 3;
  record.minorVersion = 17;
  char text[33];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()));
    record.hashes.insert(text);
  }
  for (const char* text : extra) record.hashes.insert(text);
  return record;
}

std::set<std::string> Texts(const HashSet& set) {
  std::set<std::string> texts;
  set.ForEach([&texts](std::string_view text) { texts.emplace(text); });
  return texts;
}

struct stat StatOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info;
}

ListSlot SlotFor(const std::string& path) {
  ListSlot slot;
  slot.data_path = path;
  return slot;
}

TEST(ListIndexTest, ASavedListMapsBackWhole) {
  const struct {
    const char* what;
    HashData2 record;
  } cases[] = {
      {"no texts", RandomRecord(0, 1, {})},
      {"too few keys for a bucket index", RandomRecord(20, 2, {kHashA})},
      {"keys and texts that are no keys", RandomRecord(5000, 3, {kHashA, "", "with space", "ABC"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder folder = TempFolder::CreateOrDie();
    const std::string path = folder.Path("black.dat");
    ASSERT_TRUE(SaveListFile(path, c.record));
    EXPECT_EQ(ListIndexPath(path), folder.Path("black.idx"));
    EXPECT_FALSE(pelmo_testing::FileExists(folder.Path("black.idx.tmp")));

    HashData2 mapped;
    ASSERT_EQ(MapListIndex(ListIndexPath(path), StatOf(path), &mapped), ListIndexLoad::kMapped);
    EXPECT_EQ(mapped.name, c.record.name);
    EXPECT_EQ(mapped.majorVersion, c.record.majorVersion);
    EXPECT_EQ(mapped.minorVersion, c.record.minorVersion);
    EXPECT_TRUE(mapped.hashes == c.record.hashes);
    EXPECT_EQ(Texts(mapped.hashes), Texts(c.record.hashes));
    for (const char* text : {kHashA, kHashB, "", "with space", "ABC"})
      EXPECT_EQ(mapped.hashes.contains(text), c.record.hashes.contains(text)) << text;
    // A mapped set that changes takes its keys into memory of its own; the copy it came from
    // keeps reading the mapping.
    HashData2 changed = mapped;
    changed.hashes.insert(kHashB);
    changed.hashes.erase(kHashA);
    EXPECT_TRUE(changed.hashes.contains(kHashB));
    EXPECT_FALSE(changed.hashes.contains(kHashA));
    EXPECT_EQ(mapped.hashes.contains(kHashB), c.record.hashes.contains(kHashB));
    // And it saves like any set.
    ASSERT_TRUE(SaveListFile(path, changed));
    HashData2 reread;
    ASSERT_EQ(MapListIndex(ListIndexPath(path), StatOf(path), &reread), ListIndexLoad::kMapped);
    EXPECT_TRUE(reread.hashes == changed.hashes);
  }
}

// Version 1 of the index as it lies on disk: a change here must come with a new format or
// layout version, since indexes written by the previous release are read by the next.
TEST(ListIndexTest, TheIndexLayoutStaysAsWrittenByVersionOne) {
  TempFolder folder = TempFolder::CreateOrDie();
  const std::string data = folder.Path("black.dat");
  const HashData2 record = RandomRecord(100, 9, {"ffffffffffffffff0000000000000001", "odd"});
  ASSERT_TRUE(SaveListFile(data, record));
  const std::string bytes = ReadFileBytes(folder.Path("black.idx")).value_or("");
  auto u32 = [&bytes](size_t offset) {
    uint32_t value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
  };
  auto u64 = [&bytes](size_t offset) {
    uint64_t value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
  };
  ASSERT_GT(bytes.size(), 120u);
  EXPECT_EQ(bytes.substr(0, 8), "VETRINX\n");
  EXPECT_EQ(u32(8), 1u);                         // format version
  EXPECT_EQ(u32(12), HashSet::kStoredLayout);    // key layout
  EXPECT_EQ(u32(16), 0x01020304u);               // byte order
  EXPECT_EQ(static_cast<int32_t>(u32(20)), 3);   // major version
  EXPECT_EQ(static_cast<int32_t>(u32(24)), 17);  // minor version
  EXPECT_EQ(u32(28), 15u);                       // name bytes
  const struct stat status = StatOf(data);
  EXPECT_EQ(u64(32), static_cast<uint64_t>(status.st_size));
  EXPECT_EQ(u64(48), static_cast<uint64_t>(status.st_ino));
  EXPECT_EQ(u64(56), 101u);  // keys
  EXPECT_EQ(u64(64), 9u);    // buckets: 2^3 + 1 for 101 keys (24 keys a bucket at most)
  EXPECT_EQ(u64(72), 1u);    // texts that are no keys
  EXPECT_EQ(bytes.substr(120, 15), "goog-black-hash");
  EXPECT_EQ(u32(135), 3u);
  EXPECT_EQ(bytes.substr(139, 3), "odd");
  EXPECT_EQ(u64(88), 192u);              // buckets at a multiple of 64 after the texts
  EXPECT_EQ(u64(96), 320u);              // keys at a multiple of 64 after 9 buckets of 12 bytes
  EXPECT_EQ(u64(104), 320u + 101 * 16);  // file size
  EXPECT_EQ(bytes.size(), 320u + 101 * 16);
  // The largest key last, as its two halves of 16 hex digits.
  EXPECT_EQ(u64(bytes.size() - 16), 0xffffffffffffffffULL);
  EXPECT_EQ(u64(bytes.size() - 8), 1u);
  // The first bucket starts at key 0, the last bound is the key count.
  EXPECT_EQ(u32(192), 0u);
  EXPECT_EQ(u32(192 + 8 * 12), 101u);
}

// Sets the file's last-write time, so that a slot sees a newer file.
void SetModified(const std::string& path, time_t seconds, long nanoseconds = 0) {
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Flips one byte of the file at offset (from the end when negative).
void FlipByte(const std::string& path, long offset) {
  std::string bytes = ReadFileBytes(path).value_or("");
  ASSERT_FALSE(bytes.empty());
  bytes[offset >= 0 ? offset : static_cast<long>(bytes.size()) + offset] ^= 0x40;
  ASSERT_TRUE(WriteFileBytes(path, bytes));
}

// An index that no longer describes its data file, or that is damaged, is never used: the slot
// reads the data file and, since this user owns it, makes the index again and maps it.
TEST(ListIndexTest, AStaleOrDamagedIndexIsNeverUsed) {
  const HashData2 listed_a = RandomRecord(1000, 4, {kHashA});
  HashData2 listed_b = RandomRecord(1000, 4, {kHashB});
  const std::string bytes_b = FormatListFile(listed_b);
  ASSERT_EQ(FormatListFile(listed_a).size(), bytes_b.size());
  const struct {
    const char* what;
    std::function<void(const std::string& data, const std::string& index)> change;
    ListIndexLoad found;
    const char* listed;  // the text the slot must find after its load
  } cases[] = {
      {"no index", [](auto&, auto& index) { ASSERT_EQ(unlink(index.c_str()), 0); },
       ListIndexLoad::kAbsent, kHashA},
      {"index cut short",
       [](auto&, auto& index) { ASSERT_EQ(truncate(index.c_str(), StatOf(index).st_size - 1), 0); },
       ListIndexLoad::kDamaged, kHashA},
      {"index too short for a header",
       [](auto&, auto& index) { ASSERT_TRUE(WriteFileBytes(index, "VETRINX\n")); },
       ListIndexLoad::kDamaged, kHashA},
      {"format version changed", [](auto&, auto& index) { FlipByte(index, 8); },
       ListIndexLoad::kDamaged, kHashA},
      {"name damaged", [](auto&, auto& index) { FlipByte(index, 121); }, ListIndexLoad::kDamaged,
       kHashA},
      {"a bucket damaged", [](auto&, auto& index) { FlipByte(index, 400); },
       ListIndexLoad::kDamaged, kHashA},
      {"data file rewritten in place, same size, a later time",
       [&](auto& data, auto&) {
         ASSERT_TRUE(WriteFileBytes(data, bytes_b));
         SetModified(data, StatOf(data).st_mtime + 5);
       },
       ListIndexLoad::kStale, kHashB},
      {"data file rewritten in place, same size, the nanoseconds differ",
       [&](auto& data, auto&) {
         const struct stat before = StatOf(data);
         ASSERT_TRUE(WriteFileBytes(data, bytes_b));
         SetModified(data, before.st_mtime, (before.st_mtim.tv_nsec + 1) % 1000000000);
       },
       ListIndexLoad::kStale, kHashB},
      {"data file replaced by a copy with the same time",
       [&](auto& data, auto&) {
         const struct stat before = StatOf(data);
         ASSERT_TRUE(WriteFileBytes(data + ".copy", bytes_b));
         SetModified(data + ".copy", before.st_mtime, before.st_mtim.tv_nsec);
         ASSERT_EQ(rename((data + ".copy").c_str(), data.c_str()), 0);
       },
       ListIndexLoad::kStale, kHashB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder folder = TempFolder::CreateOrDie();
    const std::string data = folder.Path("black.dat"), index = folder.Path("black.idx");
    ASSERT_TRUE(SaveListFile(data, listed_a));
    c.change(data, index);
    HashData2 mapped;
    EXPECT_EQ(MapListIndex(index, StatOf(data), &mapped), c.found);

    ListSlot slot = SlotFor(data);
    ReloadIfNewer(slot);
    EXPECT_TRUE(slot.record.hashes.contains(c.listed));
    EXPECT_EQ(slot.record.hashes.size(), 1001u);
    EXPECT_EQ(slot.record.minorVersion, 17);
    EXPECT_EQ(MapListIndex(index, StatOf(data), &mapped), ListIndexLoad::kMapped);
    EXPECT_TRUE(mapped.hashes.contains(c.listed));
  }
}

// A slot loaded from an index takes a newer one at the next load and lets the old mapping go.
TEST(ListIndexTest, ASlotMovesFromOneMappingToTheNext) {
  TempFolder folder = TempFolder::CreateOrDie();
  const std::string data = folder.Path("black.dat");
  ListSlot slot = SlotFor(data);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const HashData2 record = RandomRecord(2000, 10 + round, {round % 2 ? kHashA : kHashB});
    ASSERT_TRUE(SaveListFile(data, record));
    SetModified(data, 1000000000 + round);
    HashData2 mapped;
    // The time set above is not what the index names: saved again from the slot's own load.
    EXPECT_EQ(MapListIndex(ListIndexPath(data), StatOf(data), &mapped), ListIndexLoad::kStale);
    ReloadIfNewer(slot);
    EXPECT_EQ(slot.record.hashes.contains(kHashA), round % 2 == 1);
    EXPECT_EQ(slot.record.hashes.contains(kHashB), round % 2 == 0);
    EXPECT_EQ(slot.loaded_time, 1000000000 + round);
    ListSlot fresh = SlotFor(data);
    ReloadIfNewer(fresh);
    EXPECT_TRUE(fresh.record.hashes == record.hashes);
    EXPECT_EQ(fresh.record.hashes.MemoryBytes(), 0u) << "mapped, not parsed";
  }
}

// Only an index that the running user or the data file's owner made, reached without a link and
// writable by nobody else, is read. The index planted here names the data file rightly but lists
// another text, so a load shows which of the two it read; an index that is not trusted is left
// as it is.
TEST(ListIndexTest, OnlyAnIndexOfTheUserOrTheListOwnerIsTrusted) {
  std::string why_not;
  const std::optional<pelmo_testing::OtherUser> other = pelmo_testing::FindOtherUser(&why_not);
  enum Owner { kRunningUser, kOtherUser };
  const struct {
    const char* what;
    Owner index_owner;
    Owner data_owner;
    std::function<void(const std::string& planted, const std::string& index)> place;
    bool trusted;
  } cases[] = {
      {"the user's own index", kRunningUser, kRunningUser,
       [](auto& planted, auto& index) { ASSERT_EQ(rename(planted.c_str(), index.c_str()), 0); },
       true},
      {"a link to the user's own index", kRunningUser, kRunningUser,
       [](auto& planted, auto& index) { ASSERT_EQ(symlink(planted.c_str(), index.c_str()), 0); },
       false},
      {"the user's own index, writable by the group", kRunningUser, kRunningUser,
       [](auto& planted, auto& index) {
         ASSERT_EQ(chmod(planted.c_str(), 0664), 0);
         ASSERT_EQ(rename(planted.c_str(), index.c_str()), 0);
       },
       false},
      {"the user's own index with a second name", kRunningUser, kRunningUser,
       [](auto& planted, auto& index) { ASSERT_EQ(link(planted.c_str(), index.c_str()), 0); },
       false},
      {"a FIFO", kRunningUser, kRunningUser,
       [](auto&, auto& index) { ASSERT_EQ(mkfifo(index.c_str(), 0644), 0); }, false},
      {"another user's index", kOtherUser, kRunningUser,
       [](auto& planted, auto& index) { ASSERT_EQ(rename(planted.c_str(), index.c_str()), 0); },
       false},
      {"the index of the list's owner (a shared folder)", kOtherUser, kOtherUser,
       [](auto& planted, auto& index) { ASSERT_EQ(rename(planted.c_str(), index.c_str()), 0); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if ((c.index_owner == kOtherUser || c.data_owner == kOtherUser) && !other) {
      std::printf("skipped \"%s\": %s\n", c.what, why_not.c_str());
      continue;
    }
    TempFolder folder = TempFolder::CreateOrDie();
    const std::string data = folder.Path("black.dat"), index = folder.Path("black.idx");
    const std::string planted = folder.Path("planted.idx");
    ASSERT_TRUE(SaveListFile(data, RandomRecord(500, 5, {kHashA})));
    ASSERT_EQ(unlink(index.c_str()), 0);
    if (c.data_owner == kOtherUser) {
      ASSERT_EQ(chown(data.c_str(), other->uid, other->gid), 0);
    }
    const struct stat data_status = StatOf(data);
    ASSERT_TRUE(SaveListIndex(planted, RandomRecord(500, 5, {kHashB}), data_status, nullptr));
    if (c.index_owner == kOtherUser) {
      ASSERT_EQ(chown(planted.c_str(), other->uid, other->gid), 0);
    }
    c.place(planted, index);
    const struct stat placed = StatOf(index);

    HashData2 mapped;
    EXPECT_EQ(MapListIndex(index, data_status, &mapped),
              c.trusted ? ListIndexLoad::kMapped : ListIndexLoad::kUntrusted);
    ListSlot slot = SlotFor(data);
    ReloadIfNewer(slot);
    EXPECT_EQ(slot.record.hashes.contains(kHashB), c.trusted);
    EXPECT_EQ(slot.record.hashes.contains(kHashA), !c.trusted);
    const struct stat after = StatOf(index);
    EXPECT_EQ(after.st_ino, placed.st_ino) << "the planted index was replaced";
    EXPECT_EQ(after.st_mode, placed.st_mode);
  }
}

// A save writes the index before the data file; when the index cannot be written the save fails
// and the data file stays as it was.
TEST(ListIndexTest, ASaveThatCannotWriteTheIndexLeavesTheDataFile) {
  TempFolder folder = TempFolder::CreateOrDie();
  const std::string data = folder.Path("black.dat");
  ASSERT_TRUE(SaveListFile(data, RandomRecord(100, 6, {kHashA})));
  const std::string before = ReadFileBytes(data).value_or("");
  for (const char* blocker : {"black.idx", "black.idx.tmp"}) {
    SCOPED_TRACE(blocker);
    const std::string path = folder.Path(blocker);
    unlink(path.c_str());
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    std::string reason;
    EXPECT_FALSE(SaveListFile(data, RandomRecord(100, 7, {kHashB}), &reason));
    EXPECT_NE(reason.find(blocker), std::string::npos) << reason;
    EXPECT_FALSE(CheckListFileWritable(data, &reason));
    EXPECT_EQ(ReadFileBytes(data), before);
    EXPECT_FALSE(pelmo_testing::FileExists(data + ".tmp"));
    ASSERT_EQ(rmdir(path.c_str()), 0);
  }
}

// What an update run does for a list it could not update: the index is made when missing or
// stale, kept when current, and a link planted at its name is left alone.
TEST(ListIndexTest, RefreshMakesTheIndexOnlyWhereItMay) {
  TempFolder folder = TempFolder::CreateOrDie();
  const std::string data = folder.Path("black.dat"), index = folder.Path("black.idx");
  EXPECT_FALSE(RefreshListIndex(data));  // no data file
  ASSERT_TRUE(WriteFileBytes(data, FormatListFile(RandomRecord(300, 8, {kHashA}))));
  EXPECT_TRUE(RefreshListIndex(data));
  HashData2 mapped;
  ASSERT_EQ(MapListIndex(index, StatOf(data), &mapped), ListIndexLoad::kMapped);
  EXPECT_TRUE(mapped.hashes.contains(kHashA));
  const ino_t made = StatOf(index).st_ino;
  EXPECT_TRUE(RefreshListIndex(data));
  EXPECT_EQ(StatOf(index).st_ino, made) << "a current index is kept";

  ASSERT_EQ(unlink(index.c_str()), 0);
  ASSERT_EQ(symlink(folder.Path("elsewhere").c_str(), index.c_str()), 0);
  EXPECT_FALSE(RefreshListIndex(data));
  EXPECT_TRUE(S_ISLNK(StatOf(index).st_mode));
  EXPECT_FALSE(pelmo_testing::FileExists(folder.Path("elsewhere")));
}

}  // namespace
