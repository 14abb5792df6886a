// SPDX-License-Identifier: Apache-2.0
#include "single_instance.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <gtest/gtest.h>

#include "scoped_environment.h"
#include "temp_folder.h"

namespace {

using pelmo_testing::TempFolder;
using State = SingleInstanceLock::State;

using pelmo_testing::ScopedEnvironment;

// The tests' locks live in a folder of their own, away from the user's real one.
class SingleInstanceLockTest : public ::testing::Test {
 protected:
  TempFolder folder_ = TempFolder::CreateOrDie();
  ScopedEnvironment lock_folder_{"PELMO_UPDATE_TEST_LOCK_FOLDER", folder_.path().c_str()};
};

TEST_F(SingleInstanceLockTest, OneHolderAtATimeAndFreedWhenReleased) {
  {
    SingleInstanceLock first("PelmoUpdate");
    EXPECT_EQ(first.state(), State::kHeld);
    SingleInstanceLock second("PelmoUpdate");
    EXPECT_EQ(second.state(), State::kHeldElsewhere);
    SingleInstanceLock other_program("OtherProgram");
    EXPECT_EQ(other_program.state(), State::kHeld);
  }
  SingleInstanceLock again("PelmoUpdate");
  EXPECT_EQ(again.state(), State::kHeld);
}

// Every run of one user meets the same lock file, whatever its environment says.
TEST_F(SingleInstanceLockTest, LockFileLocationDependsOnTheUserAlone) {
  EXPECT_EQ(SingleInstanceLock::LockFilePath("PelmoUpdate"), folder_.Path("PelmoUpdate.lock"));

  ScopedEnvironment no_test_folder("PELMO_UPDATE_TEST_LOCK_FOLDER", nullptr);
  const std::string uid = std::to_string(geteuid());
  const std::string expected =
      SingleInstanceLock::LockFilePathIn("PelmoUpdate", "/run/user/" + uid);
  EXPECT_TRUE(expected == "/run/user/" + uid + "/PelmoUpdate.lock" ||
              expected == "/tmp/PelmoUpdate-" + uid + ".lock")
      << expected;
  const char* environments[][2] = {
      {nullptr, nullptr},
      {"/run/user/12345", nullptr},
      {nullptr, "/var/tmp"},
      {"", ""},
      {folder_.path().c_str(), folder_.path().c_str()},
  };
  for (const auto& environment : environments) {
    ScopedEnvironment runtime("XDG_RUNTIME_DIR", environment[0]);
    ScopedEnvironment temp("TMPDIR", environment[1]);
    EXPECT_EQ(SingleInstanceLock::LockFilePath("PelmoUpdate"), expected);
  }

  // The runtime folder serves only when it is a folder of this user.
  const std::string tmp_path = "/tmp/PelmoUpdate-" + uid + ".lock";
  EXPECT_EQ(SingleInstanceLock::LockFilePathIn("PelmoUpdate", folder_.path()),
            folder_.Path("PelmoUpdate.lock"));
  EXPECT_EQ(SingleInstanceLock::LockFilePathIn("PelmoUpdate", folder_.Path("missing")), tmp_path);
  ASSERT_TRUE(pelmo_testing::WriteFileBytes(folder_.Path("file"), ""));
  EXPECT_EQ(SingleInstanceLock::LockFilePathIn("PelmoUpdate", folder_.Path("file")), tmp_path);
  ASSERT_EQ(mkdir(folder_.Path("real").c_str(), 0700), 0);
  ASSERT_EQ(symlink(folder_.Path("real").c_str(), folder_.Path("link").c_str()), 0);
  EXPECT_EQ(SingleInstanceLock::LockFilePathIn("PelmoUpdate", folder_.Path("link")), tmp_path);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(folder_.Path("real").c_str(), 65534, 65534), 0);
    EXPECT_EQ(SingleInstanceLock::LockFilePathIn("PelmoUpdate", folder_.Path("real")), tmp_path);
  }
}

TEST_F(SingleInstanceLockTest, UnusableFolderLetsTheProgramGoOn) {
  ScopedEnvironment missing("PELMO_UPDATE_TEST_LOCK_FOLDER", folder_.Path("missing").c_str());
  SingleInstanceLock lock("PelmoUpdate");
  EXPECT_EQ(lock.state(), State::kUnavailable);
}

// In a folder shared with other users, a lock file someone else made and holds does not keep
// the updater from running.
TEST_F(SingleInstanceLockTest, LockFileOfAnotherUserIsNotOurs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs to make a file owned by another user";
  const std::string path = SingleInstanceLock::LockFilePath("PelmoUpdate");
  int foreign = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(foreign, 0);
  ASSERT_EQ(fchown(foreign, 65534, 65534), 0);
  ASSERT_EQ(flock(foreign, LOCK_EX | LOCK_NB), 0);
  SingleInstanceLock lock("PelmoUpdate");
  EXPECT_EQ(lock.state(), State::kUnavailable);
  close(foreign);
}

}  // namespace

namespace {

// The installation folder's lock: one holder at a time, its file there only while held, and a
// file that lost its name to a holder that ended is no lock.
TEST(InstallationLockTest, OneHolderAtATimeAndItsFileOnlyWhileHeld) {
  TempFolder install = TempFolder::CreateOrDie();
  const std::string folder = install.path() + "/";
  const std::string lock_path = install.Path("PelmoUpdate.lock");
  std::optional<InstallationLock> first(std::in_place, folder, lock_path);
  EXPECT_EQ(first->state(), State::kHeld) << first->problem();
  EXPECT_TRUE(pelmo_testing::FileExists(lock_path));
  EXPECT_EQ(InstallationLock(folder, lock_path).state(), State::kHeldElsewhere);
  // A run that opened the file just before the holder ended locks a nameless file: that
  // neither blocks the next run nor counts as the lock.
  const int stale = open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(stale, 0);
  first.reset();
  EXPECT_FALSE(pelmo_testing::FileExists(lock_path));
  EXPECT_EQ(flock(stale, LOCK_EX | LOCK_NB), 0);
  {
    InstallationLock next(folder, lock_path);
    EXPECT_EQ(next.state(), State::kHeld);
  }
  close(stale);
  EXPECT_FALSE(pelmo_testing::FileExists(lock_path));

  // A link at the lock's name, or an unknown folder: unavailable, with the reason.
  ASSERT_EQ(symlink("elsewhere", lock_path.c_str()), 0);
  InstallationLock linked(folder, lock_path);
  EXPECT_EQ(linked.state(), State::kUnavailable);
  EXPECT_NE(linked.problem().find("cannot open " + lock_path), std::string::npos);
  InstallationLock unknown("", "PelmoUpdate.lock");
  EXPECT_EQ(unknown.state(), State::kUnavailable);
  EXPECT_FALSE(unknown.problem().empty());
}

}  // namespace
