// SPDX-License-Identifier: Apache-2.0
#include "download.h"

#include <curl/curl.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "loopback.h"
#include "settings.h"
#include "standin_server.h"
#include "temp_folder.h"
#include "tls_certificates.h"

namespace {

using pelmo_testing::FileExists;
using pelmo_testing::ReadFileBytes;
using pelmo_testing::StandinServer;
using pelmo_testing::TempFolder;
using pelmo_testing::WriteFileBytes;

using pelmo_testing::ListFolder;

// No bound worth speaking of, for the tests that are not about it.
constexpr uint64_t kNoBound = UINT64_MAX;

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
  EXPECT_EQ(DownloadFile(Url("/UpdateConfig.cfg"), path, 10, kNoBound), 1);
  EXPECT_EQ(ReadFileBytes(path).value_or(""), kVersionFile);

  EXPECT_EQ(DownloadFile(Url("/big.bin"), out_.Path("big.bin"), 10, kNoBound), 1);
  EXPECT_TRUE(ReadFileBytes(out_.Path("big.bin")) == big_);

  EXPECT_EQ(DownloadFile(Url("/empty.bin"), out_.Path("empty.bin"), 10, kNoBound), 1);
  EXPECT_EQ(ReadFileBytes(out_.Path("empty.bin")).value_or("missing"), "");

  EXPECT_EQ(DownloadFile(Url("/_redirect/big.bin"), out_.Path("moved.bin"), 10, kNoBound), 1);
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
  EXPECT_EQ(DownloadFile(Url("/UpdateConfig.cfg"), path, 10, kNoBound), 1);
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
    EXPECT_EQ(DownloadFile(c.url, path, c.seconds, kNoBound), 0) << c.url;
    EXPECT_EQ(ReadFileBytes(path).value_or(""), "good old package") << c.url;
    EXPECT_EQ(ListFolder(out_.path()), std::vector<std::string>{"update.zip"}) << c.url;
  }
  // Without an old file, a failure creates none.
  ASSERT_EQ(unlink(path.c_str()), 0);
  EXPECT_EQ(DownloadFile(Url("/_status/404/big.bin"), path, 10, kNoBound), 0);
  EXPECT_TRUE(ListFolder(out_.path()).empty());
}

TEST_F(DownloadFileTest, CreatesOneMissingFolderLevel) {
  EXPECT_EQ(DownloadFile(Url("/UpdateConfig.cfg"), out_.Path("new/UpdateConfig.cfg"), 10, kNoBound),
            1);
  EXPECT_EQ(ReadFileBytes(out_.Path("new/UpdateConfig.cfg")).value_or(""), kVersionFile);

  EXPECT_EQ(DownloadFile(Url("/UpdateConfig.cfg"), out_.Path("a/b/UpdateConfig.cfg"), 10, kNoBound),
            0);
  EXPECT_FALSE(FileExists(out_.Path("a")));

  // A failed download does not create the folder either.
  EXPECT_EQ(DownloadFile(Url("/_status/404/x"), out_.Path("other/x"), 10, kNoBound), 0);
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
  EXPECT_EQ(DownloadFile(Url("/big.bin"), out_.Path("big.bin"), 10, kNoBound, progress), 1);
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
  EXPECT_EQ(DownloadFile(Url("/_throttle/262144/big.bin"), path, 10, kNoBound, progress), 0);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(abandoned_at, 64u * 1024);
  EXPECT_LT(elapsed, std::chrono::seconds(5));
  EXPECT_TRUE(ListFolder(out_.path()).empty());

  // A server that has sent nothing yet can be abandoned too, long before the time-out.
  int calls = 0;
  auto give_up = [&](uint64_t, uint64_t) { return ++calls < 3; };
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(DownloadFile(Url("/_hang/big.bin"), path, 30, kNoBound, give_up), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(ListFolder(out_.path()).empty());

  // A callback that throws abandons too.
  auto throwing = [](uint64_t, uint64_t) -> bool { throw 1; };
  EXPECT_EQ(DownloadFile(Url("/big.bin"), path, 10, kNoBound, throwing), 0);
  EXPECT_TRUE(ListFolder(out_.path()).empty());
}

TEST(SetSessionTimeoutsTest, SetsTheConnectTimeOutAndTheLowSpeedLimit) {
  std::vector<std::pair<int, long>> set;
  auto record = [&set](int option, long value) {
    set.emplace_back(option, value);
    return true;
  };
  EXPECT_EQ(SetSessionTimeouts(record, 10), 1);
  EXPECT_EQ(set, (std::vector<std::pair<int, long>>{{CURLOPT_CONNECTTIMEOUT_MS, 10000},
                                                    {CURLOPT_LOW_SPEED_LIMIT, 1},
                                                    {CURLOPT_LOW_SPEED_TIME, 10}}));

  // The first option that is not taken ends it; the later ones are not tried.
  set.clear();
  auto refuse_second = [&set](int option, long value) {
    set.emplace_back(option, value);
    return set.size() < 2;
  };
  EXPECT_EQ(SetSessionTimeouts(refuse_second, 3), 0);
  EXPECT_EQ(set, (std::vector<std::pair<int, long>>{{CURLOPT_CONNECTTIMEOUT_MS, 3000},
                                                    {CURLOPT_LOW_SPEED_LIMIT, 1}}));

  // libcurl itself takes every one of them.
  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  auto apply = [curl](int option, long value) {
    return curl_easy_setopt(curl, static_cast<CURLoption>(option), value) == CURLE_OK;
  };
  EXPECT_EQ(SetSessionTimeouts(apply, 10), 1);
  curl_easy_cleanup(curl);
}

// Answers every request on 127.0.0.1 with head and then body, sent again and again while the
// client reads when endless is set. Counts the body bytes it managed to send.
class RawAnswerServer {
 public:
  RawAnswerServer(std::string head, std::string body, bool endless)
      : head_(std::move(head)), body_(std::move(body)), endless_(endless) {
    listener_ = ListenOnLoopback(&port_);
    if (listener_ >= 0) thread_ = std::thread([this] { Serve(); });
  }
  ~RawAnswerServer() {
    if (listener_ < 0) return;
    shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/file"; }
  bool listening() const { return port_ != 0; }
  uint64_t body_bytes_sent() const { return sent_; }

 private:
  void Serve() {
    for (;;) {
      int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t got = recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<size_t>(got));
      }
      bool open = SendAll(connection, head_);
      do {
        open = open && SendAll(connection, body_);
        if (open) sent_ += body_.size();
      } while (open && endless_);
      close(connection);
    }
  }
  static bool SendAll(int connection, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      ssize_t sent = send(connection, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      done += static_cast<size_t>(sent);
    }
    return true;
  }

  std::string head_, body_;
  bool endless_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<uint64_t> sent_{0};
  std::thread thread_;
};

// A body longer than the bound fails like a broken-off transfer: 0, the old file kept, no
// temporary file; however long the server goes on sending or whatever size it announces.
TEST_F(DownloadFileTest, BodyOverTheBoundFailsAndLeavesNoFile) {
  const uint64_t bound = kMaxVersionFileBytes;
  ASSERT_TRUE(WriteFileBytes(site_.Path("exact.cfg"), PatternBytes(bound)));
  ASSERT_TRUE(WriteFileBytes(site_.Path("over.cfg"), PatternBytes(bound + 1)));
  const std::string path = out_.Path("UpdateConfig.cfg");

  // Exactly the bound is still a whole file.
  EXPECT_EQ(DownloadFile(Url("/exact.cfg"), path, 10, bound), 1);
  EXPECT_TRUE(ReadFileBytes(path) == PatternBytes(bound));

  const std::string piece = PatternBytes(4096);
  std::string chunk = "1000\r\n" + piece + "\r\n";
  struct Case {
    const char* name;
    std::string url;
    std::unique_ptr<RawAnswerServer> server;
  };
  std::vector<Case> cases;
  cases.push_back({"announced and sent one byte too many", Url("/over.cfg"), nullptr});
  cases.push_back({"one byte too many, size not announced", "",
                   std::make_unique<RawAnswerServer>("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n",
                                                     PatternBytes(bound + 1), false)});
  cases.push_back({"endless body until the connection closes", "",
                   std::make_unique<RawAnswerServer>("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n",
                                                     piece, true)});
  cases.push_back({"endless chunked body", "",
                   std::make_unique<RawAnswerServer>(
                       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunk, true)});
  cases.push_back({"announced as 10 GiB", "",
                   std::make_unique<RawAnswerServer>(
                       "HTTP/1.1 200 OK\r\nContent-Length: 10737418240\r\n\r\n", piece, false)});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.server) {
      ASSERT_TRUE(c.server->listening());
      c.url = c.server->Url();
    }
    ASSERT_TRUE(WriteFileBytes(path, "good old file"));
    EXPECT_EQ(DownloadFile(c.url, path, 10, bound), 0);
    EXPECT_EQ(ReadFileBytes(path).value_or(""), "good old file");
    EXPECT_EQ(ListFolder(out_.path()), std::vector<std::string>{"UpdateConfig.cfg"});
  }
  // The endless servers really did send more than the bound.
  EXPECT_GT(cases[2].server->body_bytes_sent(), bound);
  EXPECT_GT(cases[3].server->body_bytes_sent(), bound);
}

// A Content-Length that claims less than the server then sends: the transfer ends at the
// announced size, and nothing beyond it is ever written.
TEST_F(DownloadFileTest, BodyLongerThanItsContentLengthEndsAtTheAnnouncedSize) {
  const std::string piece = PatternBytes(4096);
  RawAnswerServer liar("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", piece, true);
  ASSERT_TRUE(liar.listening());
  const std::string path = out_.Path("UpdateConfig.cfg");
  EXPECT_EQ(DownloadFile(liar.Url(), path, 10, kMaxVersionFileBytes), 1);
  EXPECT_EQ(ReadFileBytes(path).value_or(""), piece.substr(0, 1000));
  EXPECT_EQ(ListFolder(out_.path()), std::vector<std::string>{"UpdateConfig.cfg"});
}

ExpectedBody BodyOf(const std::string& bytes) {
  ExpectedBody body;
  body.size = bytes.size();
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), body.sha256.data());
  return body;
}

// Every download ends: a drip fails once its average falls below the floor after the grace,
// and a download with a deadline fails when it passes it, whatever the server keeps sending.
// The old stall rule (1 byte/s over `seconds`) alone would let each of these run for hours.
TEST_F(DownloadFileTest, DripsEndAtTheRateFloorOrTheDeadline) {
  struct Case {
    const char* name;
    std::string target;
    int seconds;
    uint64_t min_rate;
    uint64_t deadline;
    const char* reason;  // a piece of the error
  };
  const Case cases[] = {
      // 1 byte each second: past the 3 s grace, fewer than 1024 bytes for each second.
      {"package drip", "/_throttle/1/big.bin", 3, 1024, 0, "slower than 1024 bytes/s"},
      // Fast enough for the floor, but 64 KiB at 4,000 bytes/s would take 16 s.
      {"version file past its deadline", "/_throttle/4000/exact.cfg", 3, 1, 2, "within 2 s"},
  };
  ASSERT_TRUE(WriteFileBytes(site_.Path("exact.cfg"), PatternBytes(kMaxVersionFileBytes)));
  const std::string path = out_.Path("UpdateConfig.cfg");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFileBytes(path, "good old file"));
    DownloadOptions options;
    options.seconds = c.seconds;
    options.min_bytes_per_second = c.min_rate;
    options.deadline_seconds = c.deadline;
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(DownloadFile(Url(c.target), path, options, {}, &error));
    // The rule ends it within a second or two of its limit; the bound leaves room for a busy
    // machine, and is still far below what the drip would take.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(ReadFileBytes(path).value_or(""), "good old file");
    EXPECT_EQ(ListFolder(out_.path()), std::vector<std::string>{"UpdateConfig.cfg"});
  }
  // A download that keeps to both arrives whole.
  DownloadOptions options;
  options.min_bytes_per_second = 1024;
  options.deadline_seconds = 60;
  EXPECT_TRUE(DownloadFile(Url("/big.bin"), out_.Path("big.bin"), options));
  EXPECT_TRUE(ReadFileBytes(out_.Path("big.bin")) == big_);
}

// A body known by size and digest: nothing past the size is taken, and a body of another size
// or digest, or one the caller does not accept, never replaces the file already there.
TEST_F(DownloadFileTest, AnExpectedBodyMustBeExactlyThatBody) {
  const std::string path = out_.Path("update.zip");
  std::string other = big_;
  other[other.size() / 2] ^= 1;
  ExpectedBody longer = BodyOf(big_ + "x");
  ExpectedBody shorter = BodyOf(big_.substr(0, 1000));
  struct Case {
    const char* name;
    ExpectedBody expected;
    bool accepted;
    const char* reason;
  };
  const Case cases[] = {
      {"the body expected", BodyOf(big_), true, ""},
      {"a changed byte", BodyOf(other), true, "SHA-256"},
      {"a body shorter than expected", longer, true, "not the"},
      // Announced longer than expected: refused before the body is taken (libcurl's words).
      {"a body longer than expected", shorter, true, "size"},
      {"not accepted by the caller", BodyOf(big_), false, "refused by the test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFileBytes(path, "good old package"));
    DownloadOptions options;
    options.expected = c.expected;
    std::string seen;
    options.accept = [&](const std::string& temporary, std::string* error) {
      seen = ReadFileBytes(temporary).value_or("");
      if (!c.accepted) *error = "refused by the test";
      return c.accepted;
    };
    std::string error;
    const bool ok = DownloadFile(Url("/big.bin"), path, options, {}, &error);
    const bool whole = *c.reason == '\0';
    EXPECT_EQ(ok, whole) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_TRUE(ReadFileBytes(path) == (whole ? big_ : "good old package"));
    EXPECT_EQ(ListFolder(out_.path()), std::vector<std::string>{"update.zip"});
    // Only a body of the right size and digest is shown to the caller.
    EXPECT_EQ(!seen.empty(), whole || !c.accepted);
  }
}

// https: the peer must prove the host's name with a certificate of the trusted store, and what
// began over https never goes on over http. The certificates are made for the test.
class DownloadTlsTest : public DownloadFileTest {
 protected:
  void SetUp() override {
    DownloadFileTest::SetUp();
    if (!FileExists("/usr/bin/openssl")) GTEST_SKIP() << "the openssl tool is not installed";
    std::string error;
    trusted_ = pelmo_testing::LoopbackServerCertificate::Create(&error);
    ASSERT_TRUE(trusted_) << error;
    other_ = pelmo_testing::LoopbackServerCertificate::Create(&error);
    ASSERT_TRUE(other_) << error;
    auto server = StandinServer::Start(
        "webserver.py",
        {"--root", site_.path(), "--tls-cert", trusted_->certificate(), "--tls-key", trusted_->key()},
        &error);
    ASSERT_TRUE(server) << error;
    tls_server_.emplace(std::move(*server));
  }

  std::string TlsUrl(const std::string& target, const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(tls_server_->port()) + target;
  }

  std::optional<pelmo_testing::LoopbackServerCertificate> trusted_;
  std::optional<pelmo_testing::LoopbackServerCertificate> other_;  ///< an authority the server's certificate is not from
  std::optional<StandinServer> tls_server_;
};

TEST_F(DownloadTlsTest, OnlyAVerifiedPeerAndNeverBackToHttp) {
  struct Case {
    const char* name;
    std::string url;
    std::string ca_file;
    bool ok;
  };
  const std::string plain_copy = Url("/big.bin");
  const Case cases[] = {
      {"verified", TlsUrl("/big.bin"), trusted_->ca_file(), true},
      {"redirect within https", TlsUrl("/_redirect/big.bin"), trusted_->ca_file(), true},
      {"redirect from http to https", Url("/_redirect/" + TlsUrl("/big.bin")),
       trusted_->ca_file(), true},
      {"wrong host name", TlsUrl("/big.bin", "localhost"), trusted_->ca_file(), false},
      {"unknown authority", TlsUrl("/big.bin"), other_->ca_file(), false},
      {"not in the system's store", TlsUrl("/big.bin"), "", false},
      {"redirect from https to http", TlsUrl("/_redirect/" + plain_copy), trusted_->ca_file(),
       false},
  };
  const std::string path = out_.Path("update.zip");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFileBytes(path, "good old package"));
    DownloadOptions options;
    options.ca_file = c.ca_file;
    std::string error;
    EXPECT_EQ(DownloadFile(c.url, path, options, {}, &error), c.ok) << error;
    EXPECT_TRUE(ReadFileBytes(path) == (c.ok ? big_ : "good old package"));
    EXPECT_EQ(ListFolder(out_.path()), std::vector<std::string>{"update.zip"});
  }
  // The plain server was asked only by the redirect that began over http.
  for (const std::string& line : server_->RequestLog()) {
    EXPECT_EQ(line.rfind("GET /big.bin ", 0), std::string::npos) << line;
  }
}

TEST(RemoveLeftoverTemporariesTest, RemovesOnlyTheTemporariesOfThatFile) {
  TempFolder folder = TempFolder::CreateOrDie();
  const std::vector<std::string> kept = {"update.zip",
                                         "update.zip.part-",
                                         "update.zip.part-abc",
                                         "update.zip.part-abcdefg",
                                         "update.zip.part-ab.de1",
                                         "other.zip.part-Ab12Cd",
                                         "xupdate.zip.part-Ab12Cd",
                                         "update.zip.bak",
                                         "update.tmp"};
  const std::vector<std::string> removed = {"update.zip.part-Ab12Cd", "update.zip.part-000000",
                                            "update.zip.x9Y8z7"};
  for (const auto& names : {kept, removed}) {
    for (const std::string& name : names) ASSERT_TRUE(WriteFileBytes(folder.Path(name), "x"));
  }
  RemoveLeftoverTemporaries(folder.Path("update.zip"));
  std::vector<std::string> expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ListFolder(folder.path()), expected);

  // A missing folder is no error.
  RemoveLeftoverTemporaries(folder.Path("missing/update.zip"));
}

}  // namespace
