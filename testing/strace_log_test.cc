// SPDX-License-Identifier: Apache-2.0
#include "strace_log.h"

#include <gtest/gtest.h>

namespace pelmo_testing {
namespace {

// A program (id 812, printed padded as strace prints ids below 10000) starts two threads, one
// of them with an id of five digits and its clone finished only after the thread's first call;
// the threads' calls interleave; then it starts a shell (posix_spawn: a clone without
// CLONE_THREAD, then execve), which starts a command of its own.
constexpr char kProgramWithThreadsAndAShell[] =
    "812   execve(\"./PelmoUpdate\", [\"PelmoUpdate\"], 0x7ffc /* 9 vars */) = 0\n"
    "812   openat(AT_FDCWD, \"/etc/ld.so.cache\", O_RDONLY|O_CLOEXEC) = 3\n"
    "812   clone3({flags=CLONE_VM|CLONE_FS|CLONE_FILES|CLONE_SIGHAND|CLONE_THREAD|CLONE_SYSVSEM"
    "|CLONE_SETTLS|CLONE_PARENT_SETTID|CLONE_CHILD_CLEARTID, child_tid=0x7f48, parent_tid=0x7f48,"
    " exit_signal=0, stack=0x7f48, stack_size=0x7fff80, tls=0x7f48} => {parent_tid=[813]}, 88)"
    " = 813\n"
    "812   clone3({flags=CLONE_VM|CLONE_FS|CLONE_FILES|CLONE_SIGHAND|CLONE_THREAD|CLONE_SYSVSEM"
    "|CLONE_SETTLS|CLONE_PARENT_SETTID|CLONE_CHILD_CLEARTID, child_tid=0x7f49, parent_tid=0x7f49,"
    " exit_signal=0, stack=0x7f49, stack_size=0x7fff80, tls=0x7f49} <unfinished ...>\n"
    "813   openat(AT_FDCWD, \"a/1\", O_WRONLY|O_CREAT|O_EXCL, 0600 <unfinished ...>\n"
    "10240 openat(AT_FDCWD, \"a/2\", O_WRONLY|O_CREAT|O_EXCL, 0600 <unfinished ...>\n"
    "812   <... clone3 resumed> => {parent_tid=[10240]}, 88) = 10240\n"
    "813   <... openat resumed>)             = 4\n"
    "10240 <... openat resumed>)             = 5\n"
    "813   write(4, \"new a 1\", 7 <unfinished ...>\n"
    "10240 write(5, \"new a 2\", 7)           = 7\n"
    "813   <... write resumed>)              = 7\n"
    "10240 openat(AT_FDCWD, \"a/3\", O_WRONLY|O_CREAT|O_EXCL, 0600) = 6\n"
    "10240 +++ exited with 0 +++\n"
    "813   +++ exited with 0 +++\n"
    "812   clone3({flags=CLONE_VM|CLONE_VFORK, exit_signal=SIGCHLD, stack=0x7f48, "
    "stack_size=0x9000}, 88 <unfinished ...>\n"
    "814   execve(\"/tmp/x/Pelmo\", [\"/tmp/x/Pelmo\"], 0x7ffd /* 9 vars */ <unfinished ...>\n"
    "812   <... clone3 resumed>)             = 814\n"
    "814   <... execve resumed>)             = 0\n"
    "812   +++ exited with 0 +++\n"
    "814   openat(AT_FDCWD, \"/etc/ld.so.cache\", O_RDONLY|O_CLOEXEC) = 3\n"
    "814   openat(AT_FDCWD, \"/lib/x86_64-linux-gnu/libc.so.6\", O_RDONLY|O_CLOEXEC) = 3\n"
    "814   openat(AT_FDCWD, \"/tmp/x/Pelmo\", O_RDONLY) = 3\n"
    "814   clone(child_stack=NULL, flags=CLONE_CHILD_CLEARTID|CLONE_CHILD_SETTID|SIGCHLD, "
    "child_tidptr=0x7f11) = 815\n"
    "815   write(1, \"x\", 1)                  = 1\n"
    "815   openat(AT_FDCWD, \"y\", O_RDONLY)    = 3\n"
    "815   openat(AT_FDCWD, \"z\", O_RDONLY)    = 3\n"
    "815   openat(AT_FDCWD, \"w\", O_RDONLY)    = 3\n"
    "815   +++ exited with 0 +++\n"
    "814   --- SIGCHLD {si_signo=SIGCHLD, si_code=CLD_EXITED, si_pid=815, si_uid=0} ---\n"
    "814   +++ exited with 0 +++\n";

// Checks Parse and the queries of StraceLog on logs held as string literals, so strace itself is
// not run. The first test follows threads and a started shell through interleaved lines, the
// second tells faults in the program from faults in what it started, and the third covers lines
// that Parse cannot read. Each test builds its log with Parse and then compares query results,
// which rest on the thread links that Parse recorded.
TEST(StraceLogTest, CountsTheCallsOfTheProgramsOwnThreadsWhateverTheWidthOfTheirIds) {
  const StraceLog log = StraceLog::Parse(kProgramWithThreadsAndAShell);
  // The streamed text is evaluated only when the check fails, and then at least one line was kept;
  // calling front() on an empty list would be undefined.
  EXPECT_EQ(log.unrecognised_count(), 0) << log.unrecognised_lines().front();
  EXPECT_EQ(log.first_thread(), 812);
  // 813 and 10240 were cloned by 812 with CLONE_THREAD. 10240 has a line of its own before the
  // clone3 that made it resumes, so its entry exists before its creator is known. 814 was cloned
  // without the flag, and 815 comes from 814, so both stay out.
  EXPECT_EQ(log.ProgramThreads(), (std::set<int>{812, 813, 10240}));
  // The execve of 812 is the first line of the log and does not count as running another program;
  // the one of 814 comes later and does. In the counts below, clone3 is 3 because 812 began two
  // threads and the shell, and openat is 2 because of 10240; 814 and 815 began three each but are
  // left out.
  EXPECT_TRUE(log.threads().at(814).ran_a_program);
  EXPECT_FALSE(log.threads().at(812).ran_a_program);
  // A call split by another thread's line counts once; the shell's calls do not count.
  EXPECT_EQ(
      log.MostCallsOfAProgramThread(),
      (std::map<std::string, int>{{"clone3", 3}, {"execve", 1}, {"openat", 2}, {"write", 1}}));
  EXPECT_FALSE(log.ProgramHadInjectedError());
  EXPECT_FALSE(log.ProgramKilledBy("SIGKILL"));
}

// Each query is checked in both directions: a fault in a thread of the program must show, and the
// same fault in process 814 must not.
TEST(StraceLogTest, TellsWhetherAnInjectedFaultHitTheProgramOrWhatItStarted) {
  // This clone3 lacks CLONE_THREAD and 814 then calls execve; either one alone keeps 814 out of
  // the program's threads.
  const std::string spawn =
      "812   clone3({flags=CLONE_VM|CLONE_VFORK, exit_signal=SIGCHLD}, 88) = 814\n"
      "814   execve(\"/tmp/x/Pelmo\", [\"/tmp/x/Pelmo\"], 0x7ffd /* 9 vars */) = 0\n";
  // The two expectations are separate because the queries read different marks: "(INJECTED)" on a
  // call's line, and "killed by" on a thread's last line. The log of the killed program has no
  // "(INJECTED)", so it expects false and true.
  const struct {
    const char* what;
    std::string log;
    bool error_in_program;
    bool program_killed;
  } kCases[] = {
      {"error, in a thread, on its resumed line",
       "31337 execve(\"./PelmoUpdate\", [], 0x7ffc /* 9 vars */) = 0\n"
       "31337 clone3({flags=CLONE_VM|CLONE_THREAD|CLONE_SETTLS}, 88) = 31338\n"
       "31338 rename(\"a/.x\", \"a/1\" <unfinished ...>\n"
       "31337 write(2, \"x\", 1)                  = 1\n"
       "31338 <... rename resumed>)             = -1 EIO (Input/output error) (INJECTED)\n",
       true, false},
      {"error in the started browser only",
       "812   execve(\"./PelmoUpdate\", [], 0x7ffc /* 9 vars */) = 0\n" + spawn +
           "814   read(3, 0x7ffd, 8192)              = -1 EIO (Input/output error) (INJECTED)\n",
       false, false},
      {"program killed at a call",
       "812   execve(\"./PelmoUpdate\", [], 0x7ffc /* 9 vars */) = 0\n"
       "812   mkdir(\"b\", 0755)                     = ?\n"
       "812   +++ killed by SIGKILL +++\n",
       false, true},
      {"started browser killed",
       "812   execve(\"./PelmoUpdate\", [], 0x7ffc /* 9 vars */) = 0\n" + spawn +
           "812   +++ exited with 0 +++\n"
           "814   +++ killed by SIGKILL +++\n",
       false, false},
  };
  for (const auto& test_case : kCases) {
    // Names the case in failure messages, since the loop goes on after a failed EXPECT.
    SCOPED_TRACE(test_case.what);
    const StraceLog log = StraceLog::Parse(test_case.log);
    // A skipped line could make an expected false come out for the wrong reason, so every line
    // must have been read.
    EXPECT_EQ(log.unrecognised_count(), 0);
    EXPECT_EQ(log.ProgramHadInjectedError(), test_case.error_in_program);
    EXPECT_EQ(log.ProgramKilledBy("SIGKILL"), test_case.program_killed);
  }
}

TEST(StraceLogTest, KeepsWhatItCannotReadForTheMessage) {
  const StraceLog log = StraceLog::Parse(
      "strace: Process 5 attached\n"
      "5     openat(AT_FDCWD, \"x\", O_RDONLY) = 3\n"
      "5     ???\n"
      "\n");
  EXPECT_EQ(log.unrecognised_count(), 2);
  // Lines are kept whole, id included, and in the order of the log.
  EXPECT_EQ(log.unrecognised_lines(),
            (std::vector<std::string>{"strace: Process 5 attached", "5     ???"}));
  // The first line strace wrote was unreadable: the first thread is the first one read.
  EXPECT_EQ(log.MostCallsOfAProgramThread(), (std::map<std::string, int>{{"openat", 1}}));
}

}  // namespace
}  // namespace pelmo_testing
