#include "download.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "standin_server.h"
#include "temp_folder.h"

namespace {

using pelmo_testing::FileExists;
using pelmo_testing::ReadFileBytes;
using pelmo_testing::StandinServer;
using pelmo_testing::TempFolder;
using pelmo_testing::WriteFileBytes;

using pelmo_testing::ListFolder;

std::string PatternBytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return bytes;
}

class DownloadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WriteFileBytes(site_.Path("UpdateConfig.cfg"), kVersionFile));
    ASSERT_TRUE(WriteFileBytes(site_.Path("big.bin"), big_));
    ASSERT_TRUE(WriteFileBytes(site_.Path("empty.bin"), ""));
    std::string error;
    auto server = StandinServer::Start("webserver.py", {"--root", site_.path()}, &error);
    ASSERT_TRUE(server) << error;
    server_.emplace(std::move(*server));
  }

  std::string Url(const std::string& target) const { return server_->base_url() + target; }

  static constexpr char kVersionFile[] = "[UpdateInfo]\r\nVesion=1.2.0.0\r\n";
  TempFolder site_ = TempFolder::CreateOrDie();
  TempFolder out_ = TempFolder::CreateOrDie();
  const std::string big_ = PatternBytes(3 * 1024 * 1024 + 17);
  std::optional<StandinServer> server_;
};

TEST_F(DownloadFileTest, WritesTheWholeBodyAndIdentifiesItself) {
  const std::string path = out_.Path("UpdateConfig.cfg");
  EXPECT_EQ(DownloadFile(Url("/UpdateConfig.cfg"), path, 10), 1);
  EXPECT_EQ(ReadFileBytes(path).value_or(""), kVersionFile);

  EXPECT_EQ(DownloadFile(Url("/big.bin"), out_.Path("big.bin"), 10), 1);
  EXPECT_TRUE(ReadFileBytes(out_.Path("big.bin")) == big_);

  EXPECT_EQ(DownloadFile(Url("/empty.bin"), out_.Path("empty.bin"), 10), 1);
  EXPECT_EQ(ReadFileBytes(out_.Path("empty.bin")).value_or("missing"), "");

  EXPECT_EQ(DownloadFile(Url("/_redirect/big.bin"), out_.Path("moved.bin"), 10), 1);
  EXPECT_TRUE(ReadFileBytes(out_.Path("moved.bin")) == big_);

  EXPECT_EQ(ListFolder(out_.path()),
            (std::vector<std::string>{"UpdateConfig.cfg", "big.bin", "empty.bin", "moved.bin"}));
  const std::vector<std::string> log = server_->RequestLog();
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log[0].find("GET /UpdateConfig.cfg 200"), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("\tUser-Agent: PelmoUpdate"), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("\tCache-Control: no-cache"), std::string::npos) << log[0];
}

TEST_F(DownloadFileTest, ReplacesAnExistingFileInsteadOfAppending) {
  const std::string path = out_.Path("UpdateConfig.cfg");
  ASSERT_TRUE(WriteFileBytes(path, std::string(100000, 'x')));
  EXPECT_EQ(DownloadFile(Url("/UpdateConfig.cfg"), path, 10), 1);
  EXPECT_EQ(ReadFileBytes(path).value_or(""), kVersionFile);
}

// Every failure gives 0, leaves a file already at the destination as it was and leaves no
// temporary file behind.
TEST_F(DownloadFileTest, FailuresKeepTheOldFileAndLeaveNothingBehind) {
  struct Case {
    std::string url;
    int seconds;
  };
  server_->Stop();
  std::string error;
  auto stopped_port = server_->port();
  auto server = StandinServer::Start("webserver.py", {"--root", site_.path()}, &error);
  ASSERT_TRUE(server) << error;
  server_.emplace(std::move(*server));
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(stopped_port);

  const Case cases[] = {
      {"", 10},
      {unreachable + "/big.bin", 10},
      {Url("/_status/404/big.bin"), 10},
      {Url("/_status/500/big.bin"), 10},
      {Url("/missing.bin"), 10},
      {Url("/_redirect/_status/403/big.bin"), 10},
      // A redirect without a place to go is not the file either.
      {Url("/_status/302/big.bin"), 10},
      {Url("/_break/100000/big.bin"), 10},
      {Url("/_break/0/big.bin"), 10},
      {Url("/_hang/big.bin"), 1},
      {"file://" + site_.Path("big.bin"), 10},
      {"not a url", 10},
  };
  const std::string path = out_.Path("update.zip");
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteFileBytes(path, "good old package"));
    EXPECT_EQ(DownloadFile(c.url, path, c.seconds), 0) << c.url;
    EXPECT_EQ(ReadFileBytes(path).value_or(""), "good old package") << c.url;
    EXPECT_EQ(ListFolder(out_.path()), std::vector<std::string>{"update.zip"}) << c.url;
  }
  // Without an old file, a failure creates none.
  ASSERT_EQ(unlink(path.c_str()), 0);
  EXPECT_EQ(DownloadFile(Url("/_status/404/big.bin"), path, 10), 0);
  EXPECT_TRUE(ListFolder(out_.path()).empty());
}

TEST_F(DownloadFileTest, CreatesOneMissingFolderLevel) {
  EXPECT_EQ(DownloadFile(Url("/UpdateConfig.cfg"), out_.Path("new/UpdateConfig.cfg"), 10), 1);
  EXPECT_EQ(ReadFileBytes(out_.Path("new/UpdateConfig.cfg")).value_or(""), kVersionFile);

  EXPECT_EQ(DownloadFile(Url("/UpdateConfig.cfg"), out_.Path("a/b/UpdateConfig.cfg"), 10), 0);
  EXPECT_FALSE(FileExists(out_.Path("a")));

  // A failed download does not create the folder either.
  EXPECT_EQ(DownloadFile(Url("/_status/404/x"), out_.Path("other/x"), 10), 0);
  EXPECT_FALSE(FileExists(out_.Path("other")));
}

TEST_F(DownloadFileTest, ReportsProgressUpToTheAnnouncedSize) {
  uint64_t last_received = 0, last_total = 0;
  bool went_backwards = false;
  auto progress = [&](uint64_t received, uint64_t total) {
    if (received < last_received) went_backwards = true;
    last_received = received;
    last_total = total;
    return true;
  };
  EXPECT_EQ(DownloadFile(Url("/big.bin"), out_.Path("big.bin"), 10, progress), 1);
  EXPECT_FALSE(went_backwards);
  EXPECT_EQ(last_received, big_.size());
  EXPECT_EQ(last_total, big_.size());
}

TEST_F(DownloadFileTest, AbandonedDownloadStopsPromptlyAndLeavesNoFile) {
  const std::string path = out_.Path("update.zip");
  uint64_t abandoned_at = 0;
  auto progress = [&](uint64_t received, uint64_t) {
    if (received < 64 * 1024) return true;
    abandoned_at = received;
    return false;
  };
  // About 12 seconds of body at this rate; abandoning must not wait for it.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(DownloadFile(Url("/_throttle/262144/big.bin"), path, 10, progress), 0);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(abandoned_at, 64u * 1024);
  EXPECT_LT(elapsed, std::chrono::seconds(5));
  EXPECT_TRUE(ListFolder(out_.path()).empty());

  // A server that has sent nothing yet can be abandoned too, long before the time-out.
  int calls = 0;
  auto give_up = [&](uint64_t, uint64_t) { return ++calls < 3; };
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(DownloadFile(Url("/_hang/big.bin"), path, 30, give_up), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(ListFolder(out_.path()).empty());

  // A callback that throws abandons too.
  auto throwing = [](uint64_t, uint64_t) -> bool { throw 1; };
  EXPECT_EQ(DownloadFile(Url("/big.bin"), path, 10, throwing), 0);
  EXPECT_TRUE(ListFolder(out_.path()).empty());
}

TEST(SetSessionTimeoutsTest, SetsAllOptions) {
  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  EXPECT_EQ(SetSessionTimeouts(curl, 10), 1);
  curl_easy_cleanup(curl);
}

}  // namespace
