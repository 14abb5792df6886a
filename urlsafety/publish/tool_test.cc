// SPDX-License-Identifier: Apache-2.0
// The vetrin-lists tool as a maker runs it: what it says about a feed, and its guards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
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
                                          temp_.Path("feed"), "--any-name", "--keep-urls"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return Run(arguments);
  }

  TempFolder temp_ = TempFolder::CreateOrDie();
  std::string repo_ = temp_.Path("repo");
};

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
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

/// The hash texts of the list's latest version, without its header.
std::string ListTexts(const std::string& repo) {
  const std::string list = ReadFileBytes(repo + "/l/list").value_or("");
  return list.substr(list.find('\n') + 1);
}

std::string Feed(int first, int count) {
  std::string feed;
  for (int i = first; i < first + count; ++i) {
    feed += "http://phish-" + std::to_string(i) + ".example/login\n";
  }
  return feed;
}

TEST_F(ToolTest, ATruncatedFeedIsRefusedUnlessForcedAndCanBeUndone) {
  const std::string full = Feed(0, 3000);
  ASSERT_EQ(Publish(full).status, 0);
  const std::string first = ListTexts(repo_);
  // A download cut at 30 KB: most of the list would go.
  const std::string cut = full.substr(0, 30000);
  struct Case {
    std::vector<std::string> arguments;
    int status;
    const char* says;
  } cases[] = {
      // 971 whole lines and a cut one, which is a URL of its own.
      {{}, 1, "would remove 2029 of 3000 texts, more than 20 %; nothing published"},
      {{"--dry-run", "--force"}, 0, "l 1.2: 972 texts, 1 added, 2029 removed"},
      {{"--max-removed", "60"}, 1, "more than 60 %"},
      {{"--max-removed", "x"}, 2, "--max-removed takes a percentage"},
  };
  for (const Case& c : cases) {
    const ToolRun run = Publish(cut, c.arguments);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_TRUE(Contains(run.out + run.err, c.says)) << run.out << run.err;
    EXPECT_TRUE(ListTexts(repo_) == first) << "nothing written";
    EXPECT_EQ(pelmo_testing::ListFolder(repo_ + "/l"),
              (std::vector<std::string>{"1.changes", "1.urls", "list"}));
  }
  // A small churn passes the limit.
  ASSERT_EQ(Publish(Feed(100, 3000)).status, 0);
  ASSERT_EQ(Publish(cut, {"--force"}).status, 0);
  // The cut version undone: its texts of before come back as a new version.
  ToolRun run = Run({"publish", "--repo", repo_, "--list", "l", "--undo", "--any-name"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(Contains(run.out, "l 1.4: 3000 texts, ")) << run.out;
  EXPECT_TRUE(Contains(run.out, " (the texts of version 2 again)")) << run.out;
  run = Run({"rollback", "--repo", repo_, "--list", "l", "--to", "1", "--any-name"});
  EXPECT_TRUE(Contains(run.out, "l 1.5: 3000 texts, 100 added, 100 removed")) << run.out;
  EXPECT_TRUE(ListTexts(repo_) == first);
  EXPECT_EQ(Run({"rollback", "--repo", repo_, "--list", "l", "--to", "9", "--any-name"}).status, 1);
}

TEST_F(ToolTest, AMalformedRowRefusesTheFeedUnlessForced) {
  const std::string feeds[] = {
      // The quote opened in row 2 swallows row 3 up to the next quote.
      "id,url,threat\n1,http://a.example/,x\n2,\"http://b.example/,malware\n"
      "3,http://c.example/,\"bot\"\n4,http://d.example/,y\n",
      "id,url\n1,\"http://a.example/\"junk\n2,http://d.example/\n",
      "url\nhttp://a.example/\nhttp://d.example/\n\"http://e.example/\n",
  };
  for (const std::string& feed : feeds) {
    const ToolRun run = Publish(feed);
    EXPECT_EQ(run.status, 1) << feed;
    EXPECT_TRUE(Contains(run.err, "1 malformed rows")) << run.err;
    EXPECT_FALSE(pelmo_testing::FileExists(repo_ + "/l/list"));
  }
  const ToolRun run = Publish(feeds[0], {"--force"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(Contains(run.err, "feed:3: text after a closing quote; skipped")) << run.err;
  EXPECT_TRUE(Contains(run.out, "l 1.1: 2 texts")) << run.out;
}

TEST_F(ToolTest, AnAllowedUrlIsNeverPublishedWhateverTheFeedSays) {
  ASSERT_EQ(Publish("http://good.example/page\nhttp://evil.example/\n").status, 0);
  // Allowed in another spelling: the browser's form is what counts.
  ToolRun run = Run({"allow", "--repo", repo_, "--list", "l", "--any-name", "HTTP://GOOD.example:80/page#x"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(Contains(run.out, "allowed http://good.example/page\n")) << run.out;
  EXPECT_TRUE(Contains(run.out, "l 1.2: 1 texts, 0 added, 1 removed")) << run.out;
  // The version published again keeps the URLs of the one it came from, less the allowed.
  const std::string urls = ReadFileBytes(repo_ + "/l/2.urls").value_or("");
  EXPECT_TRUE(Contains(urls, "\thttp://evil.example/\n")) << urls;
  EXPECT_FALSE(Contains(urls, "good.example")) << urls;
  // The next publish of the same feed leaves it out again; so would a whole-site entry.
  run = Publish("http://good.example/page\nhttp://evil.example/\n");
  EXPECT_TRUE(Contains(run.out, "unchanged, 1 texts")) << run.out;
  EXPECT_TRUE(Contains(run.out, "1 texts left out by the allow-list")) << run.out;
  run = Publish("http://good.example/\nhttp://evil.example/\n", {"--whole-site"});
  EXPECT_TRUE(Contains(run.out, "unchanged, 1 texts")) << run.out;
  run = Run({"allow", "--repo", repo_, "--list", "l", "--any-name", "--remove", "http://good.example/page"});
  EXPECT_EQ(run.out, "");
  run = Publish("http://good.example/page\nhttp://evil.example/\n");
  EXPECT_TRUE(Contains(run.out, "l 1.3: 2 texts, 1 added")) << run.out;
  EXPECT_EQ(Run({"allow", "--repo", repo_, "--list", "l", "--any-name", "ftp://x/"}).status, 2);
}

TEST_F(ToolTest, StatusDiffPruneAndOnlyTheNamesVetrinAsksFor) {
  const std::string list = "goog-black-hash";
  const auto publish = [this, &list](const std::string& feed) {
    EXPECT_TRUE(WriteFileBytes(temp_.Path("feed"), feed));
    return Run({"publish", "--repo", repo_, "--list", list, "--urls", temp_.Path("feed"),
                "--keep-urls"});
  };
  const auto diff = [this, &list](const char* a, const char* b) {
    return Run({"diff", "--repo", repo_, "--list", list, a, b});
  };
  for (int version = 0; version < 5; ++version) ASSERT_EQ(publish(Feed(2 * version, 100)).status, 0);
  // Version 1 as a vetrin-lists that kept no URLs left it.
  ASSERT_EQ(::unlink((repo_ + "/" + list + "/1.urls").c_str()), 0);
  ToolRun run = Run({"status", "--repo", repo_, "--history", "3"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(Contains(run.out, "goog-black-hash 1.5: 100 texts, list file 3338 bytes")) << run.out;
  EXPECT_TRUE(Contains(run.out, "change files: 5 (")) << run.out;
  EXPECT_TRUE(Contains(run.out, "render with history 3: 5 files")) << run.out;
  EXPECT_TRUE(Contains(run.out, "major version 1 until its first render")) << run.out;

  // Removed texts come from 1.1 (no URL file: the text alone), added ones from 1.3.
  run = diff("1", "3");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(Contains(run.err, "1 -> 3: 4 added, 4 removed")) << run.err;
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 8);
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\t'), 4) << run.out;
  for (int i = 100; i < 104; ++i) {
    EXPECT_TRUE(Contains(run.out, "\thttp://phish-" + std::to_string(i) + ".example/login\n"))
        << run.out;
  }
  for (const std::string& line : Lines(run.out)) {
    EXPECT_EQ(line[0] == '+', line.find('\t') == 33) << line;
  }

  // 1.6: one page text stands for two URLs (a third spelling is the first again), another
  // for five; 1.7 from hash texts, without the first; 1.8 undoes 1.7.
  ASSERT_EQ(publish(Feed(8, 100) +
                    "http://KIT.example/login?u=1\nhttp://kit.example/login?u=2\n"
                    "http://kit.example:80/login?u=1#victim\n"
                    "http://many.example/p?n=1\nhttp://many.example/p?n=2\nhttp://many.example/p?n=3\n"
                    "http://many.example/p?n=4\nhttp://many.example/p?n=5\n")
                .status,
            0);
  run = diff("5", "6");
  const std::string kit_urls = "\thttp://kit.example/login?u=1\thttp://kit.example/login?u=2\n";
  EXPECT_TRUE(Contains(run.out, kit_urls)) << run.out;
  EXPECT_TRUE(Contains(run.out, "\thttp://many.example/p?n=1\thttp://many.example/p?n=2"
                                "\thttp://many.example/p?n=3\t(2 more)\n"))
      << run.out;
  std::string kit_text;
  for (const std::string& line : Lines(run.out)) {
    if (Contains(line + "\n", kit_urls)) kit_text = line.substr(1, 32);
  }
  ASSERT_EQ(kit_text.size(), 32u) << run.out;
  std::string hashes = "00000000000000000000000000000000\n";
  for (const std::string& line : Lines(ReadFileBytes(repo_ + "/" + list + "/list").value_or(""))) {
    if (line.size() == 32 && line != kit_text) hashes += line + "\n";
  }
  ASSERT_TRUE(WriteFileBytes(temp_.Path("hashes"), hashes));
  ASSERT_EQ(Run({"publish", "--repo", repo_, "--list", list, "--hashes", temp_.Path("hashes")}).status,
            0);
  run = diff("6", "7");
  EXPECT_EQ(run.out, "+00000000000000000000000000000000\n-" + kit_text + kit_urls);
  ASSERT_EQ(Run({"publish", "--repo", repo_, "--list", list, "--undo"}).status, 0);
  run = diff("7", "8");
  EXPECT_EQ(run.out, "-00000000000000000000000000000000\n+" + kit_text + kit_urls);

  // The URL files go with their change files.
  run = Run({"prune", "--repo", repo_, "--keep", "2"});
  EXPECT_TRUE(Contains(run.out, "6 change files deleted, 5 URL files")) << run.out;
  EXPECT_EQ(pelmo_testing::ListFolder(repo_ + "/" + list),
            (std::vector<std::string>{"7.changes", "8.changes", "8.urls", "list"}));
  EXPECT_TRUE(Contains(Run({"status", "--repo", repo_}).out, "change files: 2 (")) << run.out;
  EXPECT_EQ(diff("5", "8").status, 1);
  run = diff("6", "8");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");

  // A misspelt name is refused unless asked for.
  EXPECT_TRUE(WriteFileBytes(temp_.Path("feed"), Feed(0, 10)));
  run = Run({"publish", "--repo", repo_, "--list", "goog-blak-hash", "--urls", temp_.Path("feed")});
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(Contains(run.err, "goog-black-hash and goog-malware-hash only")) << run.err;
  EXPECT_FALSE(pelmo_testing::FileExists(repo_ + "/goog-blak-hash"));
}

}  // namespace
