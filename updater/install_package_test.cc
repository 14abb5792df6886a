// SPDX-License-Identifier: Apache-2.0
#include "install_package.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_folder.h"
#include "zip_fixture.h"

namespace {

using pelmo_testing::FileExists;
using pelmo_testing::ReadFileBytes;
using pelmo_testing::TempFolder;
using pelmo_testing::WriteFileBytes;

// Builds small ZIP packages in memory, signs them with a test key and installs them over a scratch
// folder, then checks the folder's contents, modes and links. The options set no file system, so
// the moves, links and modes are real ones. A successful run is judged by what stands in the
// folder afterwards, a refused one by the reason it reports and by what it left there.
// WriteSignedPackage has to come before InstallPackage, and since the tests share one package
// path, each writing replaces the package before it.
class InstallPackageTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so no test goes on without its
  // installation folder.
  void SetUp() override { ASSERT_EQ(mkdir(install_.c_str(), 0755), 0); }

  std::string Installed(const std::string& relative) const { return install_ + "/" + relative; }

  // Declared before the two paths, because members are initialised in order of declaration and
  // both paths are asked from this folder.
  TempFolder folder_ = TempFolder::CreateOrDie();
  std::string package_ = folder_.Path("update.zip");
  // Beside the package, not around it, so that listings and snapshots of the installation never
  // contain the package itself.
  std::string install_ = folder_.Path("install");
};

// Covers the kinds of change a plan can meet: Pelmo replaces a file and gets a backup, lib is a
// new folder, the library and empty.txt are new files, and old.txt is in no step and must stay.
// With default options no version is compared and the work folder goes at once.
TEST_F(InstallPackageTest, SignedPackageIsInstalled) {
  ASSERT_TRUE(WriteFileBytes(Installed("old.txt"), "old installation file"));
  ASSERT_TRUE(WriteFileBytes(Installed("Pelmo"), "old browser"));
  ASSERT_TRUE(WriteSignedPackage(
      package_, BuildZip({ZipFile("Pelmo", "new browser", 0755), ZipFolder("lib/"),
                          ZipFile("lib/libpelmo.so", "library"), ZipFile("empty.txt", "")})));
  std::string error;
  ASSERT_TRUE(InstallPackage(package_, install_, TestKey().public_key, {}, nullptr, &error))
      << error;
  EXPECT_EQ(ReadFileBytes(Installed("Pelmo")), std::string("new browser"));
  EXPECT_EQ(ReadFileBytes(Installed("lib/libpelmo.so")), std::string("library"));
  EXPECT_EQ(ReadFileBytes(Installed("empty.txt")), std::string());
  EXPECT_EQ(ReadFileBytes(Installed("old.txt")), std::string("old installation file"));
  struct stat status;
  ASSERT_EQ(stat(Installed("Pelmo").c_str(), &status), 0);
  // The staged file is renamed into place, so the mode it got in the staging folder is the one
  // seen here, not that of the old browser.
  EXPECT_EQ(status.st_mode & 0777, 0755u);
  // Nothing of the installer's bookkeeping stays, not even the Resource folder it worked in.
  EXPECT_EQ(pelmo_testing::ListFolder(install_),
            (std::vector<std::string>{"Pelmo", "empty.txt", "lib", "old.txt"}));
}

// Modes that keep the browser running and its folder its owner's: group and other never
// write, folders keep their other bits, and an entry without a Unix mode (Windows tools, Java's
// writers) takes the mode of the file it replaces.
TEST_F(InstallPackageTest, ModesKeepTheProgramsRunningAndTheFolderPrivate) {
  ASSERT_TRUE(WriteFileBytes(Installed("Pelmo"), "old browser"));
  // Set with chmod because a mode given at creation would pass through the umask, and the cases
  // below rely on the exact old modes.
  ASSERT_EQ(chmod(Installed("Pelmo").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileBytes(Installed("PelmoUpdate"), "old updater"));
  ASSERT_EQ(chmod(Installed("PelmoUpdate").c_str(), 0700), 0);
  ASSERT_TRUE(WriteFileBytes(Installed("shared.txt"), "old"));
  ASSERT_EQ(chmod(Installed("shared.txt").c_str(), 0666), 0);
  // Puts the host system in the high byte of made_by and 20 in the low one: host 3 gives 3 << 8 |
  // 20 = 788. The attributes passed in leave the upper 16 bits zero, so even a Unix host carries
  // no mode.
  auto without_mode = [](ZipFixtureEntry entry, uint16_t host, uint32_t attributes) {
    entry.made_by = static_cast<uint16_t>(host << 8 | 20);
    entry.external_attributes = attributes;
    return entry;
  };
  // A Unix mode sits in the upper 16 bits with the directory type, above the DOS directory bit:
  // 0700 becomes 040700 << 16 | 0x10 = 0x41C00010.
  auto folder = [](const std::string& name, uint32_t mode) {
    ZipFixtureEntry entry = ZipFolder(name);
    entry.external_attributes = (040000u | mode) << 16 | 0x10;
    return entry;
  };
  // The expected mode drops write for group and other, also when it is inherited: 0777 gives 0755,
  // and the old 0666 of shared.txt gives 0644. A folder gains the owner's write bit, 0555 to 0755,
  // without which nothing could be moved into it. The last row has attributes of 0, so only its
  // trailing slash marks it as a folder.
  const struct {
    ZipFixtureEntry entry;
    const char* name;
    mode_t mode;
  } kCases[] = {
      {without_mode(ZipFile("Pelmo", "new"), 0, 0x20), "Pelmo", 0755},
      {without_mode(ZipFile("PelmoUpdate", "new"), 3, 0x20), "PelmoUpdate", 0700},
      {without_mode(ZipFile("shared.txt", "new"), 0, 0x20), "shared.txt", 0644},
      {without_mode(ZipFile("new.txt", "new"), 0, 0x20), "new.txt", 0644},
      {without_mode(ZipFile("read-only.txt", "new"), 11, 0x21), "read-only.txt", 0444},
      {ZipFile("world-writable", "new", 0777), "world-writable", 0755},
      {ZipFile("group-writable", "new", 0664), "group-writable", 0644},
      {folder("private/", 0700), "private", 0700},
      {folder("group/", 0750), "group", 0750},
      {folder("open/", 0777), "open", 0755},
      {folder("read-only-folder/", 0555), "read-only-folder", 0755},
      {without_mode(ZipFile("java-folder/", ""), 3, 0), "java-folder", 0755},
  };
  // One package carries all the cases, which works only while their names differ: a second entry
  // of the same name is refused.
  std::vector<ZipFixtureEntry> entries;
  for (const auto& test_case : kCases) entries.push_back(test_case.entry);
  ASSERT_TRUE(WriteSignedPackage(package_, BuildZip(entries)));
  std::string error;
  // New folders are made under the user's umask, as any other program makes them.
  const mode_t user_umask = umask(022);
  // The result is kept and asserted later, since a failing ASSERT returns at once and would leave
  // the changed umask to the whole process.
  const bool installed =
      InstallPackage(package_, install_, TestKey().public_key, {}, nullptr, &error);
  umask(user_umask);
  ASSERT_TRUE(installed) << error;
  for (const auto& test_case : kCases) {
    struct stat status;
    ASSERT_EQ(lstat(Installed(test_case.name).c_str(), &status), 0) << test_case.name;
    // The mask 07777 also covers the setuid, setgid and sticky bits, so one that slipped through
    // would fail the case.
    EXPECT_EQ(status.st_mode & 07777, test_case.mode) << test_case.name;
  }
}

// Links inside the folder are installed as links, over files and folders alike.
TEST_F(InstallPackageTest, LinksThatStayInsideAreInstalledAsLinks) {
  ASSERT_TRUE(WriteFileBytes(Installed("libvetrin.so"), "a file"));
  // A folder with something in it, to be replaced by a link: the plan makes this a single file
  // step, and one rename sets the whole folder aside.
  ASSERT_EQ(mkdir(Installed("plugins").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileBytes(Installed("plugins/old"), "old"));
  // Mode 0120777 marks an entry as a symbolic link, and its data is the link's target.
  ASSERT_TRUE(WriteSignedPackage(
      package_, BuildZip({ZipFile("lib/libvetrin.so.1.0.0", "library"),
                          ZipFile("lib/libvetrin.so.1", "libvetrin.so.1.0.0", 0120777),
                          ZipFile("libvetrin.so", "lib/libvetrin.so.1", 0120777),
                          ZipFile("plugins", "./lib/", 0120777), ZipFile("lib/self", ".", 0120777),
                          ZipFile("lib/up", "../libvetrin.so", 0120777)})));
  std::string error;
  ASSERT_TRUE(InstallPackage(package_, install_, TestKey().public_key, {}, nullptr, &error))
      << error;
  const auto tree = SnapshotTree(install_);
  EXPECT_EQ(tree.at("lib/libvetrin.so.1"), "link libvetrin.so.1.0.0");
  EXPECT_EQ(tree.at("libvetrin.so"), "link lib/libvetrin.so.1");
  EXPECT_EQ(tree.at("plugins"), "link ./lib/");
  EXPECT_EQ(tree.at("lib/self"), "link .");
  // Reading follows the whole chain: lib/up to libvetrin.so, to lib/libvetrin.so.1, to
  // lib/libvetrin.so.1.0.0. Relative targets must therefore resolve from the final place, not from
  // the staging folder.
  EXPECT_EQ(ReadFileBytes(Installed("lib/up")), std::string("library"));
  EXPECT_EQ(tree.count("plugins/old"), 0u);
}

TEST_F(InstallPackageTest, PackageWithoutEntriesInstallsNothing) {
  ASSERT_TRUE(WriteSignedPackage(package_, BuildZip({})));
  std::string error;
  // An empty plan is still journalled and committed, so it counts as installed. The trailing slash
  // checks that a folder already ending in one is taken as it is.
  EXPECT_TRUE(InstallPackage(package_, install_ + "/", TestKey().public_key, {}, nullptr, &error))
      << error;
}

// Nothing of a package without a valid signature is written.
TEST_F(InstallPackageTest, PackagesWithoutValidSignatureWriteNothing) {
  const std::string archive = BuildZip({ZipFile("Pelmo", "replaced", 0755)});
  ASSERT_TRUE(WriteSignedPackage(package_, archive));
  std::string signed_bytes = *ReadFileBytes(package_);
  std::string tampered = signed_bytes;
  // Changes one byte and keeps the length. The search relies on the fixture storing the data
  // uncompressed, so that the word appears literally in the archive.
  tampered[tampered.find("replaced")] = 'R';
  ASSERT_TRUE(WriteSignedPackage(package_, archive, OtherKey()));
  std::string other_key = *ReadFileBytes(package_);

  const struct {
    const char* what;
    std::string bytes;
  } kCases[] = {
      {"unsigned", archive},
      {"tampered byte", tampered},
      {"other key", other_key},
      {"not a ZIP", "<html>404</html>"},
  };
  for (const auto& test_case : kCases) {
    ASSERT_TRUE(WriteFileBytes(package_, test_case.bytes));
    std::string error;
    EXPECT_FALSE(InstallPackage(package_, install_, TestKey().public_key, {}, nullptr, &error))
        << test_case.what;
    EXPECT_FALSE(error.empty()) << test_case.what;
    EXPECT_FALSE(FileExists(Installed("Pelmo"))) << test_case.what;
  }
  // The file cannot be opened, so the run ends before the signature check. The error argument is
  // left at its null default, which the installer must accept when it has a reason to report.
  EXPECT_FALSE(
      InstallPackage(folder_.Path("missing.zip"), install_, TestKey().public_key, {}, nullptr));
}

// A failure at any stage leaves every file as it was, removes what the installation made, and
// leaves none of its bookkeeping.
TEST_F(InstallPackageTest, AFailureLeavesTheFolderAsItWas) {
  ASSERT_TRUE(WriteFileBytes(Installed("first.txt"), "old 1"));
  ASSERT_TRUE(WriteFileBytes(Installed("Pelmo"), "old browser"));
  ASSERT_EQ(mkdir(Installed("lib").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileBytes(Installed("lib/libpelmo.so"), "old library"));
  // There is no Resource folder yet, so the one the installer makes for its work would show up as
  // a difference if it stayed.
  const auto before = SnapshotTree(install_);
  ZipFixtureEntry encrypted = ZipFile("second.txt", "secret");
  // Bit 0 of a ZIP entry's flags says that it is encrypted.
  encrypted.flags = 1;
  ZipFixtureEntry bad_checksum = ZipFile("lib/libpelmo.so", "new library");
  // Does not match the data's real checksum, so the fault appears only once the entry is unpacked.
  bad_checksum.stored_crc = 1;
  ZipFixtureEntry deflate64 = ZipFile("lib/libpelmo.so", "new library");
  deflate64.method = 9;
  // Each reason is a part of the expected message, so a case cannot pass by failing for something
  // else. The target x/../../y in lib would by its text alone end at y inside the folder, yet is
  // refused: were x a link, the climb would start from wherever it points.
  const struct {
    const char* what;
    std::vector<ZipFixtureEntry> entries;
    InstallOptions options;
    const char* reason;
  } kCases[] = {
      {"encrypted entry",
       {ZipFile("first.txt", "1"), encrypted, ZipFile("third.txt", "3")},
       {},
       "encrypted"},
      {"checksum",
       {ZipFile("first.txt", "1"), ZipFile("new/x", "x"), bad_checksum},
       {},
       "checksum"},
      // Links whose target leaves the folder, and entries that would be written through a link.
      {"absolute link",
       {ZipFile("first.txt", "1"), ZipFile("link", "/etc/passwd", 0120777)},
       {},
       "a symbolic link to /etc/passwd, which leaves"},
      {"link that climbs out", {ZipFile("lib/up", "../../outside", 0120777)}, {}, "leaves"},
      {"link that climbs after descending",
       {ZipFile("lib/up", "x/../../y", 0120777)},
       {},
       "leaves"},
      {"entry inside a link",
       {ZipFile("through", "lib", 0120777), ZipFile("through/libpelmo.so", "x")},
       {},
       "inside the symbolic link through"},
      {"attachment link", {ZipFile("Attach.dat", "Pelmo", 0120777)}, {}, "attachment"},
      // Links are staged and undone like files: over a file and over a folder.
      {"links undone",
       {ZipFile("first.txt", "lib/libpelmo.so", 0120777), ZipFile("lib", "Pelmo", 0120777),
        ZipFile("new-link", "first.txt", 0120777), deflate64},
       {},
       "Deflate64"},
      // Either could win a race between the staging threads: a name twice is refused.
      {"a name twice",
       {ZipFile("first.txt", "1"), ZipFile("lib/libpelmo.so", "a"),
        ZipFile("lib/libpelmo.so", "b")},
       {},
       "a second entry named lib/libpelmo.so"},
      {"a name twice once cleaned",
       {ZipFile("lib\\libpelmo.so", "a"), ZipFile("./lib//libpelmo.so", "b")},
       {},
       "a second entry"},
      {"a folder and a file of one name",
       {ZipFolder("first.txt/"), ZipFile("first.txt", "1")},
       {},
       "a second entry"},
      {"Deflate64", {ZipFile("first.txt", "1"), deflate64}, {}, "Deflate64 (9) cannot be decoded"},
      {"into the work folder",
       {ZipFile("Resource/.pelmo-install/journal", "x")},
       {},
       "keeps for itself"},
      // Names the updater keeps for itself, refused before anything is written.
      {"hand-over file",
       {ZipFile("first.txt", "1"), ZipFile("update.tmp", "x")},
       {},
       "keeps for itself"},
      {"package",
       {ZipFile("first.txt", "1"), ZipFile("./update.zip", "x")},
       {},
       "keeps for itself"},
      {"download temporary",
       {ZipFile("first.txt", "1"), ZipFile("update.zip.part-a1B2c3", "")},
       {},
       "keeps for itself"},
      {"replacement temporary",
       {ZipFile("Resource/Update.cfg.Ab12Cd", "x")},
       {},
       "keeps for itself"},
      {"installer temporary", {ZipFile("lib/.pelmo-install-xY12z9", "x")}, {}, "keeps for itself"},
  };
  for (const auto& test_case : kCases) {
    SCOPED_TRACE(test_case.what);
    ASSERT_TRUE(WriteSignedPackage(package_, BuildZip(test_case.entries)));
    std::string error;
    EXPECT_FALSE(InstallPackage(package_, install_, TestKey().public_key, test_case.options,
                                nullptr, &error));
    EXPECT_NE(error.find(test_case.reason), std::string::npos) << error;
    // The folder is not rebuilt between cases, so anything one case leaves behind also fails those
    // after it.
    EXPECT_EQ(SnapshotTree(install_), before);
  }
}

// The installed version is read from the local configuration; the signed version must be
// newer, and becomes the recorded one as the installation's last step.
TEST_F(InstallPackageTest, OnlyANewerSignedVersionInstallsAndIsRecorded) {
  const std::string config = Installed("Resource/Update.cfg");
  // Resource exists beforehand here, so the installer must not count it as its own and remove it
  // at the end.
  ASSERT_EQ(mkdir(Installed("Resource").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileBytes(config, "[Update]\nVesion=3.0.0.0\n"));
  ASSERT_TRUE(WriteFileBytes(Installed("Pelmo"), "old browser"));
  const auto before = SnapshotTree(install_);
  const InstallOptions options = {config, true};
  for (const Version& refused : {Version{1, 5, 0, 0}, Version{3, 0, 0, 0}, Version{2, 9, 9, 9}}) {
    ASSERT_TRUE(WriteSignedPackage(package_, BuildZip({ZipFile("Pelmo", "new browser")}), TestKey(),
                                   refused));
    std::string error;
    EXPECT_FALSE(
        InstallPackage(package_, install_, TestKey().public_key, options, nullptr, &error));
    EXPECT_NE(error.find("not newer"), std::string::npos) << error;
    // The snapshot includes the configuration file, so a refusal must leave the recorded version
    // alone too.
    EXPECT_EQ(SnapshotTree(install_), before);
  }
  ASSERT_TRUE(WriteSignedPackage(package_, BuildZip({ZipFile("Pelmo", "new browser")}), TestKey(),
                                 {3, 0, 0, 1}));
  Version installed{};
  std::string error;
  ASSERT_TRUE(InstallPackage(package_, install_, TestKey().public_key, options, &installed, &error))
      << error;
  EXPECT_EQ(installed, (Version{3, 0, 0, 1}));
  EXPECT_EQ(ReadFileBytes(config), std::string("[Update]\nVesion=3.0.0.1\n"));
  EXPECT_EQ(ReadFileBytes(Installed("Pelmo")), std::string("new browser"));
  // The work folder inside Resource is gone, while Resource and its configuration file stay.
  EXPECT_EQ(pelmo_testing::ListFolder(Installed("Resource")),
            std::vector<std::string>{"Update.cfg"});
}

}  // namespace
