// The vetrin-lists tool as a maker runs it: what it says about a feed, and its guards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "temp_folder.h"

namespace {

using pelmo_testing::ReadFileBytes;
using pelmo_testing::TempFolder;
using pelmo_testing::WriteFileBytes;

struct ToolRun {
  int status = -1;
  std::string out, err;
};

class ToolTest : public ::testing::Test {
 protected:
  ToolRun Run(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {VETRIN_LISTS_TOOL_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    pelmo_testing::ChildProcess::Options options;
    options.capture_stdout = true;
    options.stderr_path = temp_.Path("stderr");
    std::string error;
    auto child = pelmo_testing::ChildProcess::Start(argv, options, &error);
    EXPECT_TRUE(child) << error;
    ToolRun run;
    if (!child) return run;
    run.out = child->ReadAll(pelmo_testing::kHangGuard);
    run.status = child->Wait(pelmo_testing::kHangGuard).value_or(-1);
    run.err = ReadFileBytes(temp_.Path("stderr")).value_or("");
    return run;
  }

  /// publish of `feed` (written to a file) into the list "l", with more arguments.
  ToolRun Publish(const std::string& feed, std::vector<std::string> more = {}) {
    EXPECT_TRUE(WriteFileBytes(temp_.Path("feed"), feed));
    std::vector<std::string> arguments = {"publish", "--repo", repo_, "--list", "l", "--urls",
                                          temp_.Path("feed")};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return Run(arguments);
  }

  TempFolder temp_ = TempFolder::CreateOrDie();
  std::string repo_ = temp_.Path("repo");
};

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(ToolTest, EverySkippedLineIsNamedAndCountedByReason) {
  std::string feed = "http://ok.example/\n";
  // More bad lines than the tool used to name one by one.
  for (int i = 0; i < 30; ++i) feed += "ftp://bad-" + std::to_string(i) + ".example/\n";
  feed += "http://a.example:99999/\nhttp://1.2.3.999/\nhttp://x y.example/\n";
  const ToolRun run = Publish(feed);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(Contains(run.err, "feed:31: not an http:// or https:// URL; skipped")) << run.err;
  EXPECT_TRUE(Contains(run.err, "feed:32: bad port; skipped"));
  EXPECT_TRUE(Contains(run.err, "feed:33: bad IPv4 address; skipped"));
  EXPECT_TRUE(Contains(run.err, "feed:34: forbidden byte in the host; skipped"));
  EXPECT_TRUE(Contains(run.err, "30 skipped: not an http:// or https:// URL"));
  EXPECT_TRUE(Contains(run.err, "1 skipped: bad port"));
  EXPECT_TRUE(Contains(run.out, "1 texts, 1 added, 0 removed (1 entries read, 33 lines skipped)"))
      << run.out;
}

TEST_F(ToolTest, RedirectorsAreNamedAndSharedPagesCounted) {
  const ToolRun run = Publish(
      "http://redirect.example/url?q=http://evil.example/\n"
      "http://redirect.example/url?q=http%3A%2F%2Fother-evil.example%2F\n"
      "http://kit.example/login?victim=1\nhttp://kit.example/login?victim=2\n"
      "http://kit.example/login?victim=3\nhttp://kit.example/login?victim=3#again\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(Contains(run.err, "feed:1: a redirector (its query carries a URL): published exact"))
      << run.err;
  EXPECT_TRUE(Contains(run.err, "feed:2: a redirector"));
  EXPECT_FALSE(Contains(run.err, "feed:3: a redirector"));
  EXPECT_TRUE(Contains(run.err, "2 redirectors published exact"));
  EXPECT_TRUE(Contains(run.err, "page kit.example/login stands for 3 feed URLs"));
  EXPECT_TRUE(Contains(run.out, "3 texts, 3 added")) << run.out;
}

}  // namespace
