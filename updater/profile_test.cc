// SPDX-License-Identifier: Apache-2.0
#include "profile.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "download.h"
#include "syscall_faults.h"
#include "temp_folder.h"

namespace {

using pelmo_testing::CountCalls;
using pelmo_testing::FaultsToTry;
using pelmo_testing::FileExists;
using pelmo_testing::InjectedFault;
using pelmo_testing::RunWithFault;
using pelmo_testing::StraceCanTrace;
using pelmo_testing::ReadFileBytes;
using pelmo_testing::TempFolder;
using pelmo_testing::WriteFileBytes;

using pelmo_testing::ListFolder;

TEST(ReadProfileTextTest, FindsValuesAsTheProfileFormatDoes) {
  struct Case {
    const char* content;
    const char* section;
    const char* key;
    const char* expected;
  };
  const Case cases[] = {
      {"[Update]\r\nUrl=http://a/b\r\n", "Update", "Url", "http://a/b"},
      {"[update]\nURL=x\n", "UPDATE", "url", "x"},
      {"  [ Update ]  \n   Url   =   spaced value  \t\n", "Update", "Url", "spaced value"},
      {"[Update]\nUrl=\n", "Update", "Url", ""},
      {"[Update]\nUrl=\"quoted \"\n", "Update", "Url", "quoted "},
      {"[Update]\nUrl='single'\n", "Update", "Url", "single"},
      {"[Update]\nUrl=\"mismatched'\n", "Update", "Url", "\"mismatched'"},
      {"[Update]\nUrl=\"\n", "Update", "Url", "\""},
      {"[Update]\nUrl=a=b\n", "Update", "Url", "a=b"},
      {"\xEF\xBB\xBF[Update]\nUrl=bom\n", "Update", "Url", "bom"},
      {"[Other]\nUrl=no\n[Update]\nUrl=yes\n", "Update", "Url", "yes"},
      {"[Update]\nUrl=first\nUrl=second\n", "Update", "Url", "first"},
      {"[Update]\n;Url=comment\nUrl=real\n", "Update", "Url", "real"},
      {"Url=outside\n[Update]\n", "Update", "Url", "default"},
      {"[Update]\nUrlx=1\n", "Update", "Url", "default"},
      {"[Update]\nUrl=last line without terminator", "Update", "Url",
       "last line without terminator"},
      {"[Updater]\nUrl=x\n", "Update", "Url", "default"},
      {"<html>garbage\n[Update]\nVesion=2\n", "Update", "Vesion", "2"},
      {"", "Update", "Url", "default"},
  };
  TempFolder folder = TempFolder::CreateOrDie();
  const std::string file = folder.Path("test.ini");
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteFileBytes(file, c.content));
    EXPECT_EQ(ReadProfileText(c.section, c.key, "default", file), c.expected) << c.content;
  }
  EXPECT_EQ(ReadProfileText("Update", "Url", "default", folder.Path("missing.ini")), "default");
  EXPECT_EQ(ReadProfileText("Update", "Url", "default", ""), "default");
}

TEST(ReadProfileTextTest, SeesAtMost255CharactersNeverHalfOfOne) {
  TempFolder folder = TempFolder::CreateOrDie();
  const std::string file = folder.Path("long.ini");
  const std::string ascii(300, 'a');
  ASSERT_TRUE(WriteFileBytes(file, "[S]\nk=" + ascii + "\n"));
  EXPECT_EQ(ReadProfileText("S", "k", "", file), std::string(255, 'a'));

  // 254 ASCII characters then three-byte characters: the cut falls after the first of them.
  const std::string han = "\xE4\xB8\xAD";  // one character, three bytes
  ASSERT_TRUE(WriteFileBytes(file, "[S]\nk=" + std::string(254, 'b') + han + han + "\n"));
  EXPECT_EQ(ReadProfileText("S", "k", "", file), std::string(254, 'b') + han);

  std::string many;
  for (int i = 0; i < 300; ++i) many += han;
  ASSERT_TRUE(WriteFileBytes(file, "[S]\nk=" + many + "\n"));
  std::string expected;
  for (int i = 0; i < 255; ++i) expected += han;
  EXPECT_EQ(ReadProfileText("S", "k", "", file), expected);

  const std::string exact(255, 'c');
  ASSERT_TRUE(WriteFileBytes(file, "[S]\nk=" + exact + "\n"));
  EXPECT_EQ(ReadProfileText("S", "k", "", file), exact);
}

TEST(WriteProfileTextTest, ReplacesInPlaceAddsKeysAndSectionsKeepsOtherLines) {
  struct Case {
    const char* before;
    const char* section;
    const char* key;
    const char* value;
    const char* after;
  };
  const Case cases[] = {
      // Replaced in place, keeping the stored key name and the other lines and comments.
      {"; comment\n[update]\nIsCopy=0\nVESION=1.0\nOther=x\n", "Update", "Vesion", "2.0.0.0",
       "; comment\n[update]\nIsCopy=0\nVESION=2.0.0.0\nOther=x\n"},
      // Added after the last entry of its section, before the blank line that ends it.
      {"[Update]\nUrl=u\n\n[Next]\nA=1\n", "Update", "IsCopy", "1",
       "[Update]\nUrl=u\nIsCopy=1\n\n[Next]\nA=1\n"},
      // A missing section is added at the end.
      {"[Other]\nA=1\n", "Update", "IsCopy", "1", "[Other]\nA=1\n\n[Update]\nIsCopy=1\n"},
      // Windows line ends and a byte order mark stay.
      {"\xEF\xBB\xBF[Update]\r\nVesion=1\r\n", "Update", "Vesion", "",
       "\xEF\xBB\xBF[Update]\r\nVesion=\r\n"},
      // A file without a final line end.
      {"[Update]\nUrl=u", "Update", "IsCopy", "1", "[Update]\nUrl=u\nIsCopy=1\n"},
      {"", "Update", "IsCopy", "1", "[Update]\nIsCopy=1\n"},
      // Mixed line ends: every line that is not written keeps its bytes, the replaced one its
      // own line end, and an added one takes the first line's.
      {"[Update]\r\nA=1\nB=2\r\r\n; c\r\n", "Update", "A", "9",
       "[Update]\r\nA=9\nB=2\r\r\n; c\r\n"},
      {"[Update]\nB=2\r\r\nA=1\r\n", "Update", "A", "9", "[Update]\nB=2\r\r\nA=9\r\n"},
      {"[Update]\r\nB=2\n", "Update", "C", "3", "[Update]\r\nB=2\nC=3\r\n"},
  };
  TempFolder folder = TempFolder::CreateOrDie();
  const std::string file = folder.Path("test.ini");
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteFileBytes(file, c.before));
    EXPECT_TRUE(WriteProfileText(c.section, c.key, c.value, file)) << c.before;
    EXPECT_EQ(ReadFileBytes(file).value_or("<unreadable>"), c.after) << c.before;
    EXPECT_EQ(ReadProfileText(c.section, c.key, "default", file), c.value) << c.before;
    // The same write again changes nothing (before, lines ending in "\r\r\n" lost one "\r"
    // with every write).
    EXPECT_TRUE(WriteProfileText(c.section, c.key, c.value, file)) << c.before;
    EXPECT_EQ(ReadFileBytes(file).value_or("<unreadable>"), c.after) << c.before;
  }
}

TEST(WriteProfileTextTest, CreatesTheFileButNotAMissingFolder) {
  TempFolder folder = TempFolder::CreateOrDie();
  const std::string file = folder.Path("update.tmp");
  EXPECT_TRUE(WriteProfileText("Update", "IsCopy", "1", file));
  EXPECT_TRUE(WriteProfileText("Update", "Vesion", "1.2.2.2", file));
  EXPECT_EQ(ReadFileBytes(file).value_or(""), "[Update]\nIsCopy=1\nVesion=1.2.2.2\n");
  struct stat status;
  ASSERT_EQ(stat(file.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);

  EXPECT_FALSE(WriteProfileText("Update", "IsCopy", "1", folder.Path("missing/update.tmp")));
  EXPECT_FALSE(FileExists(folder.Path("missing")));
}

TEST(WriteProfileTextTest, RefusesEntriesThatWouldBreakTheFile) {
  TempFolder folder = TempFolder::CreateOrDie();
  const std::string file = folder.Path("test.ini");
  ASSERT_TRUE(WriteFileBytes(file, "[Update]\nIsCopy=0\n"));
  EXPECT_FALSE(WriteProfileText("Update", "Vesion", "1\nIsCopy=1", file));
  EXPECT_FALSE(WriteProfileText("Up\ndate", "Vesion", "1", file));
  EXPECT_FALSE(WriteProfileText("Update", "Ves=ion", "1", file));
  EXPECT_FALSE(WriteProfileText("Update", "", "1", file));
  EXPECT_EQ(ReadFileBytes(file).value_or(""), "[Update]\nIsCopy=0\n");
}

// Whatever a write accepts reads back under the same names, and writing it again replaces the
// entry instead of adding a line; names that could not read back are refused.
TEST(WriteProfileTextTest, AcceptedNamesReadBackAndRefusedOnesChangeNothing) {
  struct Case {
    const char* section;
    const char* key;
    bool accepted;
  };
  const Case cases[] = {
      {"S", "k", true},   {" S", "k", true},    {"S\t ", " k\t", true}, {"[S", "k[", true},
      {"S", "k;#", true}, {"S", "a b", true},   {"S", "[k", false},     {"S", " [k]", false},
      {"S", ";k", false}, {"S", "\t;k", false}, {"S", "#k", false},     {"S", "k\r", false},
      {"S]", "k", false}, {" ", "k", false},    {"S", " \t", false},
  };
  TempFolder folder = TempFolder::CreateOrDie();
  const std::string file = folder.Path("test.ini");
  const std::string before = "; kept\n[ S ]\nother=1\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.section) + "/" + c.key));
    ASSERT_TRUE(WriteFileBytes(file, before));
    EXPECT_EQ(WriteProfileText(c.section, c.key, "v1", file), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(ReadFileBytes(file).value_or(""), before);
      continue;
    }
    EXPECT_EQ(ReadProfileText(c.section, c.key, "default", file), "v1");
    const std::string once = ReadFileBytes(file).value_or("");
    EXPECT_TRUE(WriteProfileText(c.section, c.key, "v2", file));
    EXPECT_EQ(ReadProfileText(c.section, c.key, "default", file), "v2");
    const std::string twice = ReadFileBytes(file).value_or("");
    EXPECT_EQ(std::count(twice.begin(), twice.end(), '\n'),
              std::count(once.begin(), once.end(), '\n'));
    EXPECT_EQ(ReadProfileText("S", "other", "default", file), "1");
  }
}

TEST(WriteProfileTextTest, ReplacesTheFileWholeAndKeepsItsMode) {
  TempFolder folder = TempFolder::CreateOrDie();
  const std::string file = folder.Path("Update.cfg");
  ASSERT_TRUE(WriteFileBytes(file, "[Update]\nVesion=1.0.0.1\n"));
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  struct stat before, after;
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  EXPECT_TRUE(WriteProfileText("Update", "Vesion", "1.0.0.2", file));
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);  // a new file took the old one's place
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  EXPECT_EQ(ListFolder(folder.path()), std::vector<std::string>{"Update.cfg"});
}

// A write stopped (SIGKILL) or failed (EIO) at any of its own system calls, each call of each
// kind in turn, leaves the file whole: its old bytes or its new ones with its permission bits.
// The write reports success exactly when the new bytes are in place; a failed write leaves no
// temporary behind unless its removal was the failing call, and what a killed one leaves the
// updater's start-up sweep removes.
TEST(WriteProfileTextTest, AFaultAtAnyOfItsCallsLeavesTheOldOrTheNewFile) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer makes system calls of its own within the write (it "
                  "probes memory through a pipe), which the sweep would fail in its place";
#endif
  if (!StraceCanTrace()) GTEST_SKIP() << "strace is missing or may not trace here";
  TempFolder folder = TempFolder::CreateOrDie();
  const std::string file = folder.Path("Update.cfg");
  const std::string old_bytes = "[Update]\r\nUrl=http://127.0.0.1:9/u.cfg\r\nVesion=1.0.0.1\r\n";
  const std::string new_bytes = "[Update]\r\nUrl=http://127.0.0.1:9/u.cfg\r\nVesion=2.0.0.0\r\n";
  const auto prepare = [&] {
    for (const std::string& name : ListFolder(folder.path())) unlink(folder.Path(name).c_str());
    ASSERT_TRUE(WriteFileBytes(file, old_bytes));
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  };
  const std::vector<std::string> write = {PROFILE_WRITE_TEST_HOST, "Update", "Vesion", "2.0.0.0",
                                          file};
  const std::vector<std::string> kCalls = {"openat", "newfstatat", "read",  "lseek",
                                           "getrandom", "fchmod",   "write", "fsync",
                                           "close",  "rename",     "unlink"};
  prepare();
  std::string error;
  const auto calls = CountCalls(write, kCalls, {}, &error);
  ASSERT_TRUE(calls) << error;
  ASSERT_EQ(ReadFileBytes(file), new_bytes);

  const std::vector<InjectedFault> faults = FaultsToTry(*calls);
  for (const InjectedFault& fault : faults) {
    SCOPED_TRACE(fault.Describe());
    prepare();
    const auto status = RunWithFault(write, fault, {});
    const auto bytes = ReadFileBytes(file);
    ASSERT_TRUE(bytes == old_bytes || bytes == new_bytes) << bytes.value_or("(no file)");
    struct stat status_of_file;
    ASSERT_EQ(stat(file.c_str(), &status_of_file), 0);
    EXPECT_EQ(status_of_file.st_mode & 0777, 0640u);
    if (!fault.stops) {
      EXPECT_EQ(status == std::optional<int>(0), bytes == new_bytes);
      if (fault.call != "unlink") {
        EXPECT_EQ(ListFolder(folder.path()), std::vector<std::string>{"Update.cfg"});
      }
    }
    RemoveLeftoverTemporaries(file);
    EXPECT_EQ(ListFolder(folder.path()), std::vector<std::string>{"Update.cfg"});
  }
  // Reading, the temporary, its bytes and their flush, and the rename: at least that many.
  EXPECT_GE(faults.size(), 2u * 8);
  printf("profile write: %zu faults injected\n", faults.size());
}

}  // namespace
