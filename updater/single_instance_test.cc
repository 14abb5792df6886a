#include "single_instance.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "temp_folder.h"

namespace {

using pelmo_testing::TempFolder;
using State = SingleInstanceLock::State;

class SingleInstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* value = getenv("XDG_RUNTIME_DIR");
    had_runtime_dir_ = value != nullptr;
    if (had_runtime_dir_) saved_runtime_dir_ = value;
    setenv("XDG_RUNTIME_DIR", folder_.path().c_str(), 1);
  }
  void TearDown() override {
    if (had_runtime_dir_) {
      setenv("XDG_RUNTIME_DIR", saved_runtime_dir_.c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
  }

  TempFolder folder_ = TempFolder::CreateOrDie();
  bool had_runtime_dir_ = false;
  std::string saved_runtime_dir_;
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

TEST_F(SingleInstanceLockTest, LockFileLocation) {
  EXPECT_EQ(SingleInstanceLock::LockFilePath("PelmoUpdate"), folder_.Path("PelmoUpdate.lock"));
  unsetenv("XDG_RUNTIME_DIR");
  const char* temp = getenv("TMPDIR");
  std::string temp_folder = temp != nullptr && *temp != '\0' ? temp : "/tmp";
  EXPECT_EQ(SingleInstanceLock::LockFilePath("PelmoUpdate"),
            temp_folder + "/PelmoUpdate-" + std::to_string(getuid()) + ".lock");
}

TEST_F(SingleInstanceLockTest, UnusableFolderLetsTheProgramGoOn) {
  setenv("XDG_RUNTIME_DIR", folder_.Path("missing").c_str(), 1);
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
