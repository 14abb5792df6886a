#include "install_package.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "temp_folder.h"
#include "zip_fixture.h"

namespace {

using pelmo_testing::FileExists;
using pelmo_testing::ReadFileBytes;
using pelmo_testing::TempFolder;
using pelmo_testing::WriteFileBytes;

class InstallPackageTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(mkdir(install_.c_str(), 0755), 0); }

  std::string Installed(const std::string& relative) const { return install_ + "/" + relative; }

  TempFolder folder_ = TempFolder::CreateOrDie();
  std::string package_ = folder_.Path("update.zip");
  std::string install_ = folder_.Path("install");
};

TEST_F(InstallPackageTest, SignedPackageIsInstalled) {
  ASSERT_TRUE(WriteFileBytes(Installed("old.txt"), "old installation file"));
  ASSERT_TRUE(WriteFileBytes(Installed("Pelmo"), "old browser"));
  ASSERT_TRUE(WriteSignedPackage(
      package_, BuildZip({ZipFile("Pelmo", "new browser", 0755), ZipFolder("lib/"),
                          ZipFile("lib/libpelmo.so", "library"), ZipFile("empty.txt", "")})));
  std::string error;
  ASSERT_TRUE(InstallPackage(package_, install_, TestKey().public_key, &error)) << error;
  EXPECT_EQ(ReadFileBytes(Installed("Pelmo")), std::string("new browser"));
  EXPECT_EQ(ReadFileBytes(Installed("lib/libpelmo.so")), std::string("library"));
  EXPECT_EQ(ReadFileBytes(Installed("empty.txt")), std::string());
  EXPECT_EQ(ReadFileBytes(Installed("old.txt")), std::string("old installation file"));
  struct stat status;
  ASSERT_EQ(stat(Installed("Pelmo").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0755u);
}

TEST_F(InstallPackageTest, PackageWithoutEntriesInstallsNothing) {
  ASSERT_TRUE(WriteSignedPackage(package_, BuildZip({})));
  std::string error;
  EXPECT_TRUE(InstallPackage(package_, install_ + "/", TestKey().public_key, &error)) << error;
}

// Nothing of a package without a valid signature is written.
TEST_F(InstallPackageTest, PackagesWithoutValidSignatureWriteNothing) {
  const std::string archive = BuildZip({ZipFile("Pelmo", "replaced", 0755)});
  ASSERT_TRUE(WriteSignedPackage(package_, archive));
  std::string signed_bytes = *ReadFileBytes(package_);
  std::string tampered = signed_bytes;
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
    EXPECT_FALSE(InstallPackage(package_, install_, TestKey().public_key, &error))
        << test_case.what;
    EXPECT_FALSE(error.empty()) << test_case.what;
    EXPECT_FALSE(FileExists(Installed("Pelmo"))) << test_case.what;
  }
  EXPECT_FALSE(InstallPackage(folder_.Path("missing.zip"), install_, TestKey().public_key));
}

TEST_F(InstallPackageTest, StopsAtTheFirstEntryThatFails) {
  ZipFixtureEntry encrypted = ZipFile("second.txt", "secret");
  encrypted.flags = 1;
  ASSERT_TRUE(WriteSignedPackage(
      package_, BuildZip({ZipFile("first.txt", "1"), encrypted, ZipFile("third.txt", "3")})));
  std::string error;
  EXPECT_FALSE(InstallPackage(package_, install_, TestKey().public_key, &error));
  EXPECT_NE(error.find("encrypted"), std::string::npos) << error;
  EXPECT_EQ(ReadFileBytes(Installed("first.txt")), std::string("1"));
  EXPECT_FALSE(FileExists(Installed("second.txt")));
  EXPECT_FALSE(FileExists(Installed("third.txt")));
}

}  // namespace
