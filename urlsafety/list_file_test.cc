// SPDX-License-Identifier: Apache-2.0
#include "list_file.h"
#include "list_lookup.h"
#include "list_slot.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/serialization/set.hpp>
#include <boost/serialization/string.hpp>
#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <locale>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "boost_reference_record.h"
#include "syscall_faults.h"
#include "temp_folder.h"

namespace {

using pelmo_testing::ReadFileBytes;
using pelmo_testing::TempFolder;
using pelmo_testing::WriteFileBytes;

const char kHashA[] = "0123456789abcdef0123456789abcdef";
const char kHashB[] = "fedcba9876543210fedcba9876543210";
const char kExample[] =
    "22 serialization::archive 4 0 0 1 7 15 goog-black-hash 0 0 2 0 32 "
    "0123456789abcdef0123456789abcdef 32 fedcba9876543210fedcba9876543210";

HashData2 ExampleRecord() {
  HashData2 record;
  record.minorVersion = 7;
  record.name = "goog-black-hash";
  record.hashes.insert(kHashB);
  record.hashes.insert(kHashA);
  return record;
}

std::set<std::string> Texts(const HashSet& set) {
  std::set<std::string> texts;
  set.ForEach([&texts](std::string_view text) { texts.emplace(text); });
  return texts;
}

void ExpectSameRecord(const HashData2& actual, const HashData2& expected) {
  EXPECT_EQ(actual.majorVersion, expected.majorVersion);
  EXPECT_EQ(actual.minorVersion, expected.minorVersion);
  EXPECT_EQ(actual.name, expected.name);
  EXPECT_EQ(Texts(actual.hashes), Texts(expected.hashes));
}

// A record that a failed load must leave exactly as it is.
HashData2 SentinelRecord() {
  HashData2 record;
  record.majorVersion = 3;
  record.minorVersion = 99;
  record.name = "sentinel";
  record.hashes.insert("sentinel hash");
  return record;
}

void SetModifiedTime(const std::string& path, time_t seconds) {
  struct utimbuf times = {seconds, seconds};
  ASSERT_EQ(utime(path.c_str(), &times), 0) << path;
}

TEST(ListFileTest, WritesTheExampleByteForByte) {
  TempFolder folder = TempFolder::CreateOrDie();
  const std::string path = folder.Path("black.dat");
  EXPECT_EQ(FormatListFile(ExampleRecord()), kExample);
  ASSERT_TRUE(SaveListFile(path, ExampleRecord()));
  EXPECT_EQ(ReadFileBytes(path), std::string(kExample));
  EXPECT_FALSE(pelmo_testing::FileExists(path + ".tmp"));

  HashData2 empty = ExampleRecord();
  empty.hashes.clear();
  EXPECT_EQ(FormatListFile(empty),
            "22 serialization::archive 4 0 0 1 7 15 goog-black-hash 0 0 0 0");
}

TEST(ListFileTest, RoundTripKeepsOddTextsVersionsAndOrder) {
  TempFolder folder = TempFolder::CreateOrDie();
  const std::string path = folder.Path("list.dat");
  HashData2 record;
  record.majorVersion = -2;
  record.minorVersion = 2147483647;
  record.name = "name with spaces";
  for (const char* text : {kHashB, "", "with  two spaces ", "ABCDEF0123456789ABCDEF0123456789",
                           "0a", kHashA, "line\nbreak", "\xff"})
    record.hashes.insert(text);
  ASSERT_TRUE(SaveListFile(path, record));
  HashData2 loaded;
  LoadListFile(path, loaded);
  ExpectSameRecord(loaded, record);

  // An empty name is "0" and its separator: two spaces before the next token.
  HashData2 nameless;
  nameless.minorVersion = 0;
  EXPECT_EQ(FormatListFile(nameless), "22 serialization::archive 4 0 0 1 0 0  0 0 0 0");
  HashData2 parsed;
  std::string error;
  ASSERT_TRUE(ParseListFile(FormatListFile(nameless), &parsed, &error)) << error;
  ExpectSameRecord(parsed, nameless);
}

// Files larger than the reader's window: tokens and texts cross its edges, and one text is
// longer than the window itself.
TEST(ListFileTest, LargeFilesLoadWholeOrNotAtAll) {
  std::mt19937_64 random(5);
  HashData2 record;
  record.minorVersion = 12;
  record.name = "goog-malware-hash";
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 60000; ++i) {
    std::string text(i % 7 == 0 ? random() % 70 : 32, 'x');
    for (char& c : text) c = kDigits[random() % 16];
    if (i % 11 == 0 && !text.empty()) text[random() % text.size()] = ' ';
    record.hashes.insert(text);
  }
  record.hashes.insert(std::string(3 << 20, 'L') + " end");
  TempFolder folder = TempFolder::CreateOrDie();
  const std::string path = folder.Path("malware.dat");
  ASSERT_TRUE(SaveListFile(path, record));
  HashData2 loaded;
  LoadListFile(path, loaded);
  ExpectSameRecord(loaded, record);

  const std::string bytes = *ReadFileBytes(path);
  for (size_t cut :
       {size_t{1} << 20, (size_t{1} << 20) + 17, bytes.size() - (3 << 20), bytes.size() - 1}) {
    ASSERT_TRUE(WriteFileBytes(path, bytes.substr(0, cut)));
    HashData2 sentinel = SentinelRecord();
    LoadListFile(path, sentinel);
    ExpectSameRecord(sentinel, SentinelRecord());
  }
}

TEST(ListFileTest, ReadsLineBreaksAndOlderArchiveVersions) {
  const struct {
    const char* bytes;
    size_t hash_count;
  } cases[] = {
      {"22 serialization::archive 4 0 0 1 7 15 goog-black-hash 0 0 1 0 32 "
       "0123456789abcdef0123456789abcdef\n",
       1},
      {"22 serialization::archive\n4\n0\n0\n1\n7\n15 goog-black-hash\r\n0 0\n1\n0\n32 "
       "0123456789abcdef0123456789abcdef\r\n",
       1},
      {"22 serialization::archive 18 0 0 1 7 15 goog-black-hash 0 0 0 0", 0},
      // Up to archive version 3 a set has no item version.
      {"22 serialization::archive 3 0 0 1 7 15 goog-black-hash 0 0 1 32 "
       "0123456789abcdef0123456789abcdef",
       1},
  };
  for (const auto& c : cases) {
    HashData2 record;
    std::string error;
    ASSERT_TRUE(ParseListFile(c.bytes, &record, &error)) << c.bytes << ": " << error;
    EXPECT_EQ(record.minorVersion, 7);
    EXPECT_EQ(record.name, "goog-black-hash");
    EXPECT_EQ(record.hashes.size(), c.hash_count);
    if (c.hash_count) {
      EXPECT_TRUE(record.hashes.contains(kHashA));
    }
  }
}

TEST(ListFileTest, BoostWrittenFilesLoadAndOurFilesLoadInBoost) {
  BoostRecord peer;
  peer.majorVersion = 1;
  peer.minorVersion = 4711;
  peer.name = "goog-malware-hash";
  peer.hashes = {kHashA, kHashB, "", "spaced text", "ABC"};
  std::ostringstream written;
  {
    boost::archive::text_oarchive archive(written);
    const BoostRecord& constant = peer;
    archive << constant;
  }
  ASSERT_EQ(written.str().rfind("22 serialization::archive 18 ", 0), 0u) << written.str();

  TempFolder folder = TempFolder::CreateOrDie();
  const std::string path = folder.Path("malware.dat");
  ASSERT_TRUE(WriteFileBytes(path, written.str()));
  HashData2 loaded;
  LoadListFile(path, loaded);
  EXPECT_EQ(loaded.minorVersion, 4711);
  EXPECT_EQ(loaded.name, peer.name);
  EXPECT_EQ(Texts(loaded.hashes), peer.hashes);

  ASSERT_TRUE(SaveListFile(path, loaded));
  std::ifstream in(path, std::ios::binary);
  boost::archive::text_iarchive archive(in);
  BoostRecord back;
  archive >> back;
  EXPECT_EQ(back.majorVersion, peer.majorVersion);
  EXPECT_EQ(back.minorVersion, peer.minorVersion);
  EXPECT_EQ(back.name, peer.name);
  EXPECT_EQ(back.hashes, peer.hashes);
}

// Tracking flags of 1 make Boost read an object number after the class header; a number that
// names the record makes the set a reference to it, which Boost leaves unread.
TEST(ListFileTest, TrackingFlagsAreReadAsBoostReadsThem) {
  const std::string head = "22 serialization::archive ";
  const std::vector<std::string> files = {
      "4 0 0 1 7 4 name 1 0 1 0 3 abc",
      "4 0 0 1 7 4 name 1 0 0 1 0 3 abc",
      "4 0 0 1 7 4 name 1 0 7 1 0 3 abc",
      "4 1 0 1 7 4 name 0 0 1 0 3 abc",
      "4 1 0 0 1 7 4 name 0 0 1 0 3 abc",
      "4 1 0 5 1 7 4 name 0 0 1 0 3 abc",
      "4 1 0 0 1 7 4 name 1 0 0 1 0 3 abc",
      "4 1 0 0 1 7 4 name 1 0 1 1 0 3 abc",
      "4 1 0 0 1 7 4 name 1 0 2 1 0 3 abc",
      "4 1 0 3 1 7 4 name 1 0 2 1 0 3 abc",
      "3 1 0 0 1 7 4 name 1 0 0 1 3 abc",
      "3 0 0 1 7 4 name 1 0 0 1 3 abc",
      "18 1 0 0 1 7 4 name 1 0 1 1 0 3 abc",
      "4 0 0 1 7 4 name 1 0",
      "4 1 0",
      "4 2 0 0 1 7 4 name 0 0 1 0 3 abc",
      // Unsigned fields take a sign: "-N" is 2^32 - N.
      "3 0 0 -2 3 0  0 -2 0",
      "4 0 -1 1 7 4 name 0 -4294967295 1 -0 3 abc",
      "4 0 -4294967296 1 7 4 name 0 0 1 0 3 abc",
      "4 1 0 -1 1 7 4 name 1 0 -4294967295 1 0 3 abc",
      "4 1 0 +0 1 7 4 name 1 0 +0 1 0 3 abc",
  };
  for (const std::string& tail : files) {
    const std::string bytes = head + tail;
    SCOPED_TRACE(bytes);
    const std::optional<BoostRecord> peer = BoostReading(bytes);
    HashData2 record = SentinelRecord();
    std::string error;
    EXPECT_EQ(ParseListFile(bytes, &record, &error), peer.has_value()) << error;
    if (!peer) continue;
    EXPECT_EQ(record.majorVersion, peer->majorVersion);
    EXPECT_EQ(record.minorVersion, peer->minorVersion);
    EXPECT_EQ(record.name, peer->name);
    EXPECT_EQ(Texts(record.hashes), peer->hashes);
  }
  // The two the first reading got wrong.
  ASSERT_TRUE(BoostReading(head + files[0]));
  EXPECT_TRUE(BoostReading(head + files[0])->hashes.empty());
  EXPECT_FALSE(BoostReading(head + files[3]));
}

TEST(ListFileTest, DamagedShortOrNewerFilesLeaveTheRecordAsItWas) {
  std::vector<std::string> damaged = {
      "",
      "   \n",
      "22 serialization::archivf 4 0 0 1 7 15 goog-black-hash 0 0 0 0",
      "21 serialization::archiv 4 0 0 1 7 15 goog-black-hash 0 0 0 0",
      "22 serialization::archive 19 0 0 1 7 15 goog-black-hash 0 0 0 0",
      "22 serialization::archive -1 0 0 1 7 15 goog-black-hash 0 0 0 0",
      "22 serialization::archive 4 0 0 1 x 15 goog-black-hash 0 0 0 0",
      "22 serialization::archive 4 0 0 1 2147483648 15 goog-black-hash 0 0 0 0",
      "22 serialization::archive 4 0 0 1 7 -15 goog-black-hash 0 0 0 0",
      "22 serialization::archive 4 0 0 1 7 15 goog-black-hash 0 0 -1 0",
      "22 serialization::archive 4 0 0 1 7 15 goog-black-hash 0 0 99999999999999999999 0",
      // Digits that would wrap a 64-bit number round to a small count.
      "22 serialization::archive 4 0 0 1 7 15 goog-black-hash 0 0 18446744073709551617 0 1 a",
      "22 serialization::archive 4 0 0 1 7 18446744073709551631 goog-black-hash 0 0 0 0",
      "22 serialization::archive 4 0 0 1 7 15 goog-black-hash 0 0 3 0 1 a 1 b",
      "<html>not found</html>",
  };
  // Every cut through the example before its last byte.
  const std::string example = kExample;
  for (size_t length = 0; length < example.size(); ++length)
    damaged.push_back(example.substr(0, length));

  TempFolder folder = TempFolder::CreateOrDie();
  const std::string path = folder.Path("black.dat");
  for (const std::string& bytes : damaged) {
    HashData2 record = SentinelRecord();
    std::string error;
    EXPECT_FALSE(ParseListFile(bytes, &record, &error)) << '"' << bytes << '"';
    ASSERT_TRUE(WriteFileBytes(path, bytes));
    LoadListFile(path, record);
    ExpectSameRecord(record, SentinelRecord());
  }
  HashData2 record = SentinelRecord();
  LoadListFile(folder.Path("missing.dat"), record);
  LoadListFile(folder.path(), record);  // a folder, not a file
  ExpectSameRecord(record, SentinelRecord());
}

TEST(ListFileTest, SaveReplacesTheFileOrLeavesItWhole) {
  TempFolder folder = TempFolder::CreateOrDie();
  const std::string path = folder.Path("black.dat");
  ASSERT_TRUE(WriteFileBytes(path, "old"));
  ASSERT_TRUE(SaveListFile(path, ExampleRecord()));
  EXPECT_EQ(ReadFileBytes(path), std::string(kExample));
  EXPECT_FALSE(pelmo_testing::FileExists(path + ".tmp"));

  // The temporary file cannot be made: nothing is written, the data file stays.
  EXPECT_FALSE(SaveListFile(folder.Path("missing/black.dat"), ExampleRecord()));
  EXPECT_FALSE(pelmo_testing::FileExists(folder.Path("missing")));
  ASSERT_EQ(mkdir((path + ".tmp").c_str(), 0755), 0);
  HashData2 other = ExampleRecord();
  other.minorVersion = 8;
  SaveListFile(path, other);
  EXPECT_EQ(ReadFileBytes(path), std::string(kExample));
}

HashData2 RandomRecord(int32_t minor, size_t count, uint64_t seed) {
  std::mt19937_64 random(seed);
  HashData2 record;
  record.name = "goog-black-hash";
  record.minorVersion = minor;
  char text[33];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()));
    record.hashes.insert(text);
  }
  return record;
}

// A save stopped (SIGKILL) or failed (EIO) at any of its own system calls, each call of each
// kind in turn, leaves the data file whole, old or new; it reports success exactly when new. A
// failed save leaves no temporary, unless removing it was the failing call or the save could
// not make sure that the temporary was its own (locking it, or comparing it with the name: it
// may be another save's); the next save goes through whatever a failed or killed one left, and
// a load after any of them finds the data file's list, whatever the index holds.
TEST(ListFileTest, AFaultAtAnyCallOfTheSaveLeavesTheOldOrTheNewFile) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer makes system calls of its own within the save, which "
                  "the sweep would fail in its place";
#endif
  if (!pelmo_testing::StraceCanTrace()) GTEST_SKIP() << "strace is missing or may not trace here";
  TempFolder folder = TempFolder::CreateOrDie();
  const std::string source = folder.Path("source.dat"), path = folder.Path("black.dat");
  // Three pieces of the writer's 1 MiB.
  const std::string new_bytes = FormatListFile(RandomRecord(8, 70000, 1));
  const std::string old_bytes = FormatListFile(RandomRecord(7, 1000, 2));
  ASSERT_TRUE(WriteFileBytes(source, new_bytes));
  const std::vector<std::string> save = {LIST_SAVE_TEST_HOST, source, path};
  const std::vector<std::string> kCalls = {"openat", "flock",           "newfstatat", "ftruncate",
                                           "write",  "sync_file_range", "fsync",      "rename",
                                           "unlink", "close"};
  ASSERT_TRUE(WriteFileBytes(path, old_bytes));
  std::string error;
  const auto calls = pelmo_testing::CountCalls(save, kCalls, {}, &error);
  ASSERT_TRUE(calls) << error;
  ASSERT_EQ(ReadFileBytes(path), new_bytes);
  const std::vector<pelmo_testing::InjectedFault> faults = pelmo_testing::FaultsToTry(*calls);
  for (const pelmo_testing::InjectedFault& fault : faults) {
    SCOPED_TRACE(fault.Describe());
    ASSERT_TRUE(WriteFileBytes(path, old_bytes));
    const auto status = pelmo_testing::RunWithFault(save, fault, {});
    const auto bytes = ReadFileBytes(path);
    ASSERT_TRUE(bytes == old_bytes || bytes == new_bytes)
        << (bytes ? std::to_string(bytes->size()) + " bytes" : "no file");
    // Whatever the fault left of the index (the new one beside the old data file, say), a load
    // finds the list of the data file.
    ListSlot slot;
    slot.data_path = path;
    ReloadIfNewer(slot);
    EXPECT_EQ(slot.record.minorVersion, bytes == new_bytes ? 8 : 7);
    EXPECT_EQ(slot.record.hashes.size(), bytes == new_bytes ? 70000u : 1000u);
    if (!fault.stops) {
      EXPECT_EQ(status == std::optional<int>(0), bytes == new_bytes);
      if (fault.call != "unlink" && fault.call != "flock" && fault.call != "newfstatat") {
        EXPECT_FALSE(pelmo_testing::FileExists(path + ".tmp"));
      }
    }
    ASSERT_TRUE(WriteFileBytes(path, old_bytes));
    EXPECT_EQ(pelmo_testing::RunUntraced(save, {}), std::optional<int>(0));
    EXPECT_EQ(ReadFileBytes(path), new_bytes);
    EXPECT_FALSE(pelmo_testing::FileExists(path + ".tmp"));
  }
  // The temporary, its pieces, their flush and the rename: at least that many.
  EXPECT_GE(faults.size(), 2u * 8);
  printf("list save: %zu faults injected\n", faults.size());
}

// Saves of one list from several places at once (threads here, processes alike: the lock is on
// the open file) never leave a mixed file: every load between them and after them finds one
// saved record whole. A save that finds another one saving gives way without touching it.
TEST(ListFileTest, SavesAtOnceTakeTurnsAndNeverMixTheirBytes) {
  TempFolder folder = TempFolder::CreateOrDie();
  const std::string path = folder.Path("black.dat");
  std::vector<HashData2> records;
  for (int32_t i = 0; i < 3; ++i) records.push_back(RandomRecord(10 + i, 40000 + 5000 * i, i));
  ASSERT_TRUE(SaveListFile(path, records[0]));

  const auto matches_a_record = [&](const HashData2& loaded) {
    for (const HashData2& record : records) {
      if (loaded.minorVersion == record.minorVersion && loaded.hashes == record.hashes)
        return true;
    }
    return false;
  };
  std::atomic<bool> saving{true};
  std::atomic<int> saved{0}, mixed{0}, loads{0};
  std::thread reader([&] {
    while (saving) {
      HashData2 loaded;
      LoadListFile(path, loaded);
      ++loads;
      if (!matches_a_record(loaded)) ++mixed;
    }
  });
  std::vector<std::thread> savers;
  for (const HashData2& record : records) {
    savers.emplace_back([&] {
      for (int i = 0; i < 15; ++i) saved += SaveListFile(path, record);
    });
  }
  for (std::thread& saver : savers) saver.join();
  saving = false;
  reader.join();
  EXPECT_EQ(mixed, 0) << "of " << loads << " loads";
  EXPECT_GT(saved, 0);
  HashData2 last;
  LoadListFile(path, last);
  EXPECT_TRUE(matches_a_record(last));
  EXPECT_FALSE(pelmo_testing::FileExists(path + ".tmp"));

  // Another save holds the temporary: this one fails, and neither file changes.
  ASSERT_TRUE(WriteFileBytes(path + ".tmp", "another save's bytes"));
  const int other = open((path + ".tmp").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX), 0);
  const auto before = ReadFileBytes(path);
  EXPECT_FALSE(SaveListFile(path, records[0]));
  EXPECT_EQ(ReadFileBytes(path), before);
  EXPECT_EQ(ReadFileBytes(path + ".tmp"), "another save's bytes");
  close(other);
}

// The update asks CheckListFileWritable before its download; its answer must be what the save
// then does, in every situation this user can make (root passes every permission check).
TEST(ListFileTest, TheWritableCheckAgreesWithTheSave) {
  struct Case {
    const char* what;
    std::function<void(const std::string& folder)> prepare;
    const char* data_file;  // relative to the folder
  };
  const Case cases[] = {
      {"a new file", [](const std::string&) {}, "black.dat"},
      {"a read-only data file in a writable folder",
       [](const std::string& f) {
         WriteFileBytes(f + "/black.dat", "old");
         chmod((f + "/black.dat").c_str(), 0444);
       },
       "black.dat"},
      {"a read-only folder",
       [](const std::string& f) {
         mkdir((f + "/locked").c_str(), 0755);
         WriteFileBytes(f + "/locked/black.dat", "old");
         chmod((f + "/locked").c_str(), 0555);
       },
       "locked/black.dat"},
      {"a missing folder", [](const std::string&) {}, "missing/black.dat"},
      {"a regular file in the path",
       [](const std::string& f) { WriteFileBytes(f + "/file", ""); }, "file/black.dat"},
      {"a left-over read-only temporary file",
       [](const std::string& f) {
         WriteFileBytes(f + "/black.dat.tmp", "");
         chmod((f + "/black.dat.tmp").c_str(), 0444);
       },
       "black.dat"},
      {"a folder in place of the temporary file",
       [](const std::string& f) { mkdir((f + "/black.dat.tmp").c_str(), 0755); }, "black.dat"},
      {"a folder in place of the data file",
       [](const std::string& f) { mkdir((f + "/black.dat").c_str(), 0755); }, "black.dat"},
      // Links are never written through nor replaced; the file they lead to stays as it was.
      {"a link in place of the temporary file",
       [](const std::string& f) {
         WriteFileBytes(f + "/target", "the target's bytes");
         EXPECT_EQ(symlink("target", (f + "/black.dat.tmp").c_str()), 0);
       },
       "black.dat"},
      {"a link in place of the data file",
       [](const std::string& f) {
         WriteFileBytes(f + "/target", "the target's bytes");
         EXPECT_EQ(symlink("target", (f + "/black.dat").c_str()), 0);
       },
       "black.dat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder folder = TempFolder::CreateOrDie();
    c.prepare(folder.path());
    const std::string path = folder.Path(c.data_file);
    std::string reason;
    const bool writable = CheckListFileWritable(path, &reason);
    const bool saved = SaveListFile(path, ExampleRecord());
    EXPECT_EQ(writable, saved) << reason;
    EXPECT_EQ(reason.empty(), writable) << reason;
    if (pelmo_testing::FileExists(folder.Path("target"))) {
      EXPECT_FALSE(saved);
      EXPECT_EQ(ReadFileBytes(folder.Path("target")), "the target's bytes");
    }
    chmod(folder.Path("locked").c_str(), 0755);  // so that the folder can be removed
  }
}

// What `vetrin check` and `vetrin load` report about a list: read through without keeping it.
TEST(ListFileTest, InspectListFileTellsWhetherALoadFindsData) {
  TempFolder folder = TempFolder::CreateOrDie();
  const std::string path = folder.Path("black.dat");
  ASSERT_TRUE(WriteFileBytes(path, kExample));
  ListFileSummary summary = InspectListFile(path);
  EXPECT_TRUE(summary.loads && summary.has_data) << summary.problem;
  EXPECT_EQ(summary.name, "goog-black-hash");
  EXPECT_EQ(summary.minor_version, 7);
  EXPECT_EQ(summary.text_count, 2);

  ASSERT_TRUE(WriteFileBytes(path, "22 serialization::archive 4 0 0 1 -1 15 goog-black-hash 0 0 0 0"));
  summary = InspectListFile(path);
  EXPECT_TRUE(summary.loads);
  EXPECT_FALSE(summary.has_data);

  const std::string cut = std::string(kExample).substr(0, sizeof kExample - 3);
  for (const auto& [bytes_or_path, problem] : std::vector<std::pair<std::string, std::string>>{
           {cut, "damaged or cut-short hash text"},
           {folder.Path("missing.dat"), "No such file or directory"},
           {folder.path(), "not a regular file"}}) {
    std::string inspected = path;
    if (bytes_or_path == cut) {
      ASSERT_TRUE(WriteFileBytes(path, cut));
    } else {
      inspected = bytes_or_path;
    }
    summary = InspectListFile(inspected);
    EXPECT_FALSE(summary.loads) << inspected;
    EXPECT_FALSE(summary.has_data);
    EXPECT_EQ(summary.problem, problem);
  }
}

TEST(ListFileTest, ReloadIfNewerFollowsTheFileTime) {
  TempFolder folder = TempFolder::CreateOrDie();
  ListSlot slot;
  slot.data_path = folder.Path("black.dat");
  ReloadIfNewer(slot);  // missing
  EXPECT_FALSE(slot.record.HasData());
  EXPECT_EQ(slot.loaded_time, 0);

  ASSERT_TRUE(SaveListFile(slot.data_path, ExampleRecord()));
  SetModifiedTime(slot.data_path, 1700000000);
  ReloadIfNewer(slot);
  ExpectSameRecord(slot.record, ExampleRecord());
  EXPECT_EQ(slot.loaded_time, 1700000000);

  // Same time, other content: not read again.
  HashData2 newer = ExampleRecord();
  newer.minorVersion = 8;
  newer.hashes.erase(kHashA);
  ASSERT_TRUE(SaveListFile(slot.data_path, newer));
  SetModifiedTime(slot.data_path, 1700000000);
  ReloadIfNewer(slot);
  EXPECT_EQ(slot.record.minorVersion, 7);

  // A newer but damaged file changes neither the record nor the time.
  ASSERT_TRUE(WriteFileBytes(slot.data_path, std::string(kExample).substr(0, 60)));
  SetModifiedTime(slot.data_path, 1700000001);
  ReloadIfNewer(slot);
  ExpectSameRecord(slot.record, ExampleRecord());
  EXPECT_EQ(slot.loaded_time, 1700000000);

  // One second later and whole: replaced whole.
  ASSERT_TRUE(SaveListFile(slot.data_path, newer));
  SetModifiedTime(slot.data_path, 1700000001);
  ReloadIfNewer(slot);
  ExpectSameRecord(slot.record, newer);
  EXPECT_EQ(slot.loaded_time, 1700000001);
}

// Writes bytes into the existing file (same inode) and gives it back its last-write time, to
// the nanosecond: the file then has the same identity with other content.
void OverwriteKeepingIdentity(const std::string& path, const std::string& bytes) {
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  {
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(file.good());
  }
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  ASSERT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(after.st_size, before.st_size);
}

// A damaged file, or one loaded whole without texts, is not read again until its time, size or
// inode changes; a file repaired or replaced later is loaded by the next call.
TEST(ListFileTest, ReloadIfNewerReadsAnUnusableFileOnlyOnce) {
  TempFolder folder = TempFolder::CreateOrDie();
  ListSlot slot;
  slot.data_path = folder.Path("black.dat");
  std::string damaged = kExample;
  damaged[3] = 'X';  // "serialization" misspelt, same size
  ASSERT_TRUE(WriteFileBytes(slot.data_path, damaged));
  SetModifiedTime(slot.data_path, 1700000000);
  ReloadIfNewer(slot);
  EXPECT_FALSE(slot.record.HasData());

  // Mended in place with the same identity: remembered as damaged, not read.
  OverwriteKeepingIdentity(slot.data_path, kExample);
  ReloadIfNewer(slot);
  EXPECT_FALSE(slot.record.HasData());
  EXPECT_EQ(slot.loaded_time, 0);
  // Its time changes (same second, other nanoseconds would do as well): read and loaded.
  SetModifiedTime(slot.data_path, 1700000001);
  ReloadIfNewer(slot);
  ExpectSameRecord(slot.record, ExampleRecord());
  EXPECT_EQ(slot.loaded_time, 1700000001);

  // Damaged again, then replaced by a whole file of the same second (a new inode): loaded.
  ASSERT_TRUE(WriteFileBytes(slot.data_path, std::string(kExample).substr(0, 70)));
  SetModifiedTime(slot.data_path, 1700000002);
  ReloadIfNewer(slot);
  EXPECT_EQ(slot.loaded_time, 1700000001);
  HashData2 newer = ExampleRecord();
  newer.minorVersion = 9;
  ASSERT_TRUE(SaveListFile(slot.data_path, newer));
  SetModifiedTime(slot.data_path, 1700000002);
  ReloadIfNewer(slot);
  ExpectSameRecord(slot.record, newer);

  // A whole file without texts is loaded once; its mended form is loaded once it changes.
  ListSlot empty_slot;
  empty_slot.data_path = folder.Path("malware.dat");
  HashData2 empty = ExampleRecord();
  empty.hashes.clear();
  ASSERT_TRUE(SaveListFile(empty_slot.data_path, empty));
  SetModifiedTime(empty_slot.data_path, 1700000000);
  ReloadIfNewer(empty_slot);
  EXPECT_TRUE(empty_slot.record.HasData());
  EXPECT_TRUE(empty_slot.record.hashes.empty());
  ASSERT_TRUE(SaveListFile(empty_slot.data_path, ExampleRecord()));
  SetModifiedTime(empty_slot.data_path, 1700000003);
  ReloadIfNewer(empty_slot);
  ExpectSameRecord(empty_slot.record, ExampleRecord());
}

// A FIFO, a folder or a device in place of a data file counts as damaged and is never opened:
// opening a FIFO would wait for a writer for ever.
TEST(ListFileTest, DataFilesThatAreNotRegularFilesAreDamagedWithoutBlocking) {
  TempFolder folder = TempFolder::CreateOrDie();
  const std::string fifo = folder.Path("fifo.dat");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const std::string device = folder.Path("device.dat");
  ASSERT_EQ(symlink("/dev/zero", device.c_str()), 0);
  ASSERT_EQ(mkdir(folder.Path("folder.dat").c_str(), 0755), 0);
  for (const std::string& path : {fifo, device, folder.Path("folder.dat")}) {
    SCOPED_TRACE(path);
    HashData2 record = SentinelRecord();
    LoadListFile(path, record);
    ExpectSameRecord(record, SentinelRecord());
    ListSlot slot;
    slot.data_path = path;
    ReloadIfNewer(slot);
    ReloadIfNewer(slot);
    EXPECT_FALSE(slot.record.HasData());
    EXPECT_EQ(slot.loaded_time, 0);
  }
  // The FIFO replaced by a regular file: loaded at the next call.
  ListSlot slot;
  slot.data_path = fifo;
  ReloadIfNewer(slot);
  ASSERT_EQ(std::remove(fifo.c_str()), 0);
  ASSERT_TRUE(SaveListFile(fifo, ExampleRecord()));
  ReloadIfNewer(slot);
  ExpectSameRecord(slot.record, ExampleRecord());
}

TEST(ListFileTest, ReloadGoesOnWhenTheUserLocaleIsNotInstalled) {
  const std::string locale_before = std::locale().name();
  const char* saved = std::getenv("LC_ALL");
  const std::string saved_value = saved ? saved : "";
  setenv("LC_ALL", "xx_NOWHERE.UTF-8", 1);
  TempFolder folder = TempFolder::CreateOrDie();
  ListSlot slot;
  slot.data_path = folder.Path("black.dat");
  ASSERT_TRUE(SaveListFile(slot.data_path, ExampleRecord()));
  ReloadIfNewer(slot);
  if (saved)
    setenv("LC_ALL", saved_value.c_str(), 1);
  else
    unsetenv("LC_ALL");
  ExpectSameRecord(slot.record, ExampleRecord());
  EXPECT_EQ(std::locale().name(), locale_before);
}

TEST(ListFileTest, ContainsAnyHashNeedsDataAndExactBytes) {
  HashData2 record = ExampleRecord();
  const std::deque<std::string> hit = {"00000000000000000000000000000000", kHashB};
  EXPECT_TRUE(ContainsAnyHash(record, hit));
  EXPECT_FALSE(ContainsAnyHash(record, {"0123456789ABCDEF0123456789ABCDEF"}));
  EXPECT_FALSE(ContainsAnyHash(record, {"0123456789abcdef0123456789abcde"}));
  EXPECT_FALSE(ContainsAnyHash(record, {}));

  // The same through the digests of a URL's expressions: one digest equal to kHashB.
  UrlDigests digests;
  ASSERT_TRUE(BuildUrlDigests("http://x.y/", digests));
  EXPECT_FALSE(ContainsAnyDigest(record, digests));
  for (size_t b = 0; b < 16; ++b)
    digests.digests[1][b] =
        static_cast<uint8_t>(std::stoi(std::string(kHashB).substr(2 * b, 2), nullptr, 16));
  EXPECT_TRUE(ContainsAnyDigest(record, digests));
  // Either of two records, in both places, the other one empty or without data.
  HashData2 empty;
  empty.minorVersion = 1;
  HashData2 no_data = ExampleRecord();
  no_data.minorVersion = -1;
  for (const HashData2* other : {&empty, &no_data}) {
    EXPECT_TRUE(ContainsAnyDigestInEither(record, *other, digests));
    EXPECT_TRUE(ContainsAnyDigestInEither(*other, record, digests));
  }

  record.minorVersion = -1;
  EXPECT_FALSE(ContainsAnyHash(record, hit));
  EXPECT_FALSE(ContainsAnyDigest(record, digests));
  EXPECT_FALSE(ContainsAnyDigestInEither(record, no_data, digests));
  EXPECT_FALSE(ContainsAnyDigestInEither(empty, record, digests));
}

}  // namespace
