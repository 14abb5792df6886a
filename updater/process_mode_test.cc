// "process_mode" end to end: the real program in an installation folder of its own, with a
// stand-in browser and packages signed by a key of the test.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "temp_folder.h"
#include "zip_fixture.h"

namespace {

using pelmo_testing::ChildProcess;
using pelmo_testing::FileExists;
using pelmo_testing::ReadFileBytes;
using pelmo_testing::TempFolder;
using pelmo_testing::WriteFileBytes;

constexpr char kNotice[] = "提示: Pelmo浏览器有最新的版本，是否更新?\n";
constexpr char kFailure[] = "提示: 文件覆盖失败\n";
constexpr char kLocalConfig[] =
    "[Update]\nUrl=http://127.0.0.1:9/UpdateConfig.cfg\nVesion=1.0.0.1\n";

// The browser records that it ran, and whether the attachment program had finished by then.
constexpr char kOldBrowser[] = "#!/bin/sh\ncd \"$(dirname \"$0\")\"\necho old > browser-ran\n";
constexpr char kNewBrowser[] =
    "#!/bin/sh\ncd \"$(dirname \"$0\")\"\n"
    "if [ -e attach-done ]; then echo new-after-attach; else echo new; fi > browser-ran\n";
// The attachment program takes a moment, and sees the package still in place.
constexpr char kAttachment[] =
    "#!/bin/sh\ncd \"$(dirname \"$0\")\"\nsleep 0.3\n"
    "if [ -e update.zip ] && [ -e update.tmp ]; then echo with-package; fi > attach-done\n";

class ProcessModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto program = ReadFileBytes(PELMO_UPDATE_PROGRAM);
    ASSERT_TRUE(program);
    ASSERT_EQ(mkdir(Path("Resource").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(runtime_.Path("run").c_str(), 0700), 0);
    ASSERT_TRUE(WriteExecutable(Path("PelmoUpdate"), *program));
    ASSERT_TRUE(WriteExecutable(Path("Pelmo"), kOldBrowser));
    ASSERT_TRUE(WriteFileBytes(Path("Resource/Update.cfg"), kLocalConfig));
    // The hand-over file's version is not signed: whatever it says, the signed one is recorded.
    ASSERT_TRUE(WriteFileBytes(Path("update.tmp"), "[Update]\nIsCopy=1\nVesion=99999999999\n"));
  }

  std::string Path(const std::string& relative) const { return install_.Path(relative); }

  static bool WriteExecutable(const std::string& path, const std::string& bytes) {
    return WriteFileBytes(path, bytes) && chmod(path.c_str(), 0755) == 0;
  }

  static std::string Release(bool with_attachment, uint32_t attachment_mode = 0755) {
    std::vector<ZipFixtureEntry> entries = {ZipFile("Pelmo", kNewBrowser, 0755),
                                            ZipFile("lib/libpelmo.so", "new library")};
    if (with_attachment) entries.push_back(ZipFile("Attach.dat", kAttachment, attachment_mode));
    return BuildZip(entries);
  }

  /// Runs "PelmoUpdate process_mode" without a display; returns what it wrote to standard
  /// error.
  std::string RunProcessMode(const std::string& key_hex = TestKey().public_hex) {
    ChildProcess::Options options;
    options.environment["XDG_RUNTIME_DIR"] = runtime_.Path("run");
    options.environment["PELMO_PACKAGE_PUBLIC_KEY"] = key_hex;
    options.unset_environment = {"DISPLAY", "WAYLAND_DISPLAY"};
    options.working_folder = runtime_.path();
    const std::string errors = runtime_.Path("stderr");
    std::string error;
    auto child = ChildProcess::Start(
        {"/bin/sh", "-c", "exec \"$0\" process_mode 2>\"$1\"", Path("PelmoUpdate"), errors},
        options, &error);
    EXPECT_TRUE(child) << error;
    if (!child) return "";
    EXPECT_EQ(child->Wait(std::chrono::seconds(60)), std::optional<int>(0));
    return ReadFileBytes(errors).value_or("");
  }

  /// The stand-in browser's record, once it has written one (it is not waited for).
  std::string BrowserRan(std::chrono::milliseconds patience = std::chrono::seconds(10)) const {
    auto deadline = std::chrono::steady_clock::now() + patience;
    do {
      auto text = ReadFileBytes(Path("browser-ran"));
      if (text && !text->empty()) return *text;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return "";
  }

  TempFolder install_ = TempFolder::CreateOrDie();
  TempFolder runtime_ = TempFolder::CreateOrDie();
};

TEST_F(ProcessModeTest, InstallsRunsTheAttachmentThenStartsTheNewBrowser) {
  ASSERT_TRUE(WriteSignedPackage(Path("update.zip"), Release(true)));
  EXPECT_EQ(RunProcessMode(), kNotice);
  EXPECT_EQ(ReadFileBytes(Path("lib/libpelmo.so")), std::string("new library"));
  EXPECT_EQ(ReadFileBytes(Path("attach-done")), std::string("with-package\n"));
  EXPECT_FALSE(FileExists(Path("Attach.dat")));
  EXPECT_FALSE(FileExists(Path("update.tmp")));
  EXPECT_FALSE(FileExists(Path("update.zip")));
  EXPECT_EQ(ReadFileBytes(Path("Resource/Update.cfg")),
            std::string("[Update]\nUrl=http://127.0.0.1:9/UpdateConfig.cfg\nVesion=2.0.0.0\n"));
  EXPECT_EQ(BrowserRan(), "new-after-attach\n");
}

TEST_F(ProcessModeTest, WithoutAttachmentTheBrowserStartsAtOnce) {
  ASSERT_TRUE(WriteSignedPackage(Path("update.zip"), Release(false)));
  EXPECT_EQ(RunProcessMode(), kNotice);
  EXPECT_FALSE(FileExists(Path("update.tmp")));
  EXPECT_FALSE(FileExists(Path("update.zip")));
  EXPECT_NE(ReadFileBytes(Path("Resource/Update.cfg"))->find("Vesion=2.0.0.0"), std::string::npos);
  EXPECT_EQ(BrowserRan(), "new\n");
}

TEST_F(ProcessModeTest, AnAttachmentThatCannotStartIsLeftAndTheInstallationCounts) {
  ASSERT_TRUE(WriteSignedPackage(Path("update.zip"), Release(true, 0644)));
  EXPECT_EQ(RunProcessMode(), kNotice);
  EXPECT_TRUE(FileExists(Path("Attach.dat")));
  EXPECT_FALSE(FileExists(Path("attach-done")));
  EXPECT_FALSE(FileExists(Path("update.zip")));
  EXPECT_EQ(BrowserRan(), "new\n");
}

TEST_F(ProcessModeTest, NothingHappensWithoutReadyHandOverAndPackage) {
  const struct {
    const char* what;
    const char* hand_over;  // nullptr: no hand-over file
    bool package;
  } kCases[] = {
      {"IsCopy 0", "[Update]\nIsCopy=0\nVesion=1.2.2.2\n", true},
      {"IsCopy empty", "[Update]\nIsCopy=\nVesion=1.2.2.2\n", true},
      {"IsCopy 1 with more", "[Update]\nIsCopy=1x\n", true},
      {"no hand-over file", nullptr, true},
      {"no package", "[Update]\nIsCopy=1\nVesion=1.2.2.2\n", false},
  };
  for (const auto& test_case : kCases) {
    SCOPED_TRACE(test_case.what);
    unlink(Path("update.tmp").c_str());
    unlink(Path("update.zip").c_str());
    if (test_case.hand_over != nullptr) {
      ASSERT_TRUE(WriteFileBytes(Path("update.tmp"), test_case.hand_over));
    }
    if (test_case.package) {
      ASSERT_TRUE(WriteSignedPackage(Path("update.zip"), Release(true)));
    }
    EXPECT_EQ(RunProcessMode(), "");
    EXPECT_EQ(FileExists(Path("update.tmp")), test_case.hand_over != nullptr);
    EXPECT_EQ(FileExists(Path("update.zip")), test_case.package);
    EXPECT_FALSE(FileExists(Path("lib/libpelmo.so")));
    EXPECT_EQ(ReadFileBytes(Path("Resource/Update.cfg")), std::string(kLocalConfig));
    EXPECT_EQ(BrowserRan(std::chrono::milliseconds(300)), "");
  }
}

// Every failure, an unproven package included, shows the message, drops hand-over file and
// package, and leaves the browser and the recorded version alone.
TEST_F(ProcessModeTest, FailedInstallationShowsTheMessageAndCleansUp) {
  std::string tampered = Release(true);
  const struct {
    const char* what;
    std::string package;
    bool sign;
    std::string key_hex;
  } kCases[] = {
      {"unsigned", Release(true), false, TestKey().public_hex},
      {"other key", Release(true), true, OtherKey().public_hex},
      {"no key set", Release(true), true, ""},
      {"error page", "<html><body>404</body></html>", false, TestKey().public_hex},
      {"bad entry",
       BuildZip({ZipFile("Attach.dat", kAttachment, 0755),
                 [] {
                   ZipFixtureEntry bad = ZipFile("lib/libpelmo.so", "new library");
                   bad.stored_crc = 1;
                   return bad;
                 }()}),
       true, TestKey().public_hex},
  };
  for (const auto& test_case : kCases) {
    SCOPED_TRACE(test_case.what);
    ASSERT_TRUE(WriteFileBytes(Path("update.tmp"), "[Update]\nIsCopy=1\nVesion=1.2.2.2\n"));
    if (test_case.sign) {
      ASSERT_TRUE(WriteSignedPackage(Path("update.zip"), test_case.package));
    } else {
      ASSERT_TRUE(WriteFileBytes(Path("update.zip"), test_case.package));
    }
    EXPECT_EQ(RunProcessMode(test_case.key_hex), std::string(kNotice) + kFailure);
    EXPECT_FALSE(FileExists(Path("update.tmp")));
    EXPECT_FALSE(FileExists(Path("update.zip")));
    EXPECT_FALSE(FileExists(Path("lib/libpelmo.so")));
    EXPECT_FALSE(FileExists(Path("attach-done")));
    EXPECT_EQ(ReadFileBytes(Path("Resource/Update.cfg")), std::string(kLocalConfig));
    EXPECT_EQ(BrowserRan(std::chrono::milliseconds(300)), "");
  }
}

// A package signed as older than the installed version is refused like a failed installation,
// whatever version the hand-over file offers.
TEST_F(ProcessModeTest, ADowngradeIsRefused) {
  const std::string installed =
      "[Update]\nUrl=http://127.0.0.1:9/UpdateConfig.cfg\nVesion=3.0.0.0\n";
  ASSERT_TRUE(WriteFileBytes(Path("Resource/Update.cfg"), installed));
  ASSERT_TRUE(WriteFileBytes(Path("update.tmp"), "[Update]\nIsCopy=1\nVesion=9.9.9.9\n"));
  ASSERT_TRUE(WriteSignedPackage(Path("update.zip"), Release(true), TestKey(), {1, 5, 0, 0}));
  const auto before = SnapshotTree(install_.path(), {"update.tmp", "update.zip"});
  EXPECT_EQ(RunProcessMode(), std::string(kNotice) + kFailure);
  EXPECT_FALSE(FileExists(Path("update.tmp")));
  EXPECT_FALSE(FileExists(Path("update.zip")));
  EXPECT_EQ(SnapshotTree(install_.path()), before);
  EXPECT_EQ(ReadFileBytes(Path("Resource/Update.cfg")), installed);
  EXPECT_EQ(BrowserRan(std::chrono::milliseconds(300)), "");
}

}  // namespace
