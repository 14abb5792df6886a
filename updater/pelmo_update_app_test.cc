// SPDX-License-Identifier: Apache-2.0
#include "pelmo_update_app.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "child_process.h"
#include "package_managed.h"
#include "profile.h"
#include "server_offer.h"
#include "standin_server.h"
#include "temp_folder.h"
#include "zip_fixture.h"

namespace {

using pelmo_testing::ChildProcess;
using pelmo_testing::FileExists;
using pelmo_testing::kHangGuard;
using pelmo_testing::ReadFileBytes;
using pelmo_testing::StandinServer;
using pelmo_testing::TempFolder;
using pelmo_testing::WriteFileBytes;

TEST(CommandWordTest, FirstPlainArgumentCounts) {
  struct Case {
    std::vector<std::string> arguments;
    const char* word;
  };
  const Case cases[] = {
      {{}, ""},
      {{"auto_mode"}, "auto_mode"},
      {{"auto_mode", "ui_mode"}, "auto_mode"},
      {{"-silent", "/x", "process_mode"}, "process_mode"},
      {{"/auto_mode"}, ""},
      {{"-auto_mode"}, ""},
      {{"", "ui_mode"}, "ui_mode"},
      {{"AUTO_MODE", "auto_mode"}, "AUTO_MODE"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CommandWord(c.arguments), c.word) << ::testing::PrintToString(c.arguments);
  }
}

using pelmo_testing::ListFolder;

// The shipped program reads none of the test hooks; the test build, which the other tests run,
// reads them all.
TEST(TestHooksTest, OnlyTheTestBuildHoldsThem) {
  const std::optional<std::string> shipped = ReadFileBytes(PELMO_UPDATE_SHIPPED_PROGRAM);
  const std::optional<std::string> test_build = ReadFileBytes(PELMO_UPDATE_PROGRAM);
  ASSERT_TRUE(shipped && test_build);
  for (const char* hook : {"PELMO_UPDATE_TEST_RETRY_PAUSE_MS", "PELMO_UPDATE_TEST_LOCK_FOLDER",
                           "PELMO_UPDATE_DIALOG_CONTROL"}) {
    EXPECT_EQ(shipped->find(hook), std::string::npos) << hook;
    EXPECT_NE(test_build->find(hook), std::string::npos) << hook;
  }
}

// IsPackageManaged(folder) as the given user, in a child process; nullopt when that user
// cannot even reach the folder (a private temporary folder above it).
std::optional<bool> IsPackageManagedAs(uid_t user, const std::string& folder) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0) _exit(3);
    if (access(folder.c_str(), X_OK) != 0) _exit(2);
    _exit(IsPackageManaged(folder) ? 1 : 0);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return std::nullopt;
  if (WEXITSTATUS(status) > 1) return std::nullopt;
  return WEXITSTATUS(status) == 1;
}

TEST(PackageManagedTest, TheMarkerOrAFolderTheUserCannotWrite) {
  TempFolder install = TempFolder::CreateOrDie();
  const std::string folder = install.path() + "/";
  ASSERT_EQ(mkdir(install.Path("Resource").c_str(), 0755), 0);
  EXPECT_FALSE(IsPackageManaged(folder));
  // The marker counts for every user, root included, whatever kind of entry it is.
  ASSERT_TRUE(WriteFileBytes(install.Path(kPackageManagedMarker), ""));
  EXPECT_TRUE(IsPackageManaged(folder));
  ASSERT_EQ(unlink(install.Path(kPackageManagedMarker).c_str()), 0);
  ASSERT_EQ(mkdir(install.Path(kPackageManagedMarker).c_str(), 0755), 0);
  EXPECT_TRUE(IsPackageManaged(folder));
  ASSERT_EQ(rmdir(install.Path(kPackageManagedMarker).c_str()), 0);

  // A folder the running user cannot write. Root may write any folder, so as root the
  // question is asked as an unprivileged user, of a folder it owns and of one it does not.
  ASSERT_EQ(chmod(install.path().c_str(), 0755), 0);
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(install.path().c_str(), 0555), 0);
    EXPECT_TRUE(IsPackageManaged(folder));
    ASSERT_EQ(chmod(install.path().c_str(), 0755), 0);
    return;
  }
  const uid_t nobody = 65534;
  std::optional<bool> root_owned = IsPackageManagedAs(nobody, folder);
  if (!root_owned) GTEST_SKIP() << "user " << nobody << " cannot reach " << folder;
  EXPECT_TRUE(*root_owned);
  ASSERT_EQ(chown(install.path().c_str(), nobody, nobody), 0);
  EXPECT_EQ(IsPackageManagedAs(nobody, folder), std::optional<bool>(false));
}

constexpr char kPackage[] = "PK\x03\x04 stands in for the package";

// An installation folder holding a copy of the program and its local configuration file, and
// a web site on the stand-in server with a server version file and a package.
class AutoModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto program = ReadFileBytes(PELMO_UPDATE_PROGRAM);
    ASSERT_TRUE(program) << PELMO_UPDATE_PROGRAM;
    ASSERT_TRUE(WriteFileBytes(install_.Path("PelmoUpdate"), *program));
    ASSERT_EQ(chmod(install_.Path("PelmoUpdate").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(install_.Path("Resource").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFileBytes(site_.Path("update.zip"), kPackage));
    std::string error;
    auto server = StandinServer::Start("webserver.py", {"--root", site_.path()}, &error);
    ASSERT_TRUE(server) << error;
    server_.emplace(std::move(*server));
  }

  std::string Url(const std::string& target) const { return server_->base_url() + target; }

  void WriteLocalConfig(const std::string& url_target, const std::string& version_line) {
    ASSERT_TRUE(WriteFileBytes(install_.Path("Resource/Update.cfg"),
                               "[Update]\r\nUrl=" + Url(url_target) + "\r\n" + version_line));
  }
  void WriteServerVersionFile(const std::string& content) {
    ASSERT_TRUE(WriteFileBytes(site_.Path("UpdateConfig.cfg"), content));
  }

  // Starts the program with a lock folder of the test's own, or, with a non-empty session,
  // with the user's real lock and the given session variables (XDG_RUNTIME_DIR, TMPDIR; an
  // empty value removes the variable).
  ChildProcess Start(const std::vector<std::string>& arguments,
                     const std::map<std::string, std::string>& session = {}) {
    std::vector<std::string> argv = {install_.Path("PelmoUpdate")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ChildProcess::Options options;
    if (session.empty()) {
      options.environment["PELMO_UPDATE_TEST_LOCK_FOLDER"] = runtime_.path();
      options.environment["XDG_RUNTIME_DIR"] = runtime_.path();
    } else {
      options.unset_environment.push_back("PELMO_UPDATE_TEST_LOCK_FOLDER");
      for (const auto& [name, value] : session) {
        if (value.empty()) {
          options.unset_environment.push_back(name);
        } else {
          options.environment[name] = value;
        }
      }
    }
    options.environment["PELMO_UPDATE_TEST_RETRY_PAUSE_MS"] = std::to_string(pause_ms_);
    if (diagnostic_log_.empty()) {
      options.unset_environment.push_back("PELMO_UPDATE_DIAGNOSTIC_LOG");
    } else {
      options.environment["PELMO_UPDATE_DIAGNOSTIC_LOG"] = diagnostic_log_;
    }
    options.environment["PELMO_BASE_URL"] = base_url_;
    for (const char* proxy : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
      options.unset_environment.push_back(proxy);
    }
    if (max_package_bytes_.empty()) {
      options.unset_environment.push_back("PELMO_MAX_PACKAGE_BYTES");
    } else {
      options.environment["PELMO_MAX_PACKAGE_BYTES"] = max_package_bytes_;
    }
    for (const auto& [name, value] : environment_) options.environment[name] = value;
    std::string error;
    auto child = ChildProcess::Start(argv, options, &error);
    EXPECT_TRUE(child) << error;
    return std::move(*child);
  }

  std::optional<int> Run(const std::vector<std::string>& arguments) {
    return Start(arguments).Wait(kHangGuard);
  }

  // The request targets the server logged, in order.
  std::vector<std::string> Requests() const {
    std::vector<std::string> targets;
    for (const std::string& line : server_->RequestLog()) {
      targets.push_back(line.substr(0, line.find('\t')));
    }
    return targets;
  }

  int pause_ms_ = 200;
  TempFolder install_ = TempFolder::CreateOrDie();
  TempFolder site_ = TempFolder::CreateOrDie();
  TempFolder runtime_ = TempFolder::CreateOrDie();
  std::optional<StandinServer> server_;
  std::string base_url_ = "http://127.0.0.1:9/unused";
  std::string max_package_bytes_;  // empty: the build setting
  std::string diagnostic_log_;     // empty: none
  std::map<std::string, std::string> environment_;  // further variables for the program
};

TEST_F(AutoModeTest, NewerVersionDownloadsThePackageAndWritesTheHandOverFile) {
  WriteLocalConfig("/UpdateConfig.cfg", "Vesion=1.0.0.1\r\n");
  WriteServerVersionFile("[UpdateInfo]\r\nVesion=1.2\r\nUrl=" + Url("/update.zip") +
                         "\r\nInfo=Fixes\r\n");
  EXPECT_EQ(Run({"auto_mode"}), 0);
  EXPECT_EQ(ReadFileBytes(install_.Path("update.zip")).value_or(""), kPackage);
  EXPECT_EQ(ReadFileBytes(install_.Path("update.tmp")).value_or(""),
            "[Update]\nIsCopy=1\nVesion=1.2.2.2\n");
  EXPECT_FALSE(FileExists(install_.Path("UpdateConfig.cfg")));
  EXPECT_EQ(Requests(),
            (std::vector<std::string>{"GET /UpdateConfig.cfg 200", "GET /update.zip 200"}));
  EXPECT_EQ(ListFolder(install_.path()),
            (std::vector<std::string>{"PelmoUpdate", "Resource", "update.tmp", "update.zip"}));
}

TEST_F(AutoModeTest, NothingNewerMeansNoPackage) {
  struct Case {
    const char* local;
    const char* server;
  };
  const Case cases[] = {
      {"Vesion=1.0.0.2\r\n", "[UpdateInfo]\r\nVesion=1.0.0.2\r\nUrl=/update.zip\r\n"},
      {"Vesion=2.0.0.0\r\n", "[UpdateInfo]\r\nVesion=1.5.0.0\r\nUrl=/update.zip\r\n"},
      // A newer version whose package URL is present but empty.
      {"Vesion=1.0.0.1\r\n", "[UpdateInfo]\r\nVesion=9.0.0.0\r\nUrl=\r\n"},
      // An error page instead of a server version file reads as the default version.
      {"", "<html>Sorry</html>\r\n"},
  };
  for (const Case& c : cases) {
    WriteLocalConfig("/UpdateConfig.cfg", c.local);
    std::string server = c.server;
    size_t relative = server.find("Url=/");
    if (relative != std::string::npos) server.insert(relative + 4, server_->base_url());
    WriteServerVersionFile(server);
    EXPECT_EQ(Run({"auto_mode"}), 0);
    EXPECT_EQ(ListFolder(install_.path()), (std::vector<std::string>{"PelmoUpdate", "Resource"}))
        << c.local << " / " << c.server;
  }
  for (const std::string& request : Requests()) {
    EXPECT_EQ(request, "GET /UpdateConfig.cfg 200");
  }
}

TEST_F(AutoModeTest, MissingPackageUrlFallsBackToTheMakersServer) {
  base_url_ = Url("/update.zip");
  WriteLocalConfig("/UpdateConfig.cfg", "");
  WriteServerVersionFile("[UpdateInfo]\r\nVesion=1.0.0.3\r\n");
  EXPECT_EQ(Run({"auto_mode"}), 0);
  EXPECT_EQ(ReadFileBytes(install_.Path("update.zip")).value_or(""), kPackage);
  EXPECT_EQ(ReadFileBytes(install_.Path("update.tmp")).value_or(""),
            "[Update]\nIsCopy=1\nVesion=1.0.0.3\n");
}

TEST_F(AutoModeTest, ThreeFailedAttemptsWithTwoPausesWriteNothing) {
  std::string error;
  auto stopped = StandinServer::Start("webserver.py", {"--root", site_.path()}, &error);
  ASSERT_TRUE(stopped) << error;
  const std::string unreachable = stopped->base_url() + "/UpdateConfig.cfg";
  stopped->Stop();
  WriteServerVersionFile("[UpdateInfo]\r\nVesion=2.0.0.0\r\nUrl=" + Url("/update.zip") + "\r\n");
  struct Case {
    std::string local_config;           // "{server}" stands for the stand-in of the case
    std::vector<std::string> requests;  // exactly these: a fourth attempt fails the test
  };
  const Case cases[] = {
      {"[Update]\nUrl={server}/_status/503/UpdateConfig.cfg\n",
       std::vector<std::string>(3, "GET /_status/503/UpdateConfig.cfg 503")},
      // The whole file announced, nothing sent, the connection closed.
      {"[Update]\nUrl={server}/_break/0/UpdateConfig.cfg\n",
       std::vector<std::string>(3, "GET /_break/0/UpdateConfig.cfg 200")},
      {"[Update]\nUrl=" + unreachable + "\n", {}},
      {"[Update]\nUrl=\n", {}},
      {"[Update]\nVesion=1.0.0.1\n", {}},
  };
  for (const Case& c : cases) {
    std::string local_config = c.local_config;
    size_t placeholder = local_config.find("{server}");
    if (placeholder != std::string::npos) {
      local_config.replace(placeholder, 8, server_->base_url());
    }
    ASSERT_TRUE(WriteFileBytes(install_.Path("Resource/Update.cfg"), local_config));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Run({"auto_mode"}), 0);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(2 * pause_ms_)) << c.local_config;
    EXPECT_EQ(Requests(), c.requests) << c.local_config;
    EXPECT_EQ(ListFolder(install_.path()), (std::vector<std::string>{"PelmoUpdate", "Resource"}));
    server_->Stop();
    auto server = StandinServer::Start("webserver.py", {"--root", site_.path()}, &error);
    ASSERT_TRUE(server) << error;
    server_.emplace(std::move(*server));
  }
}

TEST_F(AutoModeTest, ALaterAttemptMaySucceed) {
  // The test publishes the file within the pause, which must outlast a busy machine's delay.
  pause_ms_ = 5000;
  WriteLocalConfig("/UpdateConfig.cfg", "Vesion=1.0.0.1\r\n");
  ChildProcess updater = Start({"auto_mode"});
  // The first attempt finds no server version file; it is published during the pause.
  auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (Requests().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  WriteServerVersionFile("[UpdateInfo]\r\nVesion=1.0.0.2\r\nUrl=" + Url("/update.zip") + "\r\n");
  EXPECT_EQ(updater.Wait(kHangGuard), 0);
  EXPECT_EQ(Requests(),
            (std::vector<std::string>{"GET /UpdateConfig.cfg 404", "GET /UpdateConfig.cfg 200",
                                      "GET /update.zip 200"}));
  EXPECT_EQ(ReadFileBytes(install_.Path("update.tmp")).value_or(""),
            "[Update]\nIsCopy=1\nVesion=1.0.0.2\n");
}

TEST_F(AutoModeTest, FailedPackageDownloadWritesNoHandOverFile) {
  WriteLocalConfig("/UpdateConfig.cfg", "");
  WriteServerVersionFile("[UpdateInfo]\r\nVesion=2.0.0.0\r\nUrl=" + Url("/_break/5/update.zip") +
                         "\r\n");
  ASSERT_TRUE(WriteFileBytes(install_.Path("update.zip"), "older package"));
  EXPECT_EQ(Run({"auto_mode"}), 0);
  EXPECT_EQ(ReadFileBytes(install_.Path("update.zip")).value_or(""), "older package");
  EXPECT_EQ(ListFolder(install_.path()),
            (std::vector<std::string>{"PelmoUpdate", "Resource", "update.zip"}));
}

// A server version file over 64 KiB, or a package over PELMO_MAX_PACKAGE_BYTES, is a failed
// download: no package, no hand-over file, no temporary.
TEST_F(AutoModeTest, DownloadsOverTheirBoundsLeaveNothing) {
  const std::string package(4096, 'p');
  ASSERT_TRUE(WriteFileBytes(site_.Path("update.zip"), package));
  WriteLocalConfig("/UpdateConfig.cfg", "Vesion=1.0.0.1\r\n");
  const std::string offer = "[UpdateInfo]\r\nVesion=2.0.0.0\r\nUrl=" + Url("/update.zip") + "\r\n";
  struct Case {
    const char* name;
    std::string version_file;
    std::string max_package_bytes;
    bool installs;
  };
  const Case cases[] = {
      {"package at the bound", offer, "4096", true},
      {"package one byte over", offer, "4095", false},
      {"version file at 64 KiB", offer + std::string(64 * 1024 - offer.size(), ';'), "", true},
      {"version file one byte over", offer + std::string(64 * 1024 + 1 - offer.size(), ';'), "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(install_.Path("update.zip").c_str());
    unlink(install_.Path("update.tmp").c_str());
    WriteServerVersionFile(c.version_file);
    max_package_bytes_ = c.max_package_bytes;
    EXPECT_EQ(Run({"auto_mode"}), 0);
    if (c.installs) {
      EXPECT_EQ(ReadFileBytes(install_.Path("update.zip")).value_or(""), package);
      EXPECT_EQ(ListFolder(install_.path()),
                (std::vector<std::string>{"PelmoUpdate", "Resource", "update.tmp", "update.zip"}));
    } else {
      EXPECT_EQ(ListFolder(install_.path()), (std::vector<std::string>{"PelmoUpdate", "Resource"}));
    }
  }
}

// A download killed on its way leaves its temporary file; the next run, whatever its word,
// removes it (and those of the other files the updater writes) before anything else.
TEST_F(AutoModeTest, TemporariesOfAKilledRunAreRemovedByTheNextRun) {
  // At 64 KiB/s the 16 MiB package takes over four minutes: each run is killed while its
  // download is still streaming, so its temporary can neither be finished nor removed by a
  // failed attempt between the look and the kill.
  const std::string package(16 * 1024 * 1024, 'p');
  ASSERT_TRUE(WriteFileBytes(site_.Path("update.zip"), package));
  WriteLocalConfig("/UpdateConfig.cfg", "Vesion=1.0.0.1\r\n");
  WriteServerVersionFile(
      "[UpdateInfo]\r\nVesion=2.0.0.0\r\nUrl=" + Url("/_throttle/65536/update.zip") + "\r\n");
  auto temporaries = [this] {
    std::vector<std::string> found;
    for (const std::string& name : ListFolder(install_.path())) {
      if (name.rfind("update.zip.part-", 0) == 0) found.push_back(name);
    }
    return found;
  };
  auto streaming = [&](const std::vector<std::string>& found) {
    struct stat st {};
    return found.size() == 1 && stat(install_.Path(found[0]).c_str(), &st) == 0 &&
           st.st_size >= 65536;
  };
  // Each run removes what the killed one before it left and leaves one of its own when it is
  // killed in turn.
  std::vector<std::string> left;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ChildProcess updater = Start({"auto_mode"});
    auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    std::vector<std::string> found = temporaries();
    while ((!streaming(found) || found == left) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      found = temporaries();
    }
    ASSERT_TRUE(streaming(found) && found != left) << "no download of this run was streaming";
    updater.Kill();
    ASSERT_EQ(temporaries(), found);
    left = found;
  }
  // Left behind by a killed file replacement.
  ASSERT_TRUE(WriteFileBytes(install_.Path("update.tmp.Ab12Cd"), "[Update]\nIsCopy=1\n"));
  ASSERT_TRUE(WriteFileBytes(install_.Path("Resource/Update.cfg.Zz9Yy8"), "[Update]\n"));

  EXPECT_EQ(Run({}), 0);
  EXPECT_EQ(ListFolder(install_.path()), (std::vector<std::string>{"PelmoUpdate", "Resource"}));
  EXPECT_EQ(ListFolder(install_.Path("Resource")), std::vector<std::string>{"Update.cfg"});
}

// A maintainer who names a diagnostic log finds one line for each failed run, saying why.
TEST_F(AutoModeTest, FailedRunsTellWhyInTheDiagnosticLog) {
  diagnostic_log_ = runtime_.Path("diagnostic.log");
  WriteLocalConfig("/UpdateConfig.cfg", "Vesion=1.0.0.1\r\n");
  WriteServerVersionFile("[UpdateInfo]\r\nVesion=1.0.0.1\r\n");
  EXPECT_EQ(Run({"auto_mode"}), 0);
  EXPECT_FALSE(FileExists(diagnostic_log_)) << "a run that found nothing newer logged";

  const std::string offer = "[UpdateInfo]\r\nVesion=2.0.0.0\r\nUrl=" + Url("/update.zip") + "\r\n";
  struct Case {
    const char* version_file_target;
    const char* max_package_bytes;
    const char* reason;  // a piece of the logged line
  };
  const Case cases[] = {
      {"/_status/503/UpdateConfig.cfg", "", "503"},
      {"/UpdateConfig.cfg", "10", "package: "},
  };
  size_t lines = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    WriteLocalConfig(c.version_file_target, "Vesion=1.0.0.1\r\n");
    WriteServerVersionFile(offer);
    max_package_bytes_ = c.max_package_bytes;
    EXPECT_EQ(Run({"auto_mode"}), 0);
    std::string log = ReadFileBytes(diagnostic_log_).value_or("");
    ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), static_cast<long>(++lines)) << log;
    log.pop_back();
    const std::string last = log.substr(log.rfind('\n') + 1);
    EXPECT_NE(last.find(" auto_mode: "), std::string::npos) << last;
    EXPECT_NE(last.find(c.reason), std::string::npos) << last;
  }
}

// A server that drips either file ends the run as a failure, with the reason in the log: the
// server version file at its deadline (each of the three attempts), the package once it falls
// below the rate floor after the time-out's grace.
TEST_F(AutoModeTest, DripsAtEitherEndFailWithTheirReason) {
  diagnostic_log_ = runtime_.Path("diagnostic.log");
  environment_["PELMO_VERSION_FILE_DEADLINE"] = "2";
  environment_["PELMO_MIN_DOWNLOAD_RATE"] = "1024";
  const std::string offer = "[UpdateInfo]\r\nVesion=2.0.0.0\r\nUrl=" +
                            Url("/_throttle/1/update.zip") + "\r\n";
  WriteServerVersionFile(offer + std::string(2000, ';') + "\r\n");
  struct Case {
    const char* version_file_target;
    const char* reason;
  };
  const Case cases[] = {
      // 2,000 bytes at 100 bytes/s: 20 s, past the deadline of 2 s.
      {"/_throttle/100/UpdateConfig.cfg", "server version file: "},
      {"/UpdateConfig.cfg", "package: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    unlink(diagnostic_log_.c_str());
    WriteLocalConfig(c.version_file_target, "Vesion=1.0.0.1\r\n");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Run({"auto_mode"}), 0);
    // Three attempts of 2 s, or the package's 10 s grace and a second or two: far below the
    // 20 s and 33 s the drips would take, with room for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(19));
    const std::string log = ReadFileBytes(diagnostic_log_).value_or("");
    EXPECT_NE(log.find(c.reason), std::string::npos) << log;
    EXPECT_TRUE(log.find("within 2 s") != std::string::npos ||
                log.find("slower than 1024 bytes/s") != std::string::npos)
        << log;
    EXPECT_EQ(ListFolder(install_.path()), (std::vector<std::string>{"PelmoUpdate", "Resource"}));
  }
}

// With the maker's key, the offer `pelmo-package publish` wrote is taken and its signing time
// kept; an unsigned offer is refused, and the log says so (not "nothing newer").
TEST_F(AutoModeTest, WithTheMakersKeyTheMakersPublishedOfferIsTakenAndAnUnsignedOneRefused) {
  diagnostic_log_ = runtime_.Path("diagnostic.log");
  environment_["PELMO_PACKAGE_PUBLIC_KEY"] = TestKey().public_hex;
  const std::string key_file = runtime_.Path("maker.key");
  ASSERT_TRUE(WriteFileBytes(
      key_file, "PelmoPackageSecretKey/1 " + FormatPackagePublicKey(TestKey().seed) + "\n"));
  ASSERT_TRUE(WriteSignedPackage(site_.Path("update.zip"), BuildZip({ZipFile("Pelmo", "new")})));
  ChildProcess::Options options;
  std::string error;
  auto publish = ChildProcess::Start(
      {PELMO_PACKAGE_TOOL, "publish", "--key", key_file, "--package", site_.Path("update.zip"),
       "--version", "2.0.0.0", "--url", Url("/update.zip"), "--out",
       site_.Path("UpdateConfig.cfg")},
      options, &error);
  ASSERT_TRUE(publish) << error;
  ASSERT_EQ(publish->Wait(kHangGuard), 0);

  WriteLocalConfig("/UpdateConfig.cfg", "Vesion=1.0.0.1\r\n");
  EXPECT_EQ(Run({"auto_mode"}), 0);
  EXPECT_EQ(ReadFileBytes(install_.Path("update.zip")), ReadFileBytes(site_.Path("update.zip")));
  EXPECT_EQ(ReadProfileText("Update", "Vesion", "", install_.Path("update.tmp")), "2.0.0.0");
  const std::string config = install_.Path("Resource/Update.cfg");
  EXPECT_GT(ReadAcceptedOfferTime(config), 0);
  EXPECT_FALSE(FileExists(diagnostic_log_));

  ASSERT_EQ(unlink(install_.Path("update.zip").c_str()), 0);
  ASSERT_EQ(unlink(install_.Path("update.tmp").c_str()), 0);
  WriteServerVersionFile("[UpdateInfo]\r\nVesion=3.0.0.0\r\nUrl=" + Url("/update.zip") + "\r\n");
  EXPECT_EQ(Run({"auto_mode"}), 0);
  EXPECT_EQ(ListFolder(install_.path()), (std::vector<std::string>{"PelmoUpdate", "Resource"}));
  const std::string log = ReadFileBytes(diagnostic_log_).value_or("");
  EXPECT_NE(log.find("auto_mode: server version file refused: the offer is not signed"),
            std::string::npos)
      << log;
  // One request for each run's offer, one package: a refused offer is not tried again.
  EXPECT_EQ(Requests(), (std::vector<std::string>{"GET /UpdateConfig.cfg 200", "GET /update.zip 200",
                                                  "GET /UpdateConfig.cfg 200"}));
}

// The package manager owns the folder: no word fetches, writes, installs or removes anything,
// whoever runs it (root too, as in CI).
TEST_F(AutoModeTest, APackageManagedFolderIsLeftAlone) {
  WriteLocalConfig("/UpdateConfig.cfg", "Vesion=1.0.0.1\r\n");
  WriteServerVersionFile("[UpdateInfo]\r\nVesion=2.0.0.0\r\nUrl=" + Url("/update.zip") + "\r\n");
  ASSERT_TRUE(WriteFileBytes(install_.Path(kPackageManagedMarker), ""));
  // A hand-over ready to install and the temporaries of a killed run, which a folder of the
  // user's own would see handled.
  ASSERT_TRUE(WriteFileBytes(install_.Path("update.tmp"), "[Update]\nIsCopy=1\nVesion=2.0.0.0\n"));
  ASSERT_TRUE(WriteFileBytes(install_.Path("update.zip"), kPackage));
  ASSERT_TRUE(WriteFileBytes(install_.Path("update.zip.part-Ab12Cd"), "part"));
  auto snapshot = [this] {
    std::map<std::string, std::string> files;
    for (const char* folder : {"", "Resource/"}) {
      for (const std::string& name : ListFolder(install_.Path(folder))) {
        files[folder + name] = ReadFileBytes(install_.Path(folder + name)).value_or("<folder>");
      }
    }
    return files;
  };
  const auto before = snapshot();
  for (const char* word : {"auto_mode", "process_mode", "other"}) {
    EXPECT_EQ(Run({word}), 0) << word;
  }
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ(snapshot(), before);

  // The same folder without the marker is updated.
  ASSERT_EQ(unlink(install_.Path(kPackageManagedMarker).c_str()), 0);
  EXPECT_EQ(Run({"auto_mode"}), 0);
  EXPECT_EQ(Requests(),
            (std::vector<std::string>{"GET /UpdateConfig.cfg 200", "GET /update.zip 200"}));
}

TEST_F(AutoModeTest, OtherWordsEndWithoutAnyRequestOrFile) {
  WriteLocalConfig("/UpdateConfig.cfg", "");
  WriteServerVersionFile("[UpdateInfo]\r\nVesion=2.0.0.0\r\nUrl=" + Url("/update.zip") + "\r\n");
  const std::vector<std::string> argument_lists[] = {
      {}, {"AUTO_MODE"}, {"/auto_mode"}, {"-auto_mode"}, {"auto"}, {"auto_mode "}};
  for (const auto& arguments : argument_lists) {
    EXPECT_EQ(Run(arguments), 0) << ::testing::PrintToString(arguments);
  }
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ(ListFolder(install_.path()), (std::vector<std::string>{"PelmoUpdate", "Resource"}));

  // Switches before the word and plain words after it are ignored.
  EXPECT_EQ(Run({"-x", "/y", "auto_mode", "process_mode"}), 0);
  EXPECT_TRUE(FileExists(install_.Path("update.tmp")));
}

TEST_F(AutoModeTest, SecondInstanceEndsAtOnce) {
  WriteLocalConfig("/_hang/UpdateConfig.cfg", "");
  WriteServerVersionFile("[UpdateInfo]\r\nVesion=2.0.0.0\r\nUrl=" + Url("/update.zip") + "\r\n");
  ChildProcess first = Start({"auto_mode"});
  // Wait until the first instance is inside its download.
  auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (Requests().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(Requests(), std::vector<std::string>{"GET /_hang/UpdateConfig.cfg hang"});

  // The second one finds the lock taken, whatever its word, and touches nothing.
  WriteLocalConfig("/UpdateConfig.cfg", "");
  EXPECT_EQ(Run({"auto_mode"}), 0);
  EXPECT_EQ(Run({"process_mode"}), 0);
  EXPECT_EQ(Requests(), std::vector<std::string>{"GET /_hang/UpdateConfig.cfg hang"});
  // Only the first run's lock of the installation folder is there.
  EXPECT_EQ(ListFolder(install_.path()),
            (std::vector<std::string>{"PelmoUpdate", "PelmoUpdate.lock", "Resource"}));
  EXPECT_TRUE(first.Running());
  first.Kill();

  // Once the first has ended, the lock is free again.
  EXPECT_EQ(Run({"auto_mode"}), 0);
  EXPECT_TRUE(FileExists(install_.Path("update.tmp")));
}

// Two runs of one user meet the same lock, even when one starts from a desktop session and the
// other from a service or a remote shell with other XDG_RUNTIME_DIR and TMPDIR (or none).
TEST_F(AutoModeTest, OneLockWhateverTheSessionEnvironment) {
  WriteLocalConfig("/_hang/UpdateConfig.cfg", "");
  TempFolder other_session = TempFolder::CreateOrDie();
  const std::map<std::string, std::string> desktop = {{"XDG_RUNTIME_DIR", runtime_.path()},
                                                      {"TMPDIR", runtime_.path()}};
  const std::map<std::string, std::string> service = {{"XDG_RUNTIME_DIR", other_session.path()},
                                                      {"TMPDIR", other_session.path()}};
  const std::map<std::string, std::string> bare = {{"XDG_RUNTIME_DIR", ""}, {"TMPDIR", ""}};
  ChildProcess first = Start({"auto_mode"}, desktop);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Requests().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(Requests(), std::vector<std::string>{"GET /_hang/UpdateConfig.cfg hang"})
      << "the first run did not start its check: does another PelmoUpdate of this user run?";

  WriteLocalConfig("/UpdateConfig.cfg", "");
  WriteServerVersionFile("[UpdateInfo]\r\nVesion=2.0.0.0\r\nUrl=" + Url("/update.zip") + "\r\n");
  for (const auto& session : {service, bare}) {
    EXPECT_EQ(Start({"auto_mode"}, session).Wait(std::chrono::seconds(60)), 0);
  }
  EXPECT_EQ(Requests(), std::vector<std::string>{"GET /_hang/UpdateConfig.cfg hang"});
  EXPECT_EQ(ListFolder(install_.path()),
            (std::vector<std::string>{"PelmoUpdate", "PelmoUpdate.lock", "Resource"}));
  EXPECT_TRUE(first.Running());
  first.Kill();

  EXPECT_EQ(Start({"auto_mode"}, service).Wait(std::chrono::seconds(60)), 0);
  EXPECT_TRUE(FileExists(install_.Path("update.tmp")));
}

}  // namespace
