// SPDX-License-Identifier: Apache-2.0
#include "update_check.h"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <ctime>

#include "profile.h"
#include "scoped_environment.h"
#include "server_offer.h"
#include "standin_server.h"
#include "temp_folder.h"
#include "zip_fixture.h"

namespace {

using pelmo_testing::FileExists;
using pelmo_testing::ReadFileBytes;
using pelmo_testing::StandinServer;
using pelmo_testing::TempFolder;
using pelmo_testing::WriteFileBytes;

/// Tasks posted from the workers, run on the test's thread when the test pumps.
class TaskQueue {
 public:
  // The returned function keeps a bare pointer to this queue, so the queue must outlive every copy
  // of it that a check or worker holds. In the fixture it does: queue_ is a member, while the
  // checks are locals of the test bodies and join their workers when they go.
  PostToOwner Poster() {
    return [this](std::function<void()> task) {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
      ready_.notify_all();
    };
  }

  /// Runs tasks as they come until done() holds; false when the time-out passed first.
  bool RunUntil(const std::function<bool()>& done,
                std::chrono::seconds timeout = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before each task, so tasks queued behind the one that fulfils it
    // stay in the queue for a later RunUntil() or RunPending().
    while (!done()) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // The deadline is set once for the whole call, so tasks that trickle in do not restart the
        // time-out. wait_until returns the value of the predicate, so a task already queued is
        // still taken after the deadline, and false comes only when the queue is empty then.
        if (!ready_.wait_until(lock, deadline, [this] { return !tasks_.empty(); })) return false;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Run after the lock is released: std::mutex is not recursive, so a task that posts another
      // one would otherwise deadlock, and workers could not post while the task runs.
      task();
    }
    return true;
  }

  /// Runs whatever is queued now.
  void RunPending() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Taking the whole queue in one swap fixes what this call runs. Tasks posted while these run
      // wait for the next pump, so the loop below ends even if a task posts a new one.
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  // Guarded by mutex_ and run first in, first out, which keeps the messages in the order in which
  // they were posted.
  std::deque<std::function<void()>> tasks_;
};

// Needs no lock, because the check calls its observer on the owning thread, here the test's thread
// in Start() or while it pumps the queue. Assigning a fresh Recorder between cases clears both
// lists without changing the address the next check is given.
struct Recorder : UpdateCheckObserver {
  void OnStageChanged(UpdateStage stage) override { stages.push_back(stage); }
  void OnPackageProgress(uint64_t received, uint64_t total) override {
    progress.emplace_back(received, total);
  }
  size_t calls() const { return stages.size() + progress.size(); }
  UpdateStage last() const { return stages.empty() ? UpdateStage::kOpened : stages.back(); }

  std::vector<UpdateStage> stages;
  std::vector<std::pair<uint64_t, uint64_t>> progress;
};

// Failures count as finished too, so a check that goes wrong ends the wait at once and shows its
// stage, instead of running into the time-out.
bool Finished(UpdateStage stage) {
  return stage != UpdateStage::kOpened && stage != UpdateStage::kFetchingVersionFile &&
         stage != UpdateStage::kDownloading;
}

// A set makes the comparison independent of the order of the listing. Comparing the whole folder,
// not single names, also catches leftovers whose names the test does not know.
std::set<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names = pelmo_testing::ListFolder(folder);
  return {names.begin(), names.end()};
}

std::string PackageBytes(size_t size) {
  std::string bytes(size, '\0');
  // The bytes depend on the index alone, so a test can build the same package twice. Byte 1 is
  // 7919 >> 3 = 989, cut to its low eight bits 221; byte 2 is 15838 >> 3 = 1979, cut to 187. The
  // pattern repeats after 2048 bytes.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
  return bytes;
}

class UpdateCheckTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps GoogleTest from running the test body, so the bodies may use
  // server_ without testing that it holds a value. Resource is the one entry the tests expect in
  // an installation that received nothing.
  void SetUp() override {
    ASSERT_EQ(mkdir(install_.Path("Resource").c_str(), 0755), 0);
    std::string error;
    auto server = StandinServer::Start("webserver.py", {"--root", www_.path()}, &error);
    ASSERT_TRUE(server) << error;
    server_.emplace(std::move(*server));
  }

  /// The local configuration: "Url" and, unless empty, "Vesion".
  void WriteConfig(const std::string& url, const std::string& local_version) {
    std::string text = "[Update]\nUrl=" + url + "\n";
    if (!local_version.empty()) text += "Vesion=" + local_version + "\n";
    ASSERT_TRUE(WriteFileBytes(install_.Path("Resource/Update.cfg"), text));
  }

  /// The server version file the stand-in serves as /UpdateConfig.cfg.
  void ServeVersionFile(const std::string& version, const std::string& package_url) {
    ASSERT_TRUE(WriteFileBytes(
        www_.Path("UpdateConfig.cfg"),
        "[UpdateInfo]\nVesion=" + version + "\nUrl=" + package_url + "\nInfo=release notes\n"));
  }

  std::string Url(const std::string& path) const { return server_->base_url() + path; }

  UpdateCheckSettings Settings() const {
    UpdateCheckSettings settings;
    // The URL is read back from the configuration file, so WriteConfig() must run before this. The
    // check then starts from what the profile reader makes of the file, not from the string the
    // test wrote.
    settings.update_url =
        ReadProfileText("Update", "Url", "", install_.Path("Resource/Update.cfg"));
    settings.paths = InstallationPaths::In(install_.path() + "/");
    return settings;
  }

  /// Runs a check from start to its last stage.
  void RunToEnd() {
    // The check is a local, so its destructor has abandoned it and joined its workers before this
    // returns; the caller can then look at the folder and the recorder without a race. Its
    // failure() is gone with it, so a test that needs the reason runs its own check.
    UpdateCheck check(Settings(), queue_.Poster(), &recorder_);
    check.Start();
    ASSERT_TRUE(queue_.RunUntil([&] { return Finished(check.stage()); }))
        << "the check did not finish";
  }

  bool Requested(const std::string& target) const {
    for (const std::string& line : server_->RequestLog()) {
      // The match starts at the method and ends with the space after the target, so it is exact: a
      // logged "GET /_status/500/update.zip " does not count as a request for "/update.zip".
      if (line.rfind("GET " + target + " ", 0) == 0) return true;
    }
    return false;
  }

  TempFolder install_ = TempFolder::CreateOrDie();
  TempFolder www_ = TempFolder::CreateOrDie();
  // Members are destroyed from the last to the first, so the server object goes before www_, the
  // folder it serves.
  std::optional<StandinServer> server_;
  TaskQueue queue_;
  Recorder recorder_;
};

struct VersionCase {
  const char* local;  // "" leaves "Vesion" out of the local configuration
  const char* server;
  bool downloads;
  const char* handed_over;  // the version the hand-over file receives
};

TEST_F(UpdateCheckTest, ComparesVersionsAndHandsOverANewerPackage) {
  const VersionCase cases[] = {
      {"1.0.0.1", "1.0.0.1", false, ""},
      {"1.0.0.2", "1.0.0.1", false, ""},
      {"2.0.0.0", "1.5.0.0", false, ""},
      {"", "1.0.0.1", false, ""},
      {"1.9.0.0", "2.0.0.0", true, "2.0.0.0"},
      {"1.0.0.5", "1.0.1.0", true, "1.0.1.0"},
      {"", "1.2", true, "1.2.2.2"},
  };
  const std::string package = PackageBytes(70000);
  ASSERT_TRUE(WriteFileBytes(www_.Path("update.zip"), package));
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(std::string("local ") + c.local + ", server " + c.server);
    // Removes what a downloading case before this one left, or the folder comparison would see it.
    // The result is ignored because there is often nothing to remove.
    unlink(install_.Path("update.zip").c_str());
    unlink(install_.Path("update.tmp").c_str());
    recorder_ = Recorder();
    WriteConfig(Url("/UpdateConfig.cfg"), c.local);
    ServeVersionFile(c.server, Url("/update.zip"));

    RunToEnd();

    EXPECT_FALSE(FileExists(install_.Path("UpdateConfig.cfg")));
    if (!c.downloads) {
      EXPECT_EQ(recorder_.stages, (std::vector<UpdateStage>{UpdateStage::kFetchingVersionFile,
                                                            UpdateStage::kUpToDate}));
      EXPECT_EQ(FolderEntries(install_.path()), std::set<std::string>{"Resource"});
      continue;
    }
    EXPECT_EQ(recorder_.stages,
              (std::vector<UpdateStage>{UpdateStage::kFetchingVersionFile,
                                        UpdateStage::kDownloading, UpdateStage::kDownloaded}));
    EXPECT_EQ(ReadFileBytes(install_.Path("update.zip")), package);
    // The default "-" differs from both expected values, so a missing file or key shows up as a
    // mismatch.
    EXPECT_EQ(ReadProfileText("Update", "IsCopy", "-", install_.Path("update.tmp")), "1");
    EXPECT_EQ(ReadProfileText("Update", "Vesion", "-", install_.Path("update.tmp")), c.handed_over);
    EXPECT_EQ(FolderEntries(install_.path()),
              (std::set<std::string>{"Resource", "update.zip", "update.tmp"}));
  }
}

TEST_F(UpdateCheckTest, ServerVersionFileNotFetched) {
  // A port that nothing listens on any more.
  std::string error;
  auto gone = StandinServer::Start("webserver.py", {"--root", www_.path()}, &error);
  ASSERT_TRUE(gone) << error;
  const std::string unreachable = gone->base_url() + "/UpdateConfig.cfg";
  gone->Stop();
  ServeVersionFile("9.0.0.0", Url("/update.zip"));

  const struct {
    const char* name;
    std::string url;
  } cases[] = {
      {"no Url", ""},
      {"error answer", Url("/_status/404/UpdateConfig.cfg")},
      {"missing file", Url("/NoSuchFile.cfg")},
      {"broken off", Url("/_break/10/UpdateConfig.cfg")},
      {"unreachable", unreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_ = Recorder();
    WriteConfig(c.url, "1.0.0.1");
    RunToEnd();
    EXPECT_EQ(recorder_.stages, (std::vector<UpdateStage>{UpdateStage::kFetchingVersionFile,
                                                          UpdateStage::kVersionFileFailed}));
    // Nothing is removed between the cases, so a file left behind by one of them would make the
    // following ones fail as well.
    EXPECT_EQ(FolderEntries(install_.path()), std::set<std::string>{"Resource"});
  }
  EXPECT_FALSE(Requested("/update.zip"));
}

TEST_F(UpdateCheckTest, PackageNotObtainedLeavesNoHandOver) {
  ASSERT_TRUE(WriteFileBytes(www_.Path("update.zip"), PackageBytes(50000)));
  const struct {
    const char* name;
    std::string package_url;
  } cases[] = {
      {"error answer", Url("/_status/500/update.zip")},
      {"broken off", Url("/_break/1000/update.zip")},
      {"no package URL", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_ = Recorder();
    WriteConfig(Url("/UpdateConfig.cfg"), "1.0.0.1");
    ServeVersionFile("2.0.0.0", c.package_url);
    RunToEnd();
    // Only the last stage is compared, which leaves open whether a case passes through
    // kDownloading before it fails.
    EXPECT_EQ(recorder_.last(), UpdateStage::kDownloadFailed);
    EXPECT_EQ(FolderEntries(install_.path()), std::set<std::string>{"Resource"});
  }
  // The cases ask for the package under prefixed paths only, so a plain request in the log would
  // mean that a check had made up a URL of its own.
  EXPECT_FALSE(Requested("/update.zip"));
}

TEST_F(UpdateCheckTest, HandOverFileThatCannotBeWrittenIsAFailure) {
  ASSERT_TRUE(WriteFileBytes(www_.Path("update.zip"), PackageBytes(1000)));
  WriteConfig(Url("/UpdateConfig.cfg"), "1.0.0.1");
  ServeVersionFile("2.0.0.0", Url("/update.zip"));
  // A folder where the hand-over file belongs cannot be replaced by a file.
  ASSERT_EQ(mkdir(install_.Path("update.tmp").c_str(), 0755), 0);
  RunToEnd();
  // The package can be fetched here, so the failure stems from the hand-over file alone: a package
  // without its hand-over file must not be reported as kDownloaded.
  EXPECT_EQ(recorder_.last(), UpdateStage::kDownloadFailed);
}

TEST_F(UpdateCheckTest, ReportsPackageProgress) {
  const size_t size = 300000;
  ASSERT_TRUE(WriteFileBytes(www_.Path("update.zip"), PackageBytes(size)));
  WriteConfig(Url("/UpdateConfig.cfg"), "1.0.0.1");
  // The throttled path spreads the package over time. Served at full speed, it might be complete
  // before the first report, and no value between 0 and 300000 would be seen.
  ServeVersionFile("2.0.0.0", Url("/_throttle/600000/update.zip"));
  RunToEnd();
  ASSERT_EQ(recorder_.last(), UpdateStage::kDownloaded);
  ASSERT_FALSE(recorder_.progress.empty());
  uint64_t previous = 0;
  bool partway = false;
  for (const auto& [received, total] : recorder_.progress) {
    // Equal neighbours are allowed: a report may repeat the count of the one before, but the count
    // must not fall.
    EXPECT_GE(received, previous);
    if (total != 0) {
      EXPECT_EQ(total, size);
    }
    EXPECT_LE(received, size);
    partway = partway || (received > 0 && received < size);
    previous = received;
  }
  EXPECT_TRUE(partway) << "no report came while the package was on its way";
}

TEST_F(UpdateCheckTest, AbandonStopsTheDownloadAndLeavesNothing) {
  ASSERT_TRUE(WriteFileBytes(www_.Path("update.zip"), PackageBytes(2000000)));
  // The installed package of an earlier run stays as it was.
  ASSERT_TRUE(WriteFileBytes(install_.Path("update.zip"), "earlier package"));
  WriteConfig(Url("/UpdateConfig.cfg"), "1.0.0.1");
  ServeVersionFile("2.0.0.0", Url("/_throttle/100000/update.zip"));

  UpdateCheck check(Settings(), queue_.Poster(), &recorder_);
  check.Start();
  // Waits for a report above zero, so Abandon() meets a transfer that has really begun and not
  // just the kDownloading stage.
  ASSERT_TRUE(queue_.RunUntil(
      [&] { return !recorder_.progress.empty() && recorder_.progress.back().first > 0; }));
  check.Abandon();
  // Counted after Abandon(), so calls made up to then do not matter; what is tested is that the
  // messages still queued reach the observer no more.
  const size_t calls = recorder_.calls();
  queue_.RunPending();  // messages the worker sent before it ended
  EXPECT_EQ(recorder_.calls(), calls);
  // Being abandoned is not a stage of its own: the check keeps the one it had reached.
  EXPECT_EQ(check.stage(), UpdateStage::kDownloading);
  EXPECT_EQ(FolderEntries(install_.path()), (std::set<std::string>{"Resource", "update.zip"}));
  EXPECT_EQ(ReadFileBytes(install_.Path("update.zip")), "earlier package");
}

TEST_F(UpdateCheckTest, AbandonWhileTheServerDoesNotAnswer) {
  WriteConfig(Url("/_hang/UpdateConfig.cfg"), "1.0.0.1");
  {
    UpdateCheck check(Settings(), queue_.Poster(), &recorder_);
    check.Start();
    // Wait until the request is on the server, then close.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The queue is not pumped here, since no answer means no message to wait for. The log shows
    // when the worker is inside its request, the state in which the destructor has to be able to
    // stop it.
    while (server_->RequestLog().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(server_->RequestLog().empty());
  }  // the destructor abandons
  // The check no longer exists at this point, so a task still queued must find that out from the
  // state it shares with the check and not touch the check itself.
  queue_.RunPending();
  // No task ran while the check lived, so this one entry comes from Start() itself and not from a
  // worker's message.
  EXPECT_EQ(recorder_.stages, std::vector<UpdateStage>{UpdateStage::kFetchingVersionFile});
  EXPECT_EQ(FolderEntries(install_.path()), std::set<std::string>{"Resource"});
}

// With the maker's key, only the maker's fresh offer counts, and only the package it signed is
// kept: the attacks of a network that answers whatever it likes, each as a case. A refused
// offer tells "no check could be made", never "already the latest version".
TEST_F(UpdateCheckTest, WithTheMakersKeyOnlyAFreshSignedOfferAndItsPackageCount) {
  pelmo_testing::ScopedEnvironment key("PELMO_PACKAGE_PUBLIC_KEY", TestKey().public_hex.c_str());
  const std::string package_bytes = BuildZip({ZipFile("Pelmo", "the new browser")});
  ASSERT_TRUE(WriteSignedPackage(www_.Path("update.zip"), package_bytes));
  // Size and digest of the offer must describe the file as served. It is read back because signing
  // may leave other bytes than the plain archive in package_bytes.
  const std::string package = *ReadFileBytes(www_.Path("update.zip"));
  const int64_t now = std::time(nullptr);
  SignedOffer good;
  good.version_text = "2.0.0.0";
  good.package_url = Url("/update.zip");
  good.size = package.size();
  SHA256(reinterpret_cast<const unsigned char*>(package.data()), package.size(),
         good.sha256.data());
  // Signed a minute ago and good for one day (86400 seconds). The minute matters to the replay
  // case, which stores now as the accepted time: now - 60 lies before it, so the very same file is
  // refused there.
  good.signed_time = now - 60;
  good.expires_time = now + 86400;
  // Alters a copy of the good offer and signs it again with the maker's key. The signature
  // therefore fits, and the case can fail only through the field that was changed.
  auto changed = [&good](const std::function<void(SignedOffer*)>& change) {
    SignedOffer offer = good;
    change(&offer);
    return SignedServerVersionFileText(offer, TestKey().seed);
  };
  const std::string good_file = SignedServerVersionFileText(good, TestKey().seed);
  struct Case {
    const char* name;
    std::string offer;
    const char* local_version;
    int64_t accepted;  // the signing time kept in the local configuration (0: none)
    UpdateStage stage;
    const char* reason;  // a piece of the failure
  };
  const Case cases[] = {
      {"the maker's fresh offer", good_file, "1.0.0.1", 0, UpdateStage::kDownloaded, ""},
      {"the installed version's own offer", good_file, "2.0.0.0", 0, UpdateStage::kUpToDate, ""},
      {"an unsigned offer",
       "[UpdateInfo]\nVesion=2.0.0.0\nUrl=" + Url("/update.zip") + "\n", "1.0.0.1", 0,
       UpdateStage::kOfferRefused, "not signed"},
      {"signed with another key", SignedServerVersionFileText(good, OtherKey().seed), "1.0.0.1",
       0, UpdateStage::kOfferRefused, "does not match"},
      {"frozen past its expiry",
       changed([now](SignedOffer* o) {
         // Signed eight days ago with a life of seven, so it ran out one day ago; apart from the
         // two times it equals the good offer.
         o->signed_time = now - 8 * 86400;
         o->expires_time = now - 86400;
       }),
       "1.0.0.1", 0, UpdateStage::kOfferRefused, "expired"},
      {"an older offer replayed", good_file, "1.0.0.1", now, UpdateStage::kOfferRefused,
       "replayed"},
      {"a version that is not the package's",
       changed([](SignedOffer* o) { o->version_text = "2.1.0.0"; }), "1.0.0.1", 0,
       UpdateStage::kDownloadFailed, "signed as version 2.0.0.0"},
      {"a size that is not the package's", changed([](SignedOffer* o) { o->size -= 1; }),
       "1.0.0.1", 0, UpdateStage::kDownloadFailed, "package: "},
      {"a digest that is not the package's", changed([](SignedOffer* o) { o->sha256[0] ^= 1; }),
       "1.0.0.1", 0, UpdateStage::kDownloadFailed, "SHA-256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(install_.Path("update.zip").c_str());
    unlink(install_.Path("update.tmp").c_str());
    recorder_ = Recorder();
    WriteConfig(Url("/UpdateConfig.cfg"), c.local_version);
    if (c.accepted != 0) {
      // Must follow WriteConfig(), which writes the file anew. That also drops the signing time
      // the case before may have stored, so a case with accepted 0 starts without one.
      ASSERT_TRUE(WriteProfileText("Update", kAcceptedOfferSignedKey, std::to_string(c.accepted),
                                   install_.Path("Resource/Update.cfg")));
    }
    ASSERT_TRUE(WriteFileBytes(www_.Path("UpdateConfig.cfg"), c.offer));

    UpdateCheck check(Settings(), queue_.Poster(), &recorder_);
    check.Start();
    ASSERT_TRUE(queue_.RunUntil([&] { return Finished(check.stage()); }));

    EXPECT_EQ(recorder_.last(), c.stage) << check.failure();
    EXPECT_NE(check.failure().find(c.reason), std::string::npos) << check.failure();
    EXPECT_FALSE(FileExists(install_.Path("UpdateConfig.cfg")));
    const std::string config = install_.Path("Resource/Update.cfg");
    if (c.stage == UpdateStage::kOfferRefused) {
      EXPECT_EQ(ReadAcceptedOfferTime(config), c.accepted);
    } else {
      // An offer that passes is remembered by its signing time even when it brings nothing newer
      // or its package is rejected later. A refused one leaves the stored time as it was, so it
      // cannot shift the limit for later offers.
      EXPECT_EQ(ReadAcceptedOfferTime(config), good.signed_time);
    }
    if (c.stage == UpdateStage::kDownloaded) {
      EXPECT_EQ(ReadFileBytes(install_.Path("update.zip")), package);
      EXPECT_EQ(ReadProfileText("Update", "Vesion", "-", install_.Path("update.tmp")), "2.0.0.0");
    } else {
      EXPECT_EQ(FolderEntries(install_.path()), std::set<std::string>{"Resource"});
    }
  }
  EXPECT_EQ(UpdateStageText(UpdateStage::kOfferRefused), std::string("无法检查更新。"));
}

}  // namespace
