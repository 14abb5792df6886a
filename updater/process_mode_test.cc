// SPDX-License-Identifier: Apache-2.0
// "process_mode" end to end: the real program in an installation folder of its own, with a
// stand-in browser and packages signed by a key of the test.
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "strace_log.h"
#include "temp_folder.h"
#include "zip_fixture.h"

namespace {

using pelmo_testing::ChildProcess;
using pelmo_testing::FileExists;
using pelmo_testing::kStraceProcessCalls;
using pelmo_testing::ReadFileBytes;
using pelmo_testing::StraceLog;
using pelmo_testing::TempFolder;
using pelmo_testing::WriteFileBytes;

constexpr char kNotice[] = "提示: Pelmo浏览器有最新的版本，是否更新?\n";
constexpr char kFailure[] = "提示: 文件覆盖失败\n";
constexpr char kLocalConfig[] =
    "[Update]\nUrl=http://127.0.0.1:9/UpdateConfig.cfg\nVesion=1.0.0.1\n";

// The browser records that it ran, and whether the attachment program had finished by then.
constexpr char kOldBrowser[] = "#!/bin/sh\ncd \"$(dirname \"$0\")\"\necho old > browser-ran\n";
constexpr char kNewBrowser[] =
    "#!/bin/sh\ncd \"$(dirname \"$0\")\"\n"
    "if [ -e attach-done ]; then echo new-after-attach; else echo new; fi > browser-ran\n";
// The attachment program takes a moment, and sees the package still in place.
constexpr char kAttachment[] =
    "#!/bin/sh\ncd \"$(dirname \"$0\")\"\nsleep 0.3\n"
    "if [ -e update.zip ] && [ -e update.tmp ]; then echo with-package; fi > attach-done\n";

class ProcessModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto program = ReadFileBytes(PELMO_UPDATE_PROGRAM);
    ASSERT_TRUE(program);
    ASSERT_EQ(mkdir(Path("Resource").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(runtime_.Path("run").c_str(), 0700), 0);
    ASSERT_TRUE(WriteExecutable(Path("PelmoUpdate"), *program));
    ASSERT_TRUE(WriteExecutable(Path("Pelmo"), kOldBrowser));
    ASSERT_TRUE(WriteFileBytes(Path("Resource/Update.cfg"), kLocalConfig));
    // The hand-over file's version is not signed: whatever it says, the signed one is recorded.
    ASSERT_TRUE(WriteFileBytes(Path("update.tmp"), "[Update]\nIsCopy=1\nVesion=99999999999\n"));
  }

  std::string Path(const std::string& relative) const { return install_.Path(relative); }

  static bool WriteExecutable(const std::string& path, const std::string& bytes) {
    return WriteFileBytes(path, bytes) && chmod(path.c_str(), 0755) == 0;
  }

  static std::string Release(bool with_attachment, uint32_t attachment_mode = 0755) {
    std::vector<ZipFixtureEntry> entries = {ZipFile("Pelmo", kNewBrowser, 0755),
                                            ZipFile("lib/libpelmo.so", "new library")};
    if (with_attachment) entries.push_back(ZipFile("Attach.dat", kAttachment, attachment_mode));
    return BuildZip(entries);
  }

  struct Run {
    std::optional<int> status;
    std::string errors;  ///< what the program wrote to standard error
  };

  /// Runs the PelmoUpdate of folder with the command word (none when empty), without a display.
  /// With a tracer, the program runs under that command (words separated by spaces).
  Run RunUpdater(const std::string& folder, const std::string& word,
                 const std::map<std::string, std::string>& environment = {},
                 const std::string& key_hex = TestKey().public_hex,
                 const std::string& tracer = "") {
    ChildProcess::Options options;
    options.environment = environment;
    options.environment["XDG_RUNTIME_DIR"] = runtime_.Path("run");
    options.environment["PELMO_UPDATE_TEST_LOCK_FOLDER"] = runtime_.Path("run");
    options.environment["PELMO_PACKAGE_PUBLIC_KEY"] = key_hex;
    options.unset_environment = {"DISPLAY", "WAYLAND_DISPLAY"};
    options.working_folder = runtime_.path();
    const std::string errors = runtime_.Path("stderr");
    std::string error;
    auto child = ChildProcess::Start({"/bin/sh", "-c", "exec $3 \"$0\" $1 2>\"$2\"",
                                      folder + "/PelmoUpdate", word, errors, tracer},
                                     options, &error);
    EXPECT_TRUE(child) << error;
    if (!child) return {};
    Run run;
    run.status = child->Wait(pelmo_testing::kHangGuard);
    run.errors = ReadFileBytes(errors).value_or("");
    return run;
  }

  /// Runs "PelmoUpdate process_mode" without a display; returns what it wrote to standard
  /// error.
  std::string RunProcessMode(const std::string& key_hex = TestKey().public_hex) {
    Run run = RunUpdater(install_.path(), "process_mode", {}, key_hex);
    EXPECT_EQ(run.status, std::optional<int>(0));
    return run.errors;
  }

  /// The stand-in browser's record, once it has written one (it is not waited for).
  std::string BrowserRan(std::chrono::milliseconds patience = std::chrono::seconds(10)) const {
    auto deadline = std::chrono::steady_clock::now() + patience;
    do {
      auto text = ReadFileBytes(Path("browser-ran"));
      if (text && !text->empty()) return *text;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return "";
  }

  TempFolder install_ = TempFolder::CreateOrDie();
  TempFolder runtime_ = TempFolder::CreateOrDie();
};

TEST_F(ProcessModeTest, InstallsRunsTheAttachmentThenStartsTheNewBrowser) {
  ASSERT_TRUE(WriteSignedPackage(Path("update.zip"), Release(true)));
  EXPECT_EQ(RunProcessMode(), kNotice);
  EXPECT_EQ(ReadFileBytes(Path("lib/libpelmo.so")), std::string("new library"));
  EXPECT_EQ(ReadFileBytes(Path("attach-done")), std::string("with-package\n"));
  EXPECT_FALSE(FileExists(Path("Attach.dat")));
  EXPECT_FALSE(FileExists(Path("update.tmp")));
  EXPECT_FALSE(FileExists(Path("update.zip")));
  EXPECT_EQ(ReadFileBytes(Path("Resource/Update.cfg")),
            std::string("[Update]\nUrl=http://127.0.0.1:9/UpdateConfig.cfg\nVesion=2.0.0.0\n"));
  EXPECT_EQ(BrowserRan(), "new-after-attach\n");
}

TEST_F(ProcessModeTest, WithoutAttachmentTheBrowserStartsAtOnce) {
  ASSERT_TRUE(WriteSignedPackage(Path("update.zip"), Release(false)));
  EXPECT_EQ(RunProcessMode(), kNotice);
  EXPECT_FALSE(FileExists(Path("update.tmp")));
  EXPECT_FALSE(FileExists(Path("update.zip")));
  EXPECT_NE(ReadFileBytes(Path("Resource/Update.cfg"))->find("Vesion=2.0.0.0"), std::string::npos);
  EXPECT_EQ(BrowserRan(), "new\n");
}

TEST_F(ProcessModeTest, AnAttachmentThatCannotStartIsLeftAndTheInstallationCounts) {
  ASSERT_TRUE(WriteSignedPackage(Path("update.zip"), Release(true, 0644)));
  EXPECT_EQ(RunProcessMode(), kNotice);
  EXPECT_TRUE(FileExists(Path("Attach.dat")));
  EXPECT_FALSE(FileExists(Path("attach-done")));
  EXPECT_FALSE(FileExists(Path("update.zip")));
  EXPECT_EQ(BrowserRan(), "new\n");
}

TEST_F(ProcessModeTest, NothingHappensWithoutReadyHandOverAndPackage) {
  const struct {
    const char* what;
    const char* hand_over;  // nullptr: no hand-over file
    bool package;
  } kCases[] = {
      {"IsCopy 0", "[Update]\nIsCopy=0\nVesion=1.2.2.2\n", true},
      {"IsCopy empty", "[Update]\nIsCopy=\nVesion=1.2.2.2\n", true},
      {"IsCopy 1 with more", "[Update]\nIsCopy=1x\n", true},
      {"no hand-over file", nullptr, true},
      {"no package", "[Update]\nIsCopy=1\nVesion=1.2.2.2\n", false},
  };
  for (const auto& test_case : kCases) {
    SCOPED_TRACE(test_case.what);
    unlink(Path("update.tmp").c_str());
    unlink(Path("update.zip").c_str());
    if (test_case.hand_over != nullptr) {
      ASSERT_TRUE(WriteFileBytes(Path("update.tmp"), test_case.hand_over));
    }
    if (test_case.package) {
      ASSERT_TRUE(WriteSignedPackage(Path("update.zip"), Release(true)));
    }
    EXPECT_EQ(RunProcessMode(), "");
    EXPECT_EQ(FileExists(Path("update.tmp")), test_case.hand_over != nullptr);
    EXPECT_EQ(FileExists(Path("update.zip")), test_case.package);
    EXPECT_FALSE(FileExists(Path("lib/libpelmo.so")));
    EXPECT_EQ(ReadFileBytes(Path("Resource/Update.cfg")), std::string(kLocalConfig));
    EXPECT_EQ(BrowserRan(std::chrono::milliseconds(300)), "");
  }
}

// Every failure, an unproven package included, shows the message, drops hand-over file and
// package, and leaves the browser and the recorded version alone.
TEST_F(ProcessModeTest, FailedInstallationShowsTheMessageAndCleansUp) {
  std::string tampered = Release(true);
  const struct {
    const char* what;
    std::string package;
    bool sign;
    std::string key_hex;
    bool notice;  ///< the package proves itself, so the notice comes first
  } kCases[] = {
      // Signature and version are checked before the notice, which anyone could otherwise
      // make every browser start show.
      {"unsigned", Release(true), false, TestKey().public_hex, false},
      {"other key", Release(true), true, OtherKey().public_hex, false},
      {"no key set", Release(true), true, "", false},
      {"error page", "<html><body>404</body></html>", false, TestKey().public_hex, false},
      {"bad entry",
       BuildZip({ZipFile("Attach.dat", kAttachment, 0755),
                 [] {
                   ZipFixtureEntry bad = ZipFile("lib/libpelmo.so", "new library");
                   bad.stored_crc = 1;
                   return bad;
                 }()}),
       true, TestKey().public_hex, true},
  };
  for (const auto& test_case : kCases) {
    SCOPED_TRACE(test_case.what);
    ASSERT_TRUE(WriteFileBytes(Path("update.tmp"), "[Update]\nIsCopy=1\nVesion=1.2.2.2\n"));
    if (test_case.sign) {
      ASSERT_TRUE(WriteSignedPackage(Path("update.zip"), test_case.package));
    } else {
      ASSERT_TRUE(WriteFileBytes(Path("update.zip"), test_case.package));
    }
    EXPECT_EQ(RunProcessMode(test_case.key_hex),
              std::string(test_case.notice ? kNotice : "") + kFailure);
    EXPECT_FALSE(FileExists(Path("update.tmp")));
    EXPECT_FALSE(FileExists(Path("update.zip")));
    EXPECT_FALSE(FileExists(Path("lib/libpelmo.so")));
    EXPECT_FALSE(FileExists(Path("attach-done")));
    EXPECT_EQ(ReadFileBytes(Path("Resource/Update.cfg")), std::string(kLocalConfig));
    EXPECT_EQ(BrowserRan(std::chrono::milliseconds(300)), "");
  }
}

// The reason the installer gives reaches the maintainer's diagnostic log; a run that installs
// logs nothing.
TEST_F(ProcessModeTest, FailedInstallationsTellWhyInTheDiagnosticLog) {
  const std::string log = runtime_.Path("diagnostic.log");
  const struct {
    const char* what;
    bool sign;
    std::string key_hex;
    const char* reason;  // a piece of the logged line
  } kCases[] = {
      {"unsigned", false, TestKey().public_hex, "no signature"},
      {"other key", true, OtherKey().public_hex, "does not match"},
      {"no key set", true, "", "no package public key"},
  };
  for (const auto& test_case : kCases) {
    SCOPED_TRACE(test_case.what);
    unlink(log.c_str());
    ASSERT_TRUE(WriteFileBytes(Path("update.tmp"), "[Update]\nIsCopy=1\nVesion=1.2.2.2\n"));
    if (test_case.sign) {
      ASSERT_TRUE(WriteSignedPackage(Path("update.zip"), Release(false)));
    } else {
      ASSERT_TRUE(WriteFileBytes(Path("update.zip"), Release(false)));
    }
    RunUpdater(install_.path(), "process_mode", {{"PELMO_UPDATE_DIAGNOSTIC_LOG", log}},
               test_case.key_hex);
    const std::string line = ReadFileBytes(log).value_or("");
    EXPECT_NE(line.find(" process_mode: "), std::string::npos) << line;
    EXPECT_NE(line.find(test_case.reason), std::string::npos) << line;
  }
  unlink(log.c_str());
  ASSERT_TRUE(WriteFileBytes(Path("update.tmp"), "[Update]\nIsCopy=1\nVesion=1.2.2.2\n"));
  ASSERT_TRUE(WriteSignedPackage(Path("update.zip"), Release(false)));
  RunUpdater(install_.path(), "process_mode", {{"PELMO_UPDATE_DIAGNOSTIC_LOG", log}});
  EXPECT_EQ(BrowserRan(), "new\n");
  EXPECT_FALSE(FileExists(log));
}

// A package signed as older than the installed version is refused like a failed installation,
// whatever version the hand-over file offers.
TEST_F(ProcessModeTest, ADowngradeIsRefused) {
  const std::string installed =
      "[Update]\nUrl=http://127.0.0.1:9/UpdateConfig.cfg\nVesion=3.0.0.0\n";
  ASSERT_TRUE(WriteFileBytes(Path("Resource/Update.cfg"), installed));
  ASSERT_TRUE(WriteFileBytes(Path("update.tmp"), "[Update]\nIsCopy=1\nVesion=9.9.9.9\n"));
  ASSERT_TRUE(WriteSignedPackage(Path("update.zip"), Release(true), TestKey(), {1, 5, 0, 0}));
  const auto before = SnapshotTree(install_.path(), {"update.tmp", "update.zip"});
  EXPECT_EQ(RunProcessMode(), kFailure);
  EXPECT_FALSE(FileExists(Path("update.tmp")));
  EXPECT_FALSE(FileExists(Path("update.zip")));
  EXPECT_EQ(SnapshotTree(install_.path()), before);
  EXPECT_EQ(ReadFileBytes(Path("Resource/Update.cfg")), installed);
  EXPECT_EQ(BrowserRan(std::chrono::milliseconds(300)), "");
}

// An installation of a few dozen files, and a package that replaces the browser and files,
// adds files in new folders, and brings its own Resource/Update.cfg.
class InterruptedInstallationTest : public ProcessModeTest {
 protected:
  // Left out of the comparison: the program, what it is given, and the browser's record.
  const std::vector<std::string> kNotCompared = {"PelmoUpdate", "update.zip", "update.tmp",
                                                 "browser-ran"};

  void Prepare(const std::string& folder) {
    ASSERT_TRUE(WriteExecutable(folder + "/PelmoUpdate", *ReadFileBytes(PELMO_UPDATE_PROGRAM)));
    ASSERT_TRUE(WriteExecutable(folder + "/Pelmo", kOldBrowser));
    for (const char* sub : {"/Resource", "/a", "/keep"})
      ASSERT_EQ(mkdir((folder + sub).c_str(), 0755), 0);
    ASSERT_TRUE(WriteFileBytes(folder + "/Resource/Update.cfg", kLocalConfig));
    ASSERT_TRUE(WriteFileBytes(folder + "/update.tmp", "[Update]\nIsCopy=1\nVesion=2.0.0.0\n"));
    std::vector<ZipFixtureEntry> entries = {
        ZipFile("Pelmo", kNewBrowser, 0755),
        ZipFile("Resource/Update.cfg", "[Update]\nUrl=http://127.0.0.1:9/new.cfg\n")};
    for (int i = 0; i < 30; ++i) {
      const std::string n = std::to_string(i);
      ASSERT_TRUE(WriteFileBytes(folder + "/a/" + n, "old a " + n));
      if (i < 10) {
        ASSERT_TRUE(WriteFileBytes(folder + "/keep/" + n, "kept " + n));
      }
      entries.push_back(ZipFile("a/" + n, "new a " + n + std::string(i * 37, 'x')));
      entries.push_back(i < 15 ? ZipFile("b/" + n, "b " + n) : ZipFile("c/d/" + n, "d " + n));
    }
    ASSERT_TRUE(WriteSignedPackage(folder + "/update.zip", BuildZip(entries)));
  }

  std::string RecordedVersion(const std::string& folder) {
    auto config = ReadFileBytes(folder + "/Resource/Update.cfg").value_or("");
    size_t at = config.find("Vesion=");
    return at == std::string::npos ? "" : config.substr(at + 7, config.find('\n', at) - at - 7);
  }

  static bool BrowserRanIn(const std::string& folder, std::chrono::milliseconds patience) {
    auto deadline = std::chrono::steady_clock::now() + patience;
    do {
      if (FileExists(folder + "/browser-ran")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }
};

// What a log that should have shown calls held instead, for a failure message.
std::string DescribeLog(const std::string& path, const StraceLog& log) {
  std::ostringstream text;
  text << "log " << path << ": threads seen " << log.threads().size() << ", of the program:";
  for (int id : log.ProgramThreads()) text << " " << id;
  text << "; calls of the busiest program thread:";
  for (const auto& [call, count] : log.MostCallsOfAProgramThread())
    text << " " << call << "=" << count;
  text << "; " << log.unrecognised_count() << " unreadable lines";
  for (const std::string& line : log.unrecognised_lines()) text << "\n  " << line;
  const std::string head = ReadFileBytes(path).value_or("(unreadable)").substr(0, 600);
  text << "\nIt begins:\n" << head;
  return text.str();
}

// The real program, with faults injected by strace into its system calls (so that no call
// can bypass the installer's file-system interface unseen): for a sample of the calls of each
// kind, the call fails with EIO, or fails with ENOSPC from then on, or the program is killed
// there. A clean process_mode follows; the folder is then exactly old or exactly new, with the
// matching version, the browser started exactly when new, and nothing of the installer left.
TEST_F(InterruptedInstallationTest, FaultsInjectedIntoTheRealProgramLeaveTheOldOrTheNewOne) {
  // Only a machine where strace is missing or may not trace skips; a strace whose log cannot
  // be read here fails, since the sweep below would then try no fault at all.
  const std::string probe = runtime_.Path("probe");
  {
    ChildProcess::Options options;
    options.stderr_path = runtime_.Path("probe-errors");
    std::string error;
    auto strace = ChildProcess::Start({"strace", "-f", "-o", probe, "-e",
                                       std::string("trace=openat,") + kStraceProcessCalls, "true"},
                                      options, &error);
    if (!strace) GTEST_SKIP() << "strace is missing: " << error;
    const auto status = strace->Wait(pelmo_testing::kHangGuard);
    const std::string errors = ReadFileBytes(options.stderr_path).value_or("");
    if (status != 0 && errors.find("ptrace") != std::string::npos)
      GTEST_SKIP() << "strace may not trace here: " << errors;
    ASSERT_EQ(status, std::optional<int>(0)) << "strace failed on true: " << errors;
    const StraceLog log = StraceLog::Parse(ReadFileBytes(probe).value_or(""));
    ASSERT_GT(log.MostCallsOfAProgramThread()["openat"], 0)
        << "strace traced true, but its log reads as no openat; " << DescribeLog(probe, log);
  }

  TempFolder reference = TempFolder::CreateOrDie();
  Prepare(reference.path());
  const auto old_tree = SnapshotTree(reference.path(), kNotCompared);
  // Counted once: how often a clean run makes each call.
  const std::string trace = runtime_.Path("calls");
  const char* const kCalls[] = {"openat", "read",       "write",  "close",    "newfstatat",
                                "mkdir",  "rename",     "unlink", "rmdir",    "fsync",
                                "syncfs", "getdents64", "fchmod", "utimensat"};
  std::string traced;
  for (const char* call : kCalls) traced += std::string(call) + ",";
  // With the calls that start threads and programs, the log tells the program's own threads
  // from the browser's shell that it starts (strace follows both).
  traced += kStraceProcessCalls;
  // The leak checker of a sanitized build cannot work under a tracer.
  const char* sanitizer = getenv("ASAN_OPTIONS");
  const std::map<std::string, std::string> untraceable = {
      {"ASAN_OPTIONS", std::string(sanitizer != nullptr ? sanitizer : "") + ":detect_leaks=0"}};
  // strace ends when the program and all it started have ended, and exits with the program's
  // status; so a status of 0 means that the whole log is written.
  const Run counted =
      RunUpdater(reference.path(), "process_mode", untraceable, TestKey().public_hex,
                 "strace -f -o " + trace + " -e trace=" + traced);
  ASSERT_EQ(counted.status, std::optional<int>(0))
      << "the counted run did not end (no status) or failed: " << counted.errors;
  ASSERT_EQ(counted.errors, kNotice);
  const auto new_tree = SnapshotTree(reference.path(), kNotCompared);
  ASSERT_EQ(RecordedVersion(reference.path()), "2.0.0.0");
  ASSERT_NE(old_tree, new_tree);
  const StraceLog counted_log = StraceLog::Parse(ReadFileBytes(trace).value_or(""));
  // strace counts each thread's calls on its own (the installer unpacks on two threads): the
  // most that any one of the program's threads made.
  std::map<std::string, int> counts = counted_log.MostCallsOfAProgramThread();
  // An installation cannot do without these: a count that lacks one misread the log.
  for (const char* call : {"openat", "write", "rename", "mkdir", "fsync"}) {
    ASSERT_GT(counts[call], 0) << "the counted run shows no " << call << "; "
                               << DescribeLog(trace, counted_log);
  }

  const bool all =
      getenv("PELMO_INSTALL_SWEEP") && std::string(getenv("PELMO_INSTALL_SWEEP")) == "all";
  const std::string injection_log = runtime_.Path("injected");
  std::map<std::string, int> outcomes;
  int tried = 0, reached = 0;
  for (const char* call : kCalls) {
    const int count = counts[call];
    if (count == 0) continue;
    // The suite: one failure and one kill at different calls of each kind, and a disk that
    // fills up at a write, a folder or a rename. The whole sweep: every fortieth of each kind.
    std::vector<std::string> faults = {"error=EIO:when=" + std::to_string(count / 2 + 1),
                                       "signal=SIGKILL:when=" + std::to_string(count / 3 + 1)};
    if (std::string("write mkdir rename").find(call) != std::string::npos)
      faults.push_back("error=ENOSPC:when=" + std::to_string(count / 2 + 1) + "+");
    if (all) {
      faults.clear();
      for (int at = 1; at <= count; at += std::max(1, count / 40)) {
        for (const char* fault : {"error=EIO:when=", "signal=SIGKILL:when=", "error=ENOSPC:when="})
          faults.push_back(fault + std::to_string(at) + (fault[6] == 'N' ? "+" : ""));
      }
    }
    for (const std::string& fault : faults) {
      SCOPED_TRACE(std::string(call) + ":" + fault);
      ++tried;
      TempFolder folder = TempFolder::CreateOrDie();
      Prepare(folder.path());
      const std::string injecting = "strace -f -o " + injection_log + " -e trace=" + call + "," +
                                    kStraceProcessCalls + " -e inject=" + call + ":" + fault;
      const Run injected =
          RunUpdater(folder.path(), "process_mode", untraceable, TestKey().public_hex, injecting);
      EXPECT_TRUE(injected.status.has_value()) << "the run with the fault did not end";
      // Whether the fault hit the program itself, rather than only the browser it started, or
      // nothing (a thread that made fewer calls this time).
      const StraceLog injected_log = StraceLog::Parse(ReadFileBytes(injection_log).value_or(""));
      if (fault.compare(0, 7, "signal=") == 0 ? injected_log.ProgramKilledBy("SIGKILL")
                                              : injected_log.ProgramHadInjectedError()) {
        ++reached;
      }
      Run clean = RunUpdater(folder.path(), "process_mode");
      EXPECT_EQ(clean.status, std::optional<int>(0));
      EXPECT_EQ(clean.errors.find(kFailure), std::string::npos) << clean.errors;
      const auto tree = SnapshotTree(folder.path(), kNotCompared);
      const bool is_new = tree == new_tree;
      EXPECT_TRUE(is_new || tree == old_tree);
      EXPECT_EQ(RecordedVersion(folder.path()), is_new ? "2.0.0.0" : "1.0.0.1");
      // A browser that was started shows within seconds; one that was not is looked for
      // briefly, which can only miss a fault, never invent one.
      EXPECT_EQ(BrowserRanIn(folder.path(), std::chrono::milliseconds(is_new ? 10000 : 200)),
                is_new);
      EXPECT_FALSE(FileExists(folder.Path("Resource/.pelmo-install")));
      ++outcomes[std::string(is_new ? "new" : "old")];
    }
  }
  printf("real program: %d faults tried, %d reached it:", tried, reached);
  for (const auto& [outcome, count] : outcomes) printf(" %s %d;", outcome.c_str(), count);
  printf("\n");
  // Every kind of call the installer needs was tried twice or three times; a fault may miss
  // when a thread makes fewer calls than in the counted run, but most must hit the program.
  EXPECT_GE(reached, 10) << tried << " faults tried";
  EXPECT_GE(reached * 4, tried * 3) << tried << " faults tried";
}

// Staging left by a killed run before its journal, and temporaries of earlier installers, are
// removed by the next run.
TEST_F(ProcessModeTest, LeftoversOfKilledRunsAreRemoved) {
  ASSERT_EQ(mkdir(Path("lib").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileBytes(Path("lib/libpelmo.so"), "library"));
  const auto before = SnapshotTree(install_.path());
  ASSERT_TRUE(WriteFileBytes(Path("lib/.pelmo-install-Ab12Cd"), "half an entry"));
  ASSERT_TRUE(WriteFileBytes(Path(".pelmo-install-x9Y8z7"), ""));
  ASSERT_EQ(mkdir(Path("Resource/.pelmo-install").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(Path("Resource/.pelmo-install/staging").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileBytes(Path("Resource/.pelmo-install/staging/Pelmo"), "staged"));
  ASSERT_EQ(RunUpdater(install_.path(), "").status, std::optional<int>(0));
  EXPECT_EQ(SnapshotTree(install_.path()), before);
}

// A disk that fills up while the package is unpacked: the installation is undone byte for byte.
// The installation folder lives on a small tmpfs mounted in a mount name space of its own.
TEST_F(ProcessModeTest, AFullDiskUndoesTheInstallation) {
  if (system("unshare -rm true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "mounting a tmpfs is not allowed here (unshare -rm fails)";
  std::vector<ZipFixtureEntry> entries = {ZipFile("Pelmo", kNewBrowser, 0755)};
  std::string noise;
  uint32_t state = 12345;
  for (int i = 0; i < 8; ++i) {
    noise.resize(512 * 1024);
    for (char& c : noise) c = static_cast<char>((state = state * 1103515245 + 12345) >> 24);
    entries.push_back(ZipFile("data/" + std::to_string(i) + ".pak", noise));
    ASSERT_EQ(i > 0 || mkdir(Path("data").c_str(), 0755) == 0, true);
    ASSERT_TRUE(WriteFileBytes(Path("data/" + std::to_string(i) + ".pak"), "old pak"));
  }
  const std::string package = BuildZip(entries);
  ASSERT_TRUE(WriteSignedPackage(Path("update.zip"), package));
  const auto before = SnapshotTree(install_.path(), {"update.zip", "update.tmp"});
  // Room for the folder as it is and one more MiB: half of what unpacking needs.
  size_t used = 0;
  for (const auto& [name, description] : SnapshotTree(install_.path())) used += description.size();
  const size_t size_kib = used / 1024 + 1024 + 256;

  TempFolder mount_point = TempFolder::CreateOrDie();
  TempFolder after = TempFolder::CreateOrDie();
  const std::string script =
      "mount -t tmpfs -o size=$4k tmpfs \"$0\" && cp -a \"$1/.\" \"$0/\" && "
      "\"$0/PelmoUpdate\" process_mode 2>\"$2\"; status=$?; df -k \"$0\" >&2; "
      "cp -a \"$0/.\" \"$3/\" && exit $status";
  ChildProcess::Options options;
  options.environment["XDG_RUNTIME_DIR"] = runtime_.Path("run");
  options.environment["PELMO_UPDATE_TEST_LOCK_FOLDER"] = runtime_.Path("run");
  options.environment["PELMO_PACKAGE_PUBLIC_KEY"] = TestKey().public_hex;
  options.unset_environment = {"DISPLAY", "WAYLAND_DISPLAY"};
  std::string error;
  auto child = ChildProcess::Start(
      {"unshare", "-rm", "/bin/sh", "-c", script, mount_point.path(), install_.path(),
       runtime_.Path("stderr"), after.path(), std::to_string(size_kib)},
      options, &error);
  ASSERT_TRUE(child) << error;
  ASSERT_EQ(child->Wait(std::chrono::seconds(120)), std::optional<int>(0));
  EXPECT_EQ(ReadFileBytes(runtime_.Path("stderr")), std::string(kNotice) + kFailure);
  EXPECT_EQ(SnapshotTree(after.path()), before);
  EXPECT_EQ(ReadFileBytes(after.Path("Resource/Update.cfg")), std::string(kLocalConfig));
}

}  // namespace
