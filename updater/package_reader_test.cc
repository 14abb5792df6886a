// SPDX-License-Identifier: Apache-2.0
#include "package_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_folder.h"
#include "zip_fixture.h"

namespace {

using pelmo_testing::FileExists;
using pelmo_testing::ListFolder;
using pelmo_testing::ReadFileBytes;
using pelmo_testing::TempFolder;
using pelmo_testing::WriteFileBytes;

// The table pins the order of the cleaning rules. Everything up to the last ".." step is dropped
// rather than resolved, so "a/../../b.txt" becomes "b.txt" and "x/../y/z.txt" loses its "x". ".."
// counts only as a whole step, which is why "dots..txt" and "..hidden" pass unchanged. A drive
// prefix may be longer than one byte ("é:" is two in UTF-8), and "folder/" keeps the trailing
// separator that later marks a folder entry.
TEST(CleanEntryNameTest, NamesStayRelativeAndUseSlashes) {
  const struct {
    const char* stored;
    const char* cleaned;
  } kCases[] = {
      {"plain.txt", "plain.txt"},
      {"sub/dir/f.txt", "sub/dir/f.txt"},
      {"C:/Windows/x.dll", "Windows/x.dll"},
      {"c:x.dll", "x.dll"},
      {"/abs/y.txt", "abs/y.txt"},
      {"//twice/y.txt", "twice/y.txt"},
      {"a/../../b.txt", "b.txt"},
      {"x/../y/z.txt", "y/z.txt"},
      {"../up.txt", "up.txt"},
      {"..\\..\\up.txt", "up.txt"},
      {"a\\b\\c.txt", "a/b/c.txt"},
      {"a\\..\\b.txt", "b.txt"},
      {"a/..\\b.txt", "b.txt"},
      {"a\\../b.txt", "b.txt"},
      {"\\\\server\\share\\f.txt", "server/share/f.txt"},
      {"D:\\..\\..\\evil.txt", "evil.txt"},
      {"/../C:/x/../../y", "y"},
      {"é:accent.txt", "accent.txt"},
      {"dots..txt", "dots..txt"},
      {"..hidden", "..hidden"},
      {"folder/", "folder/"},
      {"", ""},
  };
  for (const auto& test_case : kCases) {
    EXPECT_EQ(CleanEntryName(test_case.stored), test_case.cleaned) << test_case.stored;
  }
}

// Whatever the stored name, no step of the cleaned name climbs out of the base folder.
TEST(CleanEntryNameTest, NoCleanedNameClimbsAboveTheBase) {
  // Three pieces and two separators from these lists give 6 * 2 * 6 * 2 * 6 = 864 stored names.
  // The empty piece produces leading and doubled separators, "C:" a drive prefix in the middle of
  // a name, and "b.." a step that only looks like a climb.
  const std::vector<std::string> pieces = {"..", ".", "a", "C:", "", "b.."};
  const std::vector<std::string> separators = {"/", "\\"};
  for (const auto& p1 : pieces)
    for (const auto& s1 : separators)
      for (const auto& p2 : pieces)
        for (const auto& s2 : separators)
          for (const auto& p3 : pieces) {
            // The fixed "/x" keeps a last piece of ".." followed by a separator, so it is a real
            // climbing step in the stored name.
            std::string stored = p1 + s1 + p2 + s2 + p3 + "/x";
            std::string cleaned = CleanEntryName(stored);
            ASSERT_EQ(cleaned.find('\\'), std::string::npos) << stored;
            ASSERT_FALSE(!cleaned.empty() && cleaned[0] == '/') << stored;
            // Depth below the base folder after each step: a named step adds 1, ".." takes 1 away,
            // an empty step or "." changes nothing. "a/../x" runs 1, 0, 1.
            int depth = 0;
            size_t start = 0;
            // The last step has no "/" after it: end then becomes the size and start the size + 1,
            // which ends the loop. A name ending in "/" yields one more, empty step that counts 0.
            while (start <= cleaned.size()) {
              size_t end = cleaned.find('/', start);
              if (end == std::string::npos) end = cleaned.size();
              std::string step = cleaned.substr(start, end - start);
              depth += step == ".." ? -1 : (step.empty() || step == ".") ? 0 : 1;
              // Checked after each step and not just at the end, because "../a" would finish at 0
              // although it had been at -1 on the way.
              ASSERT_GE(depth, 0) << stored << " -> " << cleaned;
              start = end + 1;
            }
          }
}

// Shared setup: each test gets its own temporary folder with the package at update.zip and the
// installation under install/. The install folder is not made here. A first extraction makes it,
// and tests that need something in it beforehand call mkdir themselves.
class PackageReaderTest : public ::testing::Test {
 protected:
  // An empty relative gives the installation folder itself with a trailing "/", as the mkdir and
  // listing calls use it.
  std::string Install(const std::string& relative) const {
    return folder_.Path("install/" + relative);
  }

  /// Writes the archive, opens it and points the reader at the installation folder.
  void OpenArchive(const std::vector<ZipFixtureEntry>& entries) {
    // A failed ASSERT returns from this helper only and the calling test goes on, so the test's
    // own assertions after it may fail as well. The same package path is overwritten on each call,
    // and tests that call it in a loop close the reader first.
    ASSERT_TRUE(WriteFileBytes(package_, BuildZip(entries)));
    ASSERT_TRUE(reader_.Open(package_));
    reader_.SetBaseFolder(folder_.Path("install"));
  }

  /// Extracts every entry in order; the first failure ends it and is returned.
  ExtractResult ExtractAll() {
    // For index -1 the index field carries the number of entries, which bounds the loop below.
    PackageEntry count;
    if (!reader_.DescribeEntry(-1, &count)) return ExtractResult::kEntryNotReadable;
    for (int32_t index = 0; index < count.index; ++index) {
      PackageEntry entry;
      if (!reader_.DescribeEntry(index, &entry)) return ExtractResult::kEntryNotReadable;
      // The cleaned name from DescribeEntry is passed on, not the stored one, so the tests cover
      // cleaning and extraction together.
      ExtractResult result = reader_.ExtractEntry(index, entry.name);
      if (result != ExtractResult::kOk) return result;
    }
    return ExtractResult::kOk;
  }

  std::vector<std::string> LeftoverTemporaries(const std::string& folder) const {
    std::vector<std::string> found;
    for (const std::string& name : ListFolder(folder)) {
      // rfind with position 0 tries the match at the start only, so this is a test for the prefix.
      // The reader puts its temporary file beside the target, so callers pass the target's folder.
      if (name.rfind(".pelmo-install-", 0) == 0) found.push_back(name);
    }
    return found;
  }

  // Declaration order matters: package_ is built from folder_, so folder_ has to come first.
  // Destruction runs the other way, and reader_ goes before the folder that holds its archive.
  TempFolder folder_ = TempFolder::CreateOrDie();
  std::string package_ = folder_.Path("update.zip");
  PackageReader reader_;
};

// made_by holds the host in its high byte and the ZIP version in its low byte (3 << 8 | 20 is
// Unix, version 2.0). A Unix host keeps its mode in the upper 16 bits of external, a DOS-style
// host its attributes in the low byte. Clearing the write bits of group and other turns 0777 into
// 0755 and 0070 into 0050, and an owner without write gives the read-only attribute.
// "unix-without-mode" has an empty upper half, so its low byte decides as for DOS: 0x01 becomes
// 0444.
TEST_F(PackageReaderTest, AttributesAndModesFromUnixAndDosHosts) {
  const struct {
    const char* name;
    uint16_t made_by;
    uint32_t external;
    uint32_t attributes;
    uint32_t mode;
  } kCases[] = {
      {"unix-writable", 3 << 8 | 20, 0100644u << 16, kAttributeArchive, 0644},
      {"unix-program", 3 << 8 | 20, 0100755u << 16, kAttributeArchive, 0755},
      {"unix-read-only", 3 << 8 | 20, 0100444u << 16, kAttributeArchive | kAttributeReadOnly, 0444},
      {"unix-group-only", 3 << 8 | 20, 0100070u << 16, kAttributeArchive | kAttributeReadOnly,
       0050},
      // Group and other never write: another local user could replace the browser.
      {"unix-world-writable", 3 << 8 | 20, 0100777u << 16, kAttributeArchive, 0755},
      {"unix-group-writable", 3 << 8 | 20, 0100664u << 16, kAttributeArchive, 0644},
      {"dos-read-only", 0 << 8 | 20, 0x21, kAttributeArchive | kAttributeReadOnly, 0444},
      {"dos-writable", 0 << 8 | 20, 0x20, kAttributeArchive, 0644},
      {"ntfs-hidden-system", 11 << 8 | 20, 0x06, kAttributeHidden | kAttributeSystem, 0644},
      {"vfat-plain", 14 << 8 | 20, 0x00, 0, 0644},
      {"os2-read-only", 7 << 8 | 20, 0x01, kAttributeReadOnly, 0444},
      {"unix-without-mode", 3 << 8 | 20, 0x01, kAttributeReadOnly, 0444},
      {"mac-writable", 19 << 8 | 20, 0100600u << 16, kAttributeArchive, 0600},
  };
  std::vector<ZipFixtureEntry> entries;
  for (const auto& test_case : kCases) {
    // The name doubles as the content, so data written under another entry's name would show when
    // the file is read back.
    ZipFixtureEntry entry = ZipFile(test_case.name, test_case.name);
    entry.made_by = test_case.made_by;
    entry.external_attributes = test_case.external;
    entries.push_back(entry);
  }
  OpenArchive(entries);
  ASSERT_EQ(ExtractAll(), ExtractResult::kOk);
  for (size_t i = 0; i < std::size(kCases); ++i) {
    PackageEntry entry;
    // The archive stands on the last entry after ExtractAll, so describing from 0 again also
    // covers going back.
    ASSERT_TRUE(reader_.DescribeEntry(static_cast<int32_t>(i), &entry));
    EXPECT_EQ(entry.attributes, kCases[i].attributes) << kCases[i].name;
    EXPECT_EQ(entry.mode, kCases[i].mode) << kCases[i].name;
    struct stat status;
    ASSERT_EQ(stat(Install(kCases[i].name).c_str(), &status), 0) << kCases[i].name;
    EXPECT_TRUE(S_ISREG(status.st_mode)) << kCases[i].name;
    // The mask 07777 takes in setuid, setgid and sticky, so one of these left on the file would
    // fail the comparison too.
    EXPECT_EQ(status.st_mode & 07777, kCases[i].mode) << kCases[i].name;
    // A mode that gives its owner no read (0050) keeps out all but root: the content is read
    // with the owner's read added.
    if ((status.st_mode & S_IRUSR) == 0) {
      // 0050 becomes 0450 here. The mode has already been compared, so this change cannot hide a
      // wrong one.
      ASSERT_EQ(chmod(Install(kCases[i].name).c_str(), (status.st_mode & 07777) | S_IRUSR), 0);
    }
    EXPECT_EQ(ReadFileBytes(Install(kCases[i].name)), std::string(kCases[i].name));
  }
}

TEST_F(PackageReaderTest, SpecialModeBitsAreNotInstalled) {
  // The entry asks for 04755. Only the 04000 bit should be lost, leaving 0755.
  OpenArchive({ZipFile("setuid", "x", 04755)});
  ASSERT_EQ(ExtractAll(), ExtractResult::kOk);
  struct stat status;
  ASSERT_EQ(stat(Install("setuid").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0755u);
}

// Packs each time as four bytes, lowest first, as ZIP extra fields store numbers: 1600000000 is
// 0x5f5e1000 and gives 00 10 5e 5f. Used for the "UX" blocks, which are put together by hand.
std::string Times(const std::vector<int32_t>& times) {
  std::string bytes;
  for (int32_t time : times) {
    for (int i = 0; i < 4; ++i)
      bytes.push_back(static_cast<char>(static_cast<uint32_t>(time) >> (8 * i)));
  }
  return bytes;
}

TEST_F(PackageReaderTest, DosTimeIsLocalTimeAndTimestampBlockOverridesIt) {
  // 14 March 2021, 15:09:26 local time: tm counts months from 0 and years from 1900. The cases
  // without a usable block expect this moment, so it has to match the DOS date and time that the
  // fixture gives its entries. DOS times count in steps of two seconds, hence an even second.
  struct tm local = {};
  local.tm_year = 2021 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 14;
  local.tm_hour = 15;
  local.tm_min = 9;
  local.tm_sec = 26;
  // -1 lets mktime work out whether daylight saving applied on that date in the zone the test runs
  // in.
  local.tm_isdst = -1;
  const int64_t dos = mktime(&local);
  // The three values differ from each other and from the DOS time, so a time put into the wrong
  // field is noticed.
  const int32_t modified = 1600000000, accessed = 1500000000, created = 1400000000;

  // Flag bits 1, 2 and 4 promise modification, access and creation time, in that order in the
  // block. In "short-block" the claimed length 5 is one flag byte and one time, so only the
  // modification time counts. The "UX" length 0x0c is two times of 4 bytes plus two ids of 2.
  // "ut-before-ux" puts the access time into both "UX" fields, so a reader that preferred "UX"
  // would return the wrong modification time. Literals with zero bytes carry an explicit length,
  // else the string would end at the first one.
  const struct {
    const char* name;
    std::string extra;
    int64_t modification, access, creation;
  } kCases[] = {
      {"dos-only", "", dos, dos, dos},
      {"modified-only", TimestampExtra(1, {modified}), modified, dos, dos},
      {"all-three", TimestampExtra(7, {modified, accessed, created}), modified, accessed, created},
      {"access-only", TimestampExtra(2, {accessed}), dos, accessed, dos},
      // The flags promise three times, the block holds one.
      {"short-block", TimestampExtra(7, {modified, accessed}, 5), modified, dos, dos},
      // The extra field ends inside the block.
      {"cut-field", TimestampExtra(3, {modified}), modified, dos, dos},
      {"after-other-block", std::string("\x01\x00\x04\x00zzzz", 8) + TimestampExtra(1, {modified}),
       modified, dos, dos},
      {"first-block-counts", TimestampExtra(1, {modified}) + TimestampExtra(2, {accessed}),
       modified, dos, dos},
      {"no-room-for-flags", std::string("UT\x00\x00", 4), dos, dos, dos},
      // The older Info-ZIP block: access, then modification time (then user and group).
      {"ux-block",
       std::string("UX\x0c\x00", 4) + Times({accessed, modified}) + "\xe8\x03\xe8\x03", modified,
       accessed, dos},
      {"ut-before-ux", std::string("UX\x08\x00", 4) + Times({accessed, accessed}) +
           TimestampExtra(1, {modified}),
       modified, dos, dos},
      // A block that claims more than the field holds ends the walk.
      {"block-beyond-field", std::string("\x01\x00\xff\xffzzzz", 8), dos, dos, dos},
  };
  std::vector<ZipFixtureEntry> entries;
  for (const auto& test_case : kCases) {
    ZipFixtureEntry entry = ZipFile(test_case.name, "content");
    // The block goes into the local header's extra field, so the reader has to visit the local
    // header to find it.
    entry.local_extra = test_case.extra;
    entries.push_back(entry);
  }
  OpenArchive(entries);
  ASSERT_EQ(ExtractAll(), ExtractResult::kOk);
  for (size_t i = 0; i < std::size(kCases); ++i) {
    PackageEntry entry;
    ASSERT_TRUE(reader_.DescribeEntry(static_cast<int32_t>(i), &entry));
    EXPECT_EQ(entry.modification_time, kCases[i].modification) << kCases[i].name;
    EXPECT_EQ(entry.access_time, kCases[i].access) << kCases[i].name;
    EXPECT_EQ(entry.creation_time, kCases[i].creation) << kCases[i].name;
    struct stat status;
    ASSERT_EQ(stat(Install(kCases[i].name).c_str(), &status), 0);
    EXPECT_EQ(status.st_mtime, kCases[i].modification) << kCases[i].name;
    // This test does not read the files' contents, since reading a file may move its access time
    // before it is compared.
    EXPECT_EQ(status.st_atime, kCases[i].access) << kCases[i].name;
  }
}

TEST_F(PackageReaderTest, FoldersAreMadeForEntriesAndDirectoryEntries) {
  // The stored name uses "\" and must end in the same sub/dir folder as the entry named with "/".
  ZipFixtureEntry deflated = ZipFile("sub\\dir\\deflated.txt", std::string(50000, 'z'));
  deflated.deflate = true;
  // A file without data still has to be created, and its time set from the block.
  ZipFixtureEntry empty = ZipFile("sub/empty.txt", "");
  empty.local_extra = TimestampExtra(1, {1234567890});
  OpenArchive({ZipFile("sub/dir/f.txt", "deep"), ZipFolder("empty/"), deflated, empty,
               ZipFile("../../escape.txt", "kept inside")});
  ASSERT_EQ(ExtractAll(), ExtractResult::kOk);
  EXPECT_EQ(ReadFileBytes(Install("sub/dir/f.txt")), std::string("deep"));
  EXPECT_EQ(ReadFileBytes(Install("sub/dir/deflated.txt")), std::string(50000, 'z'));
  EXPECT_EQ(ReadFileBytes(Install("sub/empty.txt")), std::string());
  EXPECT_EQ(ReadFileBytes(Install("escape.txt")), std::string("kept inside"));
  // "../../escape.txt" is cleaned to "escape.txt", so the file belongs in install/ and not in the
  // folder above it.
  EXPECT_FALSE(FileExists(folder_.Path("escape.txt")));
  struct stat status;
  ASSERT_EQ(stat(Install("empty").c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  ASSERT_EQ(stat(Install("sub/empty.txt").c_str(), &status), 0);
  EXPECT_EQ(status.st_mtime, 1234567890);
  EXPECT_TRUE(LeftoverTemporaries(Install("sub/dir")).empty());
}

// Java, Go and .NET writers, among others, mark a folder entry by its trailing separator
// alone: DOS-style attributes without the folder bit, or a Unix host that recorded no mode.
TEST_F(PackageReaderTest, FolderEntriesMarkedOnlyByTheirName) {
  // Each row pairs a folder marking with the folder it must produce. Whatever the external
  // attributes say, the trailing "/" or "\" has to make it a folder.
  const struct {
    const char* name;
    uint16_t made_by;
    uint32_t external;
    const char* folder;
  } kCases[] = {
      {"dos-folder/", 0 << 8 | 20, 0x00, "dos-folder"},
      {"ntfs-folder\\", 11 << 8 | 20, 0x20, "ntfs-folder"},
      {"unix-without-mode/", 3 << 8 | 20, 0x00, "unix-without-mode"},
      {"read-only/nested/", 0 << 8 | 20, 0x01, "read-only/nested"},
      // A Unix mode without the folder's type bits (Java's zipfs with POSIX attributes), and
      // one that even says "regular file": the separator decides.
      {"mode-without-type/", 3 << 8 | 20, 0755u << 16, "mode-without-type"},
      {"mode-says-file/", 3 << 8 | 20, 0100644u << 16, "mode-says-file"},
  };
  std::vector<ZipFixtureEntry> entries;
  for (const auto& test_case : kCases) {
    // ZipFile is used with the separator in the name, and the attributes are then overwritten, so
    // the row alone decides how the entry is marked.
    ZipFixtureEntry entry = ZipFile(test_case.name, "");
    entry.made_by = test_case.made_by;
    entry.external_attributes = test_case.external;
    entries.push_back(entry);
    // A file inside shows that the folder is usable: had the entry become a regular file, this one
    // could not be created. It also shows that the read-only attribute does not keep the owner
    // from writing into "read-only/nested".
    entries.push_back(ZipFile(std::string(test_case.folder) + "/inside.txt", test_case.name));
  }
  OpenArchive(entries);
  ASSERT_EQ(ExtractAll(), ExtractResult::kOk);
  for (size_t i = 0; i < std::size(kCases); ++i) {
    PackageEntry entry;
    // Each case added two entries, the folder at 2 * i and its file at 2 * i + 1.
    ASSERT_TRUE(reader_.DescribeEntry(static_cast<int32_t>(2 * i), &entry));
    EXPECT_TRUE(entry.attributes & kAttributeDirectory) << kCases[i].name;
    struct stat status;
    ASSERT_EQ(stat(Install(kCases[i].folder).c_str(), &status), 0) << kCases[i].name;
    EXPECT_TRUE(S_ISDIR(status.st_mode)) << kCases[i].name;
    EXPECT_EQ(ReadFileBytes(Install(std::string(kCases[i].folder) + "/inside.txt")),
              std::string(kCases[i].name));
  }
}

TEST_F(PackageReaderTest, DescribeCountsPositionsAndRejectsBadIndexes) {
  OpenArchive({ZipFile("a", "1"), ZipFile("b", "22"), ZipFile("c", "333")});
  PackageEntry entry;
  ASSERT_TRUE(reader_.DescribeEntry(-1, &entry));
  EXPECT_EQ(entry.index, 3);
  EXPECT_TRUE(entry.name.empty());
  // The order covers a jump forward, a jump back, a step to the next entry and the same entry
  // twice, which take different ways through the reader's remembered position.
  for (int32_t index : {2, 0, 1, 1, 2}) {
    ASSERT_TRUE(reader_.DescribeEntry(index, &entry)) << index;
    EXPECT_EQ(entry.index, index);
    // Names and sizes follow from the index: 2 must give "c" with 3 bytes.
    EXPECT_EQ(entry.name, std::string(1, static_cast<char>('a' + index)));
    EXPECT_EQ(entry.uncompressed_size, static_cast<uint64_t>(index + 1));
  }
  // -1 is valid for describing, so -2 is the first bad index below, and 3 the first one past three
  // entries.
  EXPECT_FALSE(reader_.DescribeEntry(-2, &entry));
  EXPECT_FALSE(reader_.DescribeEntry(3, &entry));
  EXPECT_EQ(reader_.ExtractEntry(3, "x"), ExtractResult::kBadIndex);
  // The pseudo-entry can be described but has no data, so extraction refuses -1.
  EXPECT_EQ(reader_.ExtractEntry(-1, "x"), ExtractResult::kBadIndex);
  // Extracting out of order works too.
  EXPECT_EQ(reader_.ExtractEntry(2, "third"), ExtractResult::kOk);
  EXPECT_EQ(reader_.ExtractEntry(0, "first"), ExtractResult::kOk);
  EXPECT_EQ(ReadFileBytes(Install("third")), std::string("333"));
  EXPECT_EQ(ReadFileBytes(Install("first")), std::string("1"));
  // An absolute name is used as it is, its folders made without the base.
  EXPECT_EQ(reader_.ExtractEntry(1, folder_.Path("elsewhere/second")), ExtractResult::kOk);
  EXPECT_EQ(ReadFileBytes(folder_.Path("elsewhere/second")), std::string("22"));
}

// An entry that cannot be described still moves the archive; the entry described before it
// must not be extracted from the new position.
TEST_F(PackageReaderTest, FailedDescribeLeavesNoStaleEntry) {
  // A name of 5000 characters is more than the reader accepts, which makes describing entry 1 fail
  // after the archive has moved to it.
  const std::string too_long_name(5000, 'n');
  OpenArchive({ZipFile("first", "first data"), ZipFile(too_long_name, "second data")});
  PackageEntry entry;
  ASSERT_TRUE(reader_.DescribeEntry(0, &entry));
  EXPECT_FALSE(reader_.DescribeEntry(1, &entry));
  // Entry 0 was described last with success, but the archive now stands on entry 1. The reader has
  // to move back first, or "second data" would be read for "first".
  EXPECT_EQ(reader_.ExtractEntry(0, "first"), ExtractResult::kOk);
  EXPECT_EQ(ReadFileBytes(Install("first")), std::string("first data"));
}

TEST_F(PackageReaderTest, ZeroEntriesAndFilesThatAreNoArchive) {
  // An archive with no entries is still valid: it opens, its count is 0, and index 0 is already
  // past the end.
  OpenArchive({});
  PackageEntry entry;
  ASSERT_TRUE(reader_.DescribeEntry(-1, &entry));
  EXPECT_EQ(entry.index, 0);
  EXPECT_FALSE(reader_.DescribeEntry(0, &entry));
  reader_.Close();

  // An error page saved in place of a package, an empty file, and a file that ends after the first
  // two signature letters.
  for (const std::string& bytes :
       {std::string("<html><body>404 Not Found</body></html>"), std::string(), std::string("PK")}) {
    ASSERT_TRUE(WriteFileBytes(package_, bytes));
    EXPECT_FALSE(reader_.Open(package_)) << bytes;
  }
  EXPECT_FALSE(reader_.Open(folder_.Path("missing.zip")));
}

// Failing entries never touch what is installed under their name, and leave nothing behind.
TEST_F(PackageReaderTest, FailingEntriesLeaveTheOldTargetAlone) {
  ZipFixtureEntry bad_crc = ZipFile("target.txt", "new content");
  bad_crc.stored_crc = 0x12345678;
  ZipFixtureEntry encrypted = ZipFile("target.txt", "new content");
  // Bit 0 of the general purpose flags marks an encrypted entry. The flag alone has to be enough
  // for a refusal.
  encrypted.flags = 1;
  ZipFixtureEntry link = ZipFile("target.txt", "/etc/passwd");
  // 0120777 is the Unix type for a symbolic link with mode 0777, so the data is taken as the
  // link's target. It is refused on two counts: the target is absolute, and the name is already
  // taken by the old file.
  link.external_attributes = 0120777u << 16;
  ZipFixtureEntry broken_deflate = ZipFile("target.txt", "new content");
  broken_deflate.data = "new content";
  broken_deflate.deflate = true;
  ZipFixtureEntry header_mismatch = ZipFile("target.txt", "new content");
  // The central directory says stored and the local header says deflate (8). The two must agree
  // before data is read.
  header_mismatch.local_method = 8;
  ZipFixtureEntry bzip2_bad_crc = ZipFile("target.txt", "new content");
  bzip2_bad_crc.bzip2 = true;
  bzip2_bad_crc.stored_crc = 0x12345678;
  ZipFixtureEntry deflate64 = ZipFile("target.txt", "new content");
  // Method 9 is Deflate64, which the reader can name but not decode.
  deflate64.method = 9;
  ZipFixtureEntry stored_too_short = ZipFile("target.txt", "new content");
  // stored_size is the size the entry announces. "new content" has 11 bytes, so 100 here and 12
  // for bzip2 below announce too much, while 5 for 100000 bytes announces too little. Both
  // directions must end in kSizeMismatch.
  stored_too_short.stored_size = 100;
  ZipFixtureEntry deflate_too_long = ZipFile("target.txt", std::string(100000, 'n'));
  deflate_too_long.deflate = true;
  deflate_too_long.stored_size = 5;
  ZipFixtureEntry bzip2_too_short = ZipFile("target.txt", "new content");
  bzip2_too_short.bzip2 = true;
  bzip2_too_short.stored_size = 12;

  const struct {
    const char* what;
    ZipFixtureEntry entry;
    ExtractResult expected;
  } kCases[] = {
      {"checksum", bad_crc, ExtractResult::kChecksumMismatch},
      {"encrypted", encrypted, ExtractResult::kEncryptedEntry},
      {"symbolic link", link, ExtractResult::kSymbolicLink},
      {"local header", header_mismatch, ExtractResult::kEntryNotReadable},
      {"bzip2 checksum", bzip2_bad_crc, ExtractResult::kChecksumMismatch},
      {"Deflate64", deflate64, ExtractResult::kUnsupportedMethod},
      {"stored data shorter than its size", stored_too_short, ExtractResult::kSizeMismatch},
      {"deflate data longer than its size", deflate_too_long, ExtractResult::kSizeMismatch},
      {"bzip2 data shorter than its size", bzip2_too_short, ExtractResult::kSizeMismatch},
  };
  for (const auto& test_case : kCases) {
    SCOPED_TRACE(test_case.what);
    reader_.Close();
    // In the first round install/ does not exist and the write fails, so the right-hand side makes
    // the folder and writes again. Later rounds succeed at the first attempt.
    ASSERT_TRUE(WriteFileBytes(Install("target.txt"), "old content") ||
                (mkdir(Install("").c_str(), 0755) == 0 &&
                 WriteFileBytes(Install("target.txt"), "old content")));
    // The failing entry stands between two good ones: before.txt shows that extraction got that
    // far, and the absence of after.txt that it stopped there.
    OpenArchive({ZipFile("before.txt", "written"), test_case.entry, ZipFile("after.txt", "x")});
    EXPECT_EQ(ExtractAll(), test_case.expected);
    EXPECT_EQ(ReadFileBytes(Install("target.txt")), std::string("old content"));
    EXPECT_EQ(ReadFileBytes(Install("before.txt")), std::string("written"));
    EXPECT_FALSE(FileExists(Install("after.txt")));
    EXPECT_TRUE(LeftoverTemporaries(Install("")).empty());
    struct stat status;
    // lstat looks at the name itself. stat would follow a link put there by mistake and report the
    // file behind it.
    ASSERT_EQ(lstat(Install("target.txt").c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    // Removed so that the next round has to write it anew. Left in place, it would satisfy the
    // check even if nothing were extracted.
    unlink(Install("before.txt").c_str());
  }
}

// What ZIP tools write around the archive: a prefix (a self-extracting stub) shifts every
// offset, local extra fields included; bytes after the end record (a pipe's padding) are
// ignored; bzip2 data is decoded.
TEST_F(PackageReaderTest, PrefixesTrailingBytesAndBzip2) {
  ZipFixtureEntry timed = ZipFile("timed.txt", "with a time");
  // This time is in the local extra field, so the right st_mtime below shows that the local header
  // was found at its shifted offset.
  timed.local_extra = TimestampExtra(1, {1600000000});
  // 70003 bytes are more than the 64 KiB buffer holds, so the decoded data has to reach the file
  // in more than one piece.
  ZipFixtureEntry packed = ZipFile("packed.bin", std::string(70000, 'b') + "end");
  packed.bzip2 = true;
  // Built once and then wrapped: the offsets inside still count from the archive's own start, so
  // the prefix makes all of them too small by its length.
  const std::string archive = BuildZip({timed, packed});
  const struct {
    const char* what;
    std::string bytes;
  } kCases[] = {
      {"prefix", "#!/bin/sh\nexit 0\n" + std::string(5000, '\x7f') + archive},
      {"trailing bytes", archive + std::string(10240 - archive.size() % 10240, '\0')},
  };
  for (const auto& test_case : kCases) {
    SCOPED_TRACE(test_case.what);
    reader_.Close();
    ASSERT_TRUE(WriteFileBytes(package_, test_case.bytes));
    ASSERT_TRUE(reader_.Open(package_)) << reader_.open_error();
    reader_.SetBaseFolder(folder_.Path("install"));
    ASSERT_EQ(ExtractAll(), ExtractResult::kOk);
    EXPECT_EQ(ReadFileBytes(Install("timed.txt")), std::string("with a time"));
    EXPECT_EQ(ReadFileBytes(Install("packed.bin")), std::string(70000, 'b') + "end");
    struct stat status;
    ASSERT_EQ(stat(Install("timed.txt").c_str(), &status), 0);
    EXPECT_EQ(status.st_mtime, 1600000000);
  }
}

// An archive whose central directory holds more or fewer entries than its end record announces
// would be installed in part: it is refused as a whole, and says why.
TEST_F(PackageReaderTest, DirectoryThatDisagreesWithTheEndRecordIsRefused) {
  const std::string archive = BuildZip({ZipFile("a", "1"), ZipFile("b", "2"), ZipFile("c", "3")});
  // The end record has 22 bytes when it carries no comment, and it closes the archive.
  const size_t end = archive.size() - 22;
  // One entry too few, one too many, and 0xffff, the value that normally points to a ZIP64 end
  // record. There is none here, so it must be read as a plain 65535.
  for (int announced : {2, 4, 0xffff}) {
    SCOPED_TRACE(announced);
    std::string bytes = archive;
    // The end record counts its entries twice, on this disk at offset 8 and in total at offset 10,
    // each as two bytes with the lower first. Both are changed, so they agree with each other and
    // only the comparison with the directory can fail.
    for (size_t field : {end + 8, end + 10}) {
      bytes[field] = static_cast<char>(announced & 0xff);
      bytes[field + 1] = static_cast<char>(announced >> 8);
    }
    ASSERT_TRUE(WriteFileBytes(package_, bytes));
    EXPECT_FALSE(reader_.Open(package_));
    EXPECT_NE(reader_.open_error().find("holds 3 entries where the end record announces " +
                                        std::to_string(announced)),
              std::string::npos)
        << reader_.open_error();
  }
}

TEST_F(PackageReaderTest, CorruptDeflateDataFails) {
  ZipFixtureEntry entry = ZipFile("bad.bin", std::string(4000, 'q'));
  entry.deflate = true;
  std::string archive = BuildZip({entry});
  // Damage the compressed data right after the local header and name.
  archive[30 + 7 + 2] = static_cast<char>(archive[30 + 7 + 2] ^ 0x5a);
  // The local header has 30 bytes and "bad.bin" 7, so the data begins at offset 37 and the bytes
  // at 39 and 40 are changed.
  archive[30 + 7 + 3] = static_cast<char>(archive[30 + 7 + 3] ^ 0xa5);
  ASSERT_TRUE(WriteFileBytes(package_, archive));
  ASSERT_TRUE(reader_.Open(package_));
  reader_.SetBaseFolder(folder_.Path("install"));
  ExtractResult result = ExtractAll();
  // Damaged bits may break the deflate stream or may still decode to other bytes, which the CRC-32
  // then catches, so either result is right.
  EXPECT_TRUE(result == ExtractResult::kInflateFailed || result == ExtractResult::kChecksumMismatch)
      << DescribeExtractResult(result);
  EXPECT_FALSE(FileExists(Install("bad.bin")));
}

// A link already in the folder is replaced by the entry, never written through.
TEST_F(PackageReaderTest, WritesDoNotFollowLinksAtTheTarget) {
  ASSERT_EQ(mkdir(Install("").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileBytes(folder_.Path("outside.txt"), "outside"));
  // The link leads out of the installation folder, so writing through it would change outside.txt.
  ASSERT_EQ(symlink(folder_.Path("outside.txt").c_str(), Install("link.txt").c_str()), 0);
  OpenArchive({ZipFile("link.txt", "from the package")});
  ASSERT_EQ(ExtractAll(), ExtractResult::kOk);
  EXPECT_EQ(ReadFileBytes(folder_.Path("outside.txt")), std::string("outside"));
  struct stat status;
  // With stat a surviving link would pass as a regular file, because outside.txt is one.
  ASSERT_EQ(lstat(Install("link.txt").c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(ReadFileBytes(Install("link.txt")), std::string("from the package"));
}

TEST_F(PackageReaderTest, TargetsThatCannotBeCreated) {
  ASSERT_EQ(mkdir(Install("").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Install("taken").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileBytes(Install("plainfile"), "x"));
  // "taken" is a folder, which a file cannot be renamed over. "plainfile" is a file, so no folder
  // for inside.txt can be made under that name.
  for (const char* name : {"taken", "plainfile/inside.txt"}) {
    SCOPED_TRACE(name);
    reader_.Close();
    OpenArchive({ZipFile(name, "data")});
    EXPECT_EQ(ExtractAll(), ExtractResult::kTargetNotCreatable);
  }
  EXPECT_TRUE(LeftoverTemporaries(Install("")).empty());
}

// The reader starts in the current folder, and an empty base folder keeps it there.
TEST_F(PackageReaderTest, EmptyBaseFolderIsTheCurrentFolder) {
  ASSERT_EQ(mkdir(Install("").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileBytes(package_, BuildZip({ZipFile("sub/here.txt", "here")})));
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof(saved)), nullptr);
  // The current folder belongs to the whole process. Until it is set back, results are only stored
  // in locals: a failing ASSERT would return early and leave later tests running in this folder.
  ASSERT_EQ(chdir(Install("").c_str()), 0);
  // A reader of its own, constructed after chdir, because the starting base is the folder that is
  // current at construction. The fixture's reader_ was built before that.
  PackageReader reader;
  const std::string starting_base = reader.base_folder();
  reader.SetBaseFolder("");
  const std::string empty_base = reader.base_folder();
  bool opened = reader.Open(package_);
  // If the archive did not open, kBadIndex only fills the variable. ASSERT_TRUE(opened) below
  // reports the real failure first.
  ExtractResult result = opened ? reader.ExtractEntry(0, "sub/here.txt") : ExtractResult::kBadIndex;
  reader.Close();
  ASSERT_EQ(chdir(saved), 0);
  // getcwd gives a path without symbolic links, while the temporary folder's path may contain
  // some, so it is resolved before comparing. With a null buffer realpath allocates the result,
  // which is freed below.
  char* real_install = realpath(Install("").c_str(), nullptr);
  ASSERT_NE(real_install, nullptr);
  EXPECT_EQ(starting_base, std::string(real_install) + "/");
  free(real_install);
  EXPECT_EQ(empty_base, "");
  ASSERT_TRUE(opened);
  EXPECT_EQ(result, ExtractResult::kOk);
  EXPECT_EQ(ReadFileBytes(Install("sub/here.txt")), std::string("here"));
}

TEST(EnsureFolderTest, MakesEveryMissingLevel) {
  TempFolder folder = TempFolder::CreateOrDie();
  // Not even base/ exists yet, so four levels have to be made, and the trailing "/" must not count
  // as a further one.
  EnsureFolder(folder.Path("base/"), "one/two/three/");
  struct stat status;
  EXPECT_EQ(stat(folder.Path("base/one/two/three").c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  // With an empty base the second argument is used as it stands, here an absolute path without a
  // trailing "/".
  EnsureFolder("", folder.Path("absolute/x"));
  EXPECT_EQ(stat(folder.Path("absolute/x").c_str(), &status), 0);
  // An empty relative folder asks for nothing below the base, which must simply still be there
  // afterwards.
  EnsureFolder(folder.Path("base/"), "");
  EXPECT_EQ(stat(folder.Path("base").c_str(), &status), 0);
}

}  // namespace
