// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <chrono>

#include "child_process.h"
#include "standin_server.h"
#include "temp_folder.h"

namespace pelmo_testing {
namespace {

using std::chrono::seconds;

TEST(ChildProcessTest, ReportsExitStatusAndOutput) {
  std::string error;
  ChildProcess::Options options;
  options.capture_stdout = true;
  options.environment["PELMO_PROBE"] = "seen";
  auto child =
      ChildProcess::Start({"sh", "-c", "echo $PELMO_PROBE; echo two; exit 3"}, options, &error);
  ASSERT_TRUE(child) << error;
  // The shell expands PELMO_PROBE, so "seen" shows that the environment entry reached the child.
  // The lines come without their newline.
  EXPECT_EQ(child->ReadLine(kHangGuard), "seen");
  EXPECT_EQ(child->ReadLine(kHangGuard), "two");
  // The end of the output reads as nullopt, which differs from an empty line.
  EXPECT_EQ(child->ReadLine(kHangGuard), std::nullopt);
  EXPECT_EQ(child->Wait(kHangGuard), 3);
}

TEST(ChildProcessTest, SendsStandardErrorToAFile) {
  TempFolder folder = TempFolder::CreateOrDie();
  std::string error;
  ChildProcess::Options options;
  options.stderr_path = folder.Path("stderr.txt");
  auto child = ChildProcess::Start({"sh", "-c", "echo oops >&2"}, options, &error);
  ASSERT_TRUE(child) << error;
  // Waiting first makes sure the shell has finished writing before the file is read.
  EXPECT_EQ(child->Wait(kHangGuard), 0);
  EXPECT_EQ(ReadFileBytes(folder.Path("stderr.txt")), "oops\n");
}

TEST(ChildProcessTest, KillEndsARunningProcess) {
  std::string error;
  auto child = ChildProcess::Start({"sleep", "30"}, {}, &error);
  ASSERT_TRUE(child) << error;
  EXPECT_TRUE(child->Running());
  // A wait that runs out must report nullopt and leave the child running, so that Kill below still
  // has a process to end.
  EXPECT_EQ(child->Wait(std::chrono::milliseconds(50)), std::nullopt);
  child->Kill();
  // A death by signal is reported as 128 plus its number: SIGKILL is 9, so 137. The one-second
  // limit is far below the 30 seconds of sleep, so a natural end cannot pass for the kill.
  EXPECT_EQ(child->Wait(seconds(1)), 128 + 9);
}

TEST(TempFolderTest, MoveAssignmentRemovesTheOldFolderAndKeepsTheNewOne) {
  TempFolder first = TempFolder::CreateOrDie();
  TempFolder second = TempFolder::CreateOrDie();
  // Both paths are copied now, because the move empties second's path and replaces first's.
  std::string first_path = first.path();
  std::string second_path = second.path();
  // A file inside makes the removal deal with a folder that is not empty.
  ASSERT_TRUE(WriteFileBytes(first.Path("a.txt"), "a"));
  first = std::move(second);
  EXPECT_FALSE(FileExists(first_path));
  EXPECT_EQ(first.path(), second_path);
  EXPECT_TRUE(FileExists(second_path));
}

TEST(StandinServerTest, WebServerServesItsFolderAndLogsRequests) {
  TempFolder root = TempFolder::CreateOrDie();
  ASSERT_TRUE(WriteFileBytes(root.Path("hello.txt"), "hello"));
  std::string error;
  auto server = StandinServer::Start("webserver.py", {"--root", root.path()}, &error);
  ASSERT_TRUE(server) << error;
  ChildProcess::Options options;
  options.capture_stdout = true;
  auto curl = ChildProcess::Start({"curl", "-s", "-o", "-", server->base_url() + "/hello.txt"},
                                  options, &error);
  ASSERT_TRUE(curl) << error;
  EXPECT_EQ(curl->ReadAll(kHangGuard), "hello\n");
  EXPECT_EQ(curl->Wait(kHangGuard), 0);
  auto log = server->RequestLog();
  // This has to be an ASSERT: with an empty log, log[0] below would be out of range.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("GET /hello.txt"), std::string::npos);
}

}  // namespace
}  // namespace pelmo_testing
