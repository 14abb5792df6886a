// SPDX-License-Identifier: Apache-2.0
// Another user who can write the repository or the output folder plants links at the names
// vetrin-lists writes through; the maker's own file behind them stays byte for byte and the
// tool fails with a reason, or does its job.

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "other_user.h"
#include "temp_folder.h"

namespace {

using pelmo_testing::ChildProcess;
using pelmo_testing::OtherUser;
using pelmo_testing::ReadFileBytes;
using pelmo_testing::TempFolder;
using pelmo_testing::WriteFileBytes;

// Planted behind each link and compared after the run, so a single byte written through a link
// would show.
constexpr char kVictimBytes[] = "the maker's own file\n";

// A status of -1 stays when the child did not start or Wait gave no value; it equals neither the 0
// nor the 1 that the tests expect.
struct ToolRun {
  int status = -1;
  std::string errors;
};

ToolRun RunTool(const std::vector<std::string>& arguments, const std::string& errors_path) {
  std::vector<std::string> argv = {VETRIN_LISTS_TOOL_PATH};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ChildProcess::Options options;
  options.capture_stdout = true;
  options.stderr_path = errors_path;
  std::string error;
  auto child = ChildProcess::Start(argv, options, &error);
  EXPECT_TRUE(child) << error;
  ToolRun run;
  if (!child) return run;
  child->ReadAll(pelmo_testing::kHangGuard);
  run.status = child->Wait(pelmo_testing::kHangGuard).value_or(-1);
  // The messages are read only after Wait has returned, when a finished tool has written all of
  // them.
  run.errors = ReadFileBytes(errors_path).value_or("");
  return run;
}

TEST(OtherUsersTest, LinksInTheRepositoryOrOutputFolderAreNeverWrittenThrough) {
  std::string why_not;
  const std::optional<OtherUser> other = pelmo_testing::FindOtherUser(&why_not);
  if (!other) GTEST_SKIP() << why_not;
  struct Case {
    const char* link;  ///< in the folder the other user owns (the repository, or "www/")
    const char* reason;
  };
  // The repository starts without a version, so the publish makes minor version 1 and the first
  // temporary it needs is 1.changes.tmp.
  const Case cases[] = {
      {"l/1.changes.tmp", "is not a file of this user"},
      {"l/list.tmp", "is not a file of this user"},
      {".lock", "cannot open the lock file"},
      {"www/.lock", "cannot open the lock file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    TempFolder temp = TempFolder::CreateOrDie();
    // The other user has to pass through this folder to reach the repository, which takes the
    // search bit for others.
    ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
    const std::string victim = temp.Path("victim");
    ASSERT_TRUE(WriteFileBytes(victim, kVictimBytes));
    // With mode 0600 the other user cannot change the file directly, so a difference could only
    // come from the tool run by its owner.
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    ASSERT_TRUE(WriteFileBytes(temp.Path("feed"), "http://a.example/\n"));
    const std::string repo = temp.Path("repo");
    ASSERT_EQ(mkdir(repo.c_str(), 0755), 0);
    ASSERT_EQ(chown(repo.c_str(), other->uid, other->gid), 0);
    // The folders and the link are made under the other user's id, so that user owns them, not the
    // one running the tool.
    ASSERT_TRUE(pelmo_testing::RunAs(*other, [&] {
      return mkdir((repo + "/l").c_str(), 0755) == 0 && mkdir((repo + "/www").c_str(), 0755) == 0 &&
             symlink(victim.c_str(), (repo + "/" + c.link).c_str()) == 0;
    }));
    // Publishing does not touch www, so the link at www/.lock is met only by a render: there the
    // publish must succeed first.
    const bool rendering = std::string(c.link).rfind("www/", 0) == 0;
    ToolRun run = RunTool(
        {"publish", "--repo", repo, "--list", "l", "--any-name", "--urls", temp.Path("feed")},
        temp.Path("errors"));
    if (rendering) {
      ASSERT_EQ(run.status, 0) << run.errors;
      // The result replaces that of the publish, so the checks below judge the render.
      run = RunTool({"render", "--repo", repo, "--out", repo + "/www"}, temp.Path("errors"));
    }
    // Status 1 tells a reported refusal from a run that gave no status (-1), and the reason shows
    // that the planted name caused it.
    EXPECT_EQ(run.status, 1) << run.errors;
    EXPECT_NE(run.errors.find(c.reason), std::string::npos) << run.errors;
    EXPECT_EQ(ReadFileBytes(victim), kVictimBytes);
  }
}

// A temporary that a killed run of the maker's left behind is the maker's own: taken over.
TEST(OtherUsersTest, AnOwnLeftOverTemporaryIsReplaced) {
  TempFolder temp = TempFolder::CreateOrDie();
  ASSERT_TRUE(WriteFileBytes(temp.Path("feed"), "http://a.example/\n"));
  const std::string repo = temp.Path("repo");
  ASSERT_EQ(mkdir(repo.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((repo + "/l").c_str(), 0755), 0);
  // Only the temporary exists, not l/list, so the publish still finds no version and makes the
  // first one.
  ASSERT_TRUE(WriteFileBytes(repo + "/l/list.tmp", "left by a killed run"));
  const ToolRun run =
      RunTool({"publish", "--repo", repo, "--list", "l", "--any-name", "--urls", temp.Path("feed")},
              temp.Path("errors"));
  EXPECT_EQ(run.status, 0) << run.errors;
  // The comparison is exact: a list.tmp still lying there would fail it as much as a missing list.
  EXPECT_EQ(pelmo_testing::ListFolder(repo + "/l"),
            (std::vector<std::string>{"1.changes", "list"}));
}

}  // namespace
