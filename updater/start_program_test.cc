// SPDX-License-Identifier: Apache-2.0
#include "start_program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "temp_folder.h"

namespace {

using pelmo_testing::ReadFileBytes;
using pelmo_testing::TempFolder;
using pelmo_testing::WriteFileBytes;

// Runs StartProgram and WaitForProgram on real shell scripts written to a temporary folder. A
// script reports what it inherited by writing files beside itself, and these are read only after
// the wait, when it has finished writing. Paths that cannot be executed must leave the caller's
// pid as it was.
bool WriteProgram(const std::string& path, const std::string& text, mode_t mode = 0755) {
  return WriteFileBytes(path, text) && chmod(path.c_str(), mode) == 0;
}

TEST(StartProgramTest, RunsThePathAloneWithoutTheUpdatersFilesAndWaits) {
  TempFolder folder = TempFolder::CreateOrDie();
  const std::string program = folder.Path("Attach.dat");
  ASSERT_TRUE(WriteProgram(program,
                           "#!/bin/sh\n"
                           "sleep 0.2\n"
                           "ls /proc/$$/fd > \"$(dirname \"$0\")/fds\"\n"
                           "grep '^SigIgn' /proc/$$/status > \"$(dirname \"$0\")/ignored\"\n"
                           "echo \"$0|$#\" > \"$(dirname \"$0\")/ran\"\n"));
  // An open file and an ignored signal of the updater's must not reach the program.
  int kept = open(folder.Path("held").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(kept, 0);
  // dup2 leaves the copy without close-on-exec, so only StartProgram's closing of descriptors from
  // 3 up keeps 57 out of the script.
  ASSERT_GE(dup2(kept, 57), 0);
  signal(SIGUSR1, SIG_IGN);
  pid_t pid = -1;
  ASSERT_TRUE(StartProgram(program, &pid));
  signal(SIGUSR1, SIG_DFL);
  close(57);
  close(kept);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitForProgram(pid));
  EXPECT_EQ(ReadFileBytes(folder.Path("ran")), program + "|0\n");
  auto fds = ReadFileBytes(folder.Path("fds"));
  ASSERT_TRUE(fds);
  // The added newline lets a first line "57" match too, while "157" does not.
  EXPECT_EQ(("\n" + *fds).find("\n57\n"), std::string::npos) << *fds;
  auto ignored = ReadFileBytes(folder.Path("ignored"));
  ASSERT_TRUE(ignored);
  unsigned long long mask = std::stoull(ignored->substr(ignored->find('\t') + 1), nullptr, 16);
  // Bit n - 1 of SigIgn stands for signal n: where SIGUSR1 is 10, that is bit 9, or 0x200.
  EXPECT_EQ(mask & (1ull << (SIGUSR1 - 1)), 0u);
  // The first wait reaped the process, so waitpid now finds no such child.
  EXPECT_FALSE(WaitForProgram(pid));
}

TEST(StartProgramTest, FilesThatCannotRunDoNotStart) {
  TempFolder folder = TempFolder::CreateOrDie();
  ASSERT_TRUE(WriteProgram(folder.Path("not-executable"), "#!/bin/sh\n", 0644));
  ASSERT_TRUE(WriteProgram(folder.Path("no-interpreter"), "#!/nonexistent/sh\n"));
  for (const std::string& path : {folder.Path("missing"), folder.Path("not-executable"),
                                  folder.Path("no-interpreter"), folder.path()}) {
    pid_t pid = -1;
    EXPECT_FALSE(StartProgram(path, &pid)) << path;
    EXPECT_EQ(pid, -1);
  }
}

}  // namespace
