// SPDX-License-Identifier: Apache-2.0
// Another local user plants links, log files and lock files where PelmoUpdate and
// pelmo-package write, or holds the per-user lock in a shared folder. The running user's files
// stay byte for byte, the installation stays whole, and each program does its job or ends
// with a reason.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "other_user.h"
#include "temp_folder.h"
#include "zip_fixture.h"

namespace {

using pelmo_testing::ChildProcess;
using pelmo_testing::FileExists;
using pelmo_testing::LockHeldBy;
using pelmo_testing::OtherUser;
using pelmo_testing::ReadFileBytes;
using pelmo_testing::RunAs;
using pelmo_testing::TempFolder;
using pelmo_testing::WriteFileBytes;

constexpr char kVictimBytes[] = "the running user's own file\n";
constexpr char kOtherBytes[] = "the other user's file\n";
constexpr char kLocalConfig[] =
    "[Update]\nUrl=http://127.0.0.1:9/UpdateConfig.cfg\nVesion=1.0.0.1\n";
constexpr char kOldBrowser[] = "#!/bin/sh\necho old\n";
constexpr char kNewBrowser[] = "#!/bin/sh\necho new\n";

bool WriteExecutable(const std::string& path, const std::string& bytes) {
  return WriteFileBytes(path, bytes) && chmod(path.c_str(), 0755) == 0;
}

/// A fresh folder that the other user can reach (the test's folders are the running user's
/// alone).
TempFolder ReachableFolder() {
  TempFolder folder = TempFolder::CreateOrDie();
  chmod(folder.path().c_str(), 0755);
  return folder;
}

class OtherUsersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    other_ = pelmo_testing::FindOtherUser(&why_not);
    if (!other_) GTEST_SKIP() << why_not;
    ASSERT_TRUE(WriteFileBytes(victim_, kVictimBytes));
    ASSERT_EQ(chmod(victim_.c_str(), 0600), 0);
    ASSERT_EQ(chmod(shared_locks_.path().c_str(), 01777), 0);
  }

  /// An installation folder (inside a folder of the test's) with the old release and a
  /// downloaded, signed package of the new one waiting to be installed.
  std::string PrepareInstallation(const TempFolder& parent) {
    const std::string folder = parent.Path("pelmo");
    EXPECT_EQ(mkdir(folder.c_str(), 0755), 0);
    EXPECT_EQ(mkdir((folder + "/Resource").c_str(), 0755), 0);
    EXPECT_EQ(mkdir((folder + "/lib").c_str(), 0755), 0);
    const auto program = ReadFileBytes(PELMO_UPDATE_PROGRAM);
    EXPECT_TRUE(program && WriteExecutable(folder + "/PelmoUpdate", *program));
    EXPECT_TRUE(WriteExecutable(folder + "/Pelmo", kOldBrowser));
    EXPECT_TRUE(WriteFileBytes(folder + "/Resource/Update.cfg", kLocalConfig));
    std::vector<ZipFixtureEntry> entries = {ZipFile("Pelmo", kNewBrowser, 0755)};
    // Enough files that the installation takes a while under the tracer's delays.
    for (int i = 0; i < 8; ++i) {
      const std::string name = "lib/part" + std::to_string(i) + ".so";
      EXPECT_TRUE(WriteFileBytes(folder + "/" + name, "old " + name));
      entries.push_back(ZipFile(name, "new " + name));
    }
    EXPECT_TRUE(WriteSignedPackage(folder + "/update.zip", BuildZip(entries)));
    EXPECT_TRUE(WriteFileBytes(folder + "/update.tmp", "[Update]\nIsCopy=1\nVesion=2.0.0.0\n"));
    return folder;
  }

  /// Whether folder holds the new release whole, with its version recorded.
  static void ExpectNewReleaseWhole(const std::string& folder) {
    EXPECT_EQ(ReadFileBytes(folder + "/Pelmo"), kNewBrowser);
    for (int i = 0; i < 8; ++i) {
      const std::string name = "lib/part" + std::to_string(i) + ".so";
      EXPECT_EQ(ReadFileBytes(folder + "/" + name), "new " + name);
    }
    EXPECT_NE(ReadFileBytes(folder + "/Resource/Update.cfg").value_or("").find("Vesion=2.0.0.0"),
              std::string::npos);
    EXPECT_FALSE(FileExists(folder + "/update.zip"));
    EXPECT_FALSE(FileExists(folder + "/update.tmp"));
    EXPECT_FALSE(FileExists(folder + "/Resource/.pelmo-install"));
  }

  /// Starts the installation's PelmoUpdate with the word, its per-user lock in the shared
  /// folder; with a tracer (words of a command), under it.
  ChildProcess Start(const std::string& folder, const std::string& word,
                     const std::vector<std::string>& tracer = {}) {
    ChildProcess::Options options;
    options.environment = {{"PELMO_UPDATE_TEST_LOCK_FOLDER", shared_locks_.path()},
                           {"XDG_RUNTIME_DIR", shared_locks_.path()},
                           {"PELMO_PACKAGE_PUBLIC_KEY", TestKey().public_hex},
                           {"PELMO_UPDATE_TEST_RETRY_PAUSE_MS", "0"},
                           {"PELMO_BASE_URL", "http://127.0.0.1:9/unused"},
                           {"PELMO_UPDATE_DIAGNOSTIC_LOG", log_}};
    options.unset_environment = {"DISPLAY", "WAYLAND_DISPLAY", "http_proxy", "HTTP_PROXY",
                                 "all_proxy", "ALL_PROXY"};
    options.stderr_path = "/dev/null";
    if (!tracer.empty()) {
      // The leak checker of a sanitized build cannot work under a tracer.
      const char* sanitizer = getenv("ASAN_OPTIONS");
      options.environment["ASAN_OPTIONS"] =
          std::string(sanitizer != nullptr ? sanitizer : "") + ":detect_leaks=0";
    }
    std::vector<std::string> argv = tracer;
    argv.push_back(folder + "/PelmoUpdate");
    argv.push_back(word);
    std::string error;
    auto child = ChildProcess::Start(argv, options, &error);
    EXPECT_TRUE(child) << error;
    return std::move(*child);
  }

  std::optional<int> Run(const std::string& folder, const std::string& word) {
    return Start(folder, word).Wait(pelmo_testing::kHangGuard);
  }

  std::optional<OtherUser> other_;
  TempFolder shared_ = ReachableFolder();
  TempFolder shared_locks_ = ReachableFolder();  // made sticky and writable by all
  TempFolder own_ = TempFolder::CreateOrDie();
  const std::string victim_ = own_.Path("victim");
  std::string log_ = own_.Path("diagnostic.log");
};

// The per-user lock lives in a shared folder when the user has no runtime folder; another
// user's file there, taken or not, must not let two runs work on one installation at once.
TEST_F(OtherUsersTest, AForeignPerUserLockLetsNoSecondRunIntoAnInstallation) {
  std::vector<std::string> tracer = {"strace", "-f", "-qq", "-o", "/dev/null", "-e",
                                     "inject=rename,renameat,renameat2:delay_exit=150000"};
  std::string error;
  auto probe = ChildProcess::Start({"strace", "-qq", "-o", "/dev/null", "true"}, {}, &error);
  if (!probe || probe->Wait(pelmo_testing::kHangGuard) != 0)
    GTEST_SKIP() << "strace cannot trace here " << error;
  const std::string lock = shared_locks_.Path("PelmoUpdate.lock");
  enum Planted { kMade, kHeld, kLink };
  for (const Planted planted : {kMade, kHeld, kLink}) {
    SCOPED_TRACE(planted == kMade ? "made by the other user"
                                  : planted == kHeld ? "held by the other user"
                                                     : "a link to the running user's file");
    TempFolder parent = TempFolder::CreateOrDie();
    const std::string folder = PrepareInstallation(parent);
    unlink(lock.c_str());
    std::optional<LockHeldBy> holder;
    if (planted == kHeld) {
      holder.emplace(*other_, lock);
      ASSERT_TRUE(holder->held());
    } else {
      ASSERT_TRUE(RunAs(*other_, [&] {
        return planted == kMade ? WriteFileBytes(lock, kOtherBytes)
                                : symlink(victim_.c_str(), lock.c_str()) == 0;
      }));
    }

    // process_mode, slowed at every rename, and further runs while it is between its moves.
    ChildProcess first = Start(folder, "process_mode", tracer);
    const auto deadline = std::chrono::steady_clock::now() + pelmo_testing::kHangGuard;
    while (!FileExists(folder + "/Resource/.pelmo-install/journal") && first.Running() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(first.Running()) << "the installation ended before the other runs could start";
    EXPECT_EQ(Run(folder, "auto_mode"), 0);
    EXPECT_EQ(Run(folder, "process_mode"), 0);
    EXPECT_TRUE(first.Running()) << "the other runs did not overlap the installation";
    EXPECT_EQ(first.Wait(pelmo_testing::kHangGuard), 0);
    ExpectNewReleaseWhole(folder);
    if (planted == kMade) {
      EXPECT_EQ(ReadFileBytes(lock), kOtherBytes);
    }
    EXPECT_EQ(ReadFileBytes(victim_), kVictimBytes);
  }
}

// The lock of the installation folder is the owner's alone: where another user made the lock
// file, holds it, or owns the folder, nothing is written and the log says why.
TEST_F(OtherUsersTest, WithoutTheInstallationFoldersLockNothingIsWritten) {
  struct Case {
    const char* what;
    std::function<void(const std::string& folder)> prepare;  // the other user's part
    const char* reason;
  };
  std::optional<LockHeldBy> holder;
  const OtherUser other = *other_;
  const Case cases[] = {
      {"a lock file that another user made",
       [&](const std::string& folder) {
         ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
         ASSERT_TRUE(
             RunAs(other, [&] { return WriteFileBytes(folder + "/PelmoUpdate.lock", ""); }));
       },
       "is not a regular file of the running user"},
      {"a lock file that another user holds",
       [&](const std::string& folder) {
         ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
         holder.emplace(other, folder + "/PelmoUpdate.lock");
         ASSERT_TRUE(holder->held());
       },
       "is not a regular file of the running user"},
      {"a folder of another user's",
       [&](const std::string& folder) {
         ASSERT_EQ(chown(folder.c_str(), other.uid, other.gid), 0);
       },
       "not to the running user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder parent = ReachableFolder();
    const std::string folder = PrepareInstallation(parent);
    c.prepare(folder);
    const auto before = SnapshotTree(folder, {"PelmoUpdate"});
    unlink(log_.c_str());
    EXPECT_EQ(Run(folder, "process_mode"), 0);
    EXPECT_EQ(Run(folder, "auto_mode"), 0);
    EXPECT_TRUE(SnapshotTree(folder, {"PelmoUpdate"}) == before);
    const std::string logged = ReadFileBytes(log_).value_or("");
    EXPECT_NE(logged.find("process_mode: nothing done without the installation folder's lock"),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find(c.reason), std::string::npos) << logged;
    holder.reset();
  }
}

// A diagnostic log name where another user put a link, or a log file of theirs: never written.
TEST_F(OtherUsersTest, TheDiagnosticLogIsOnlyTheRunningUsersOwnFile) {
  TempFolder others = ReachableFolder();
  ASSERT_EQ(chown(others.path().c_str(), other_->uid, other_->gid), 0);
  TempFolder sticky = ReachableFolder();
  ASSERT_EQ(chmod(sticky.path().c_str(), 01777), 0);
  const std::string link = others.Path("diagnostic.log");
  const std::string foreign = sticky.Path("diagnostic.log");
  ASSERT_TRUE(RunAs(*other_, [&] {
    return symlink(victim_.c_str(), link.c_str()) == 0 && WriteFileBytes(foreign, kOtherBytes) &&
           chmod(foreign.c_str(), 0666) == 0;
  }));
  TempFolder parent = TempFolder::CreateOrDie();
  const std::string folder = PrepareInstallation(parent);
  ASSERT_EQ(unlink((folder + "/update.tmp").c_str()), 0);
  for (const std::string& log : {link, foreign}) {
    SCOPED_TRACE(log);
    log_ = log;
    // The server cannot be reached: the run fails and would log why.
    EXPECT_EQ(Run(folder, "auto_mode"), 0);
    EXPECT_EQ(ReadFileBytes(victim_), kVictimBytes);
    EXPECT_EQ(ReadFileBytes(foreign), kOtherBytes);
  }
  // The running user's own log gets the line.
  log_ = own_.Path("own.log");
  EXPECT_EQ(Run(folder, "auto_mode"), 0);
  EXPECT_NE(ReadFileBytes(log_).value_or("").find("auto_mode: "), std::string::npos);
}

// pelmo-package build writes the package beside --out and renames it into place: a link that
// another user put at that name is replaced, never written through.
TEST_F(OtherUsersTest, PackageBuildReplacesALinkAtItsOutput) {
  TempFolder others = ReachableFolder();
  ASSERT_EQ(chown(others.path().c_str(), other_->uid, other_->gid), 0);
  const std::string out = others.Path("release.zip");
  ASSERT_TRUE(RunAs(*other_, [&] { return symlink(victim_.c_str(), out.c_str()) == 0; }));
  ASSERT_EQ(mkdir(own_.Path("from").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileBytes(own_.Path("from/Pelmo"), kNewBrowser));
  auto run = [](const std::vector<std::string>& arguments, std::string* output) {
    std::vector<std::string> argv = {PELMO_PACKAGE_TOOL};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ChildProcess::Options options;
    options.capture_stdout = true;
    std::string error;
    auto child = ChildProcess::Start(argv, options, &error);
    EXPECT_TRUE(child) << error;
    if (!child) return std::optional<int>();
    *output = child->ReadAll(pelmo_testing::kHangGuard);
    return child->Wait(pelmo_testing::kHangGuard);
  };
  std::string public_key, printed;
  ASSERT_EQ(run({"keygen", own_.Path("key")}, &public_key), 0);
  while (!public_key.empty() && public_key.back() == '\n') public_key.pop_back();
  EXPECT_EQ(run({"build", "--key", own_.Path("key"), "--from", own_.Path("from"), "--out", out,
                 "--version", "2.0.0.0"},
                &printed),
            0);
  EXPECT_EQ(ReadFileBytes(victim_), kVictimBytes);
  struct stat status;
  ASSERT_EQ(lstat(out.c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(run({"verify", "--public-key", public_key, out}, &printed), 0);
  EXPECT_EQ(pelmo_testing::ListFolder(others.path()), std::vector<std::string>{"release.zip"});
}

}  // namespace
