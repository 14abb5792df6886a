// SPDX-License-Identifier: Apache-2.0
#include "hand_over.h"

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "profile.h"
#include "temp_folder.h"

namespace {

using pelmo_testing::ListFolder;
using pelmo_testing::ReadFileBytes;
using pelmo_testing::TempFolder;
using pelmo_testing::WriteFileBytes;

// An older hand-over is replaced whole: both values arrive together and nothing of the old
// file stays.
TEST(WriteHandOverFileTest, WritesBothValuesInOneNewFile) {
  TempFolder folder = TempFolder::CreateOrDie();
  const std::string file = folder.Path("update.tmp");
  ASSERT_TRUE(WriteFileBytes(file, "[Update]\r\nVesion=1.0.0.7\r\nIsCopy=0\r\nOld=x\r\n"));
  EXPECT_TRUE(WriteHandOverFile(folder.Path("update.tmp"), Version{2, 0, 0, 1}));
  EXPECT_EQ(ReadFileBytes(file).value_or(""), "[Update]\nIsCopy=1\nVesion=2.0.0.1\n");
  EXPECT_EQ(ListFolder(folder.path()), std::vector<std::string>{"update.tmp"});

  EXPECT_TRUE(WriteHandOverFile(folder.Path("update.tmp"), Version{-1, 0, 2147483647, 3}));
  EXPECT_EQ(ReadProfileText("Update", "Vesion", "", file), "-1.0.2147483647.3");
  EXPECT_EQ(ReadProfileText("Update", "IsCopy", "", file), "1");
}

// Sets the largest file this process may write, and ignores the signal a longer write raises,
// for the life of the object.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    saved_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ok_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, saved_handler_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  sighandler_t saved_handler_ = SIG_DFL;
  bool ok_ = false;
};

// A write that fails leaves no hand-over file at all: an older one would now offer the new
// package as if it were what it announced.
TEST(WriteHandOverFileTest, FailedWriteLeavesNoHandOverFile) {
  TempFolder folder = TempFolder::CreateOrDie();
  ASSERT_TRUE(WriteFileBytes(folder.Path("update.tmp"), "[Update]\nIsCopy=1\nVesion=1.5.0.0\n"));
  ASSERT_TRUE(WriteFileBytes(folder.Path("update.zip"), "the new package"));
  bool written = true;
  {
    FileSizeLimit no_room(0);
    ASSERT_TRUE(no_room.ok());
    written = WriteHandOverFile(folder.Path("update.tmp"), Version{2, 0, 0, 0});
  }
  EXPECT_FALSE(written);
  EXPECT_EQ(ListFolder(folder.path()), std::vector<std::string>{"update.zip"});

  // A missing folder: nothing written, nothing made.
  EXPECT_FALSE(WriteHandOverFile(folder.Path("missing/update.tmp"), Version{2, 0, 0, 0}));
  EXPECT_EQ(ListFolder(folder.path()), std::vector<std::string>{"update.zip"});
}

}  // namespace
