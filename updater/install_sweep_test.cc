// SPDX-License-Identifier: Apache-2.0
// The installation tried at every file-system call: each call in turn fails, or the run stops
// dead there (a kill), or stops and loses what was not durable (a power cut); a second run,
// itself failing at one call, and a clean third run follow. Whatever happened, the folder ends
// exactly old or exactly new.
//
// The suite tries a sample of the calls; PELMO_INSTALL_SWEEP=all tries every one
// (scripts/install-sweep), and PELMO_INSTALL_SWEEP_FILES sets the package's size.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_file_system.h"
#include "install_journal.h"
#include "install_package.h"
#include "profile.h"
#include "temp_folder.h"
#include "zip_fixture.h"

namespace {

using pelmo_testing::FileExists;
using pelmo_testing::TempFolder;
using pelmo_testing::WriteFileBytes;

constexpr char kFailure[] = "文件覆盖失败";
constexpr char kOldConfig[] = "[Update]\nUrl=http://old.example/UpdateConfig.cfg\nVesion=1.0.0.1\n";
constexpr char kNewConfig[] = "; the maker moved\n[Update]\nUrl=http://new.example/cfg\n";

class RecordingHost : public InstallHost {
 public:
  void ShowMessage(const std::string& text) override { messages.push_back(text); }
  bool RunProgram(const std::string& path, bool) override {
    started.push_back(path.substr(path.find_last_of('/') + 1));
    if (started.back() == kill_at_program) throw FaultFileSystem::Stopped{};
    return true;
  }
  int Count(const std::vector<std::string>& list, const std::string& item) const {
    int count = 0;
    for (const std::string& entry : list) count += entry == item;
    return count;
  }
  std::vector<std::string> messages, started;
  /// The run is killed while this program runs.
  std::string kill_at_program;
};

int EnvironmentNumber(const char* name, int fallback) {
  const char* text = getenv(name);
  return text != nullptr && *text != '\0' ? atoi(text) : fallback;
}

// An old installation and a package that replaces files, adds nested folders, turns a file
// into a folder and a folder into a file, puts a link over a file and adds one, brings its own
// Resource/Update.cfg and an attachment.
class InstallSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    files_ = EnvironmentNumber("PELMO_INSTALL_SWEEP_FILES", 24);
    std::vector<ZipFixtureEntry> entries = {
        ZipFile("Pelmo", "new browser", 0755), ZipFile("Resource/Update.cfg", kNewConfig),
        ZipFile("Attach.dat", "attachment", 0755), ZipFile("x/1", "x was a file"),
        ZipFolder("x/empty/"), ZipFile("y", "y was a folder"),
        ZipFile("libvetrin.so", "x/1", 0120777), ZipFile("keep/link", "../Pelmo", 0120777)};
    for (int i = 0; i < files_; ++i) {
      const std::string n = std::to_string(i);
      entries.push_back(ZipFile("a/" + n, "new a " + n + std::string(i * 13, 'n')));
      entries.push_back(ZipFile("b/c/" + n, "new b " + n, i % 3 == 0 ? 0600 : 0644));
    }
    package_ = BuildZip(entries);
  }

  void PrepareOld(const std::string& root) {
    for (const char* folder : {"/Resource", "/a", "/keep", "/y", "/y/z"})
      ASSERT_EQ(mkdir((root + folder).c_str(), 0755), 0);
    ASSERT_TRUE(WriteFileBytes(root + "/Pelmo", "old browser"));
    ASSERT_TRUE(WriteFileBytes(root + "/Resource/Update.cfg", kOldConfig));
    ASSERT_TRUE(WriteFileBytes(root + "/x", "x is a file"));
    ASSERT_TRUE(WriteFileBytes(root + "/y/1", "in y"));
    ASSERT_TRUE(WriteFileBytes(root + "/y/z/2", "in y/z"));
    ASSERT_TRUE(WriteFileBytes(root + "/keep/k", "kept"));
    ASSERT_TRUE(WriteFileBytes(root + "/libvetrin.so", "a file where the package has a link"));
    for (int i = 0; i < files_; i += 2)
      ASSERT_TRUE(WriteFileBytes(root + "/a/" + std::to_string(i), "old a"));
    ASSERT_TRUE(WriteFileBytes(root + "/update.tmp", "[Update]\nIsCopy=1\nVesion=2.0.0.0\n"));
    ASSERT_TRUE(WriteSignedPackage(root + "/update.zip", package_));
  }

  // One PelmoUpdate process_mode run: the start-up recovery, then the flow.
  void RunOnce(const std::string& root, FaultFileSystem* fs, RecordingHost* host) {
    const InstallationPaths paths = InstallationPaths::In(root + "/");
    try {
      RecoverInstallation(*fs, paths.folder, paths.local_config);
      std::string error;
      RunProcessModeFlow(*fs, *host, paths, &TestKey().public_key, &error);
    } catch (const FaultFileSystem::Stopped&) {
    }
  }

  /// An old installation in root whose process_mode was stopped while the attachment ran,
  /// after the commit. The host is left ready for the next run.
  void StopAtTheAttachment(const std::string& root, RecordingHost* host) {
    PrepareOld(root);
    host->kill_at_program = "Attach.dat";
    FaultFileSystem fs(root);
    RunOnce(root, &fs, host);
    host->kill_at_program.clear();
  }

  // What is compared: everything but the hand-over files and the attachment, which are only
  // deleted (a deletion that fails leaves them, and the rest does not depend on it).
  std::map<std::string, std::string> Tree(const std::string& root) {
    return SnapshotTree(root, {"update.tmp", "update.zip", "Attach.dat"});
  }

  // Files of the updater's own that a finished or undone installation must not leave.
  static std::vector<std::string> Leftovers(const std::map<std::string, std::string>& tree) {
    std::vector<std::string> found;
    for (const auto& [name, what] : tree) {
      const std::string base = name.substr(name.find_last_of('/') + 1);
      if (name.rfind("Resource/.pelmo-install", 0) == 0 || base.rfind(".pelmo-install-", 0) == 0 ||
          name.rfind("Resource/Update.cfg.", 0) == 0)
        found.push_back(name);
    }
    return found;
  }

  int files_ = 0;
  std::string package_;
};

TEST_F(InstallSweep, EveryCallFailedKilledOrCutLeavesTheOldOrTheNewInstallation) {
  // The reference: a run without a fault, and how many calls it makes.
  TempFolder reference = TempFolder::CreateOrDie();
  PrepareOld(reference.path());
  const auto old_tree = Tree(reference.path());
  long total = 0;
  {
    FaultFileSystem fs(reference.path());
    RecordingHost host;
    RunOnce(reference.path(), &fs, &host);
    total = fs.calls();
    ASSERT_EQ(host.messages.size(), 1u) << host.messages.back();  // the notice alone
    ASSERT_EQ(host.Count(host.started, "Attach.dat"), 1);
    ASSERT_EQ(host.Count(host.started, "Pelmo"), 1);
  }
  const auto new_tree = Tree(reference.path());
  ASSERT_NE(old_tree, new_tree);
  ASSERT_EQ(new_tree.count("x/1"), 1u);
  ASSERT_EQ(new_tree.count("y/1"), 0u);
  ASSERT_EQ(ReadProfileText("Update", "Vesion", "", reference.Path("Resource/Update.cfg")),
            "2.0.0.0");
  ASSERT_TRUE(Leftovers(new_tree).empty());

  const bool all = std::string(getenv("PELMO_INSTALL_SWEEP") ? getenv("PELMO_INSTALL_SWEEP") : "") ==
                   "all";
  // The sample: the first and last calls, where the steps change, and a stride between.
  const long stride = all ? 1 : std::max(1L, total / 24);
  const long second_run_faults[] = {0, 1, 2, 3, 4, 5, 7, 9, 12, 16, 20, 30, 45, 70, 100, 150};
  struct Kind {
    const char* name;
    FaultFileSystem::Fault fault;
    int error;
    bool lasting;
  };
  const Kind kinds[] = {{"EIO once", FaultFileSystem::Fault::kFail, EIO, false},
                        {"ENOSPC from then on", FaultFileSystem::Fault::kFail, ENOSPC, true},
                        {"kill", FaultFileSystem::Fault::kStop, 0, false},
                        {"power cut", FaultFileSystem::Fault::kPowerCut, 0, false}};
  std::map<std::string, int> outcomes;
  long tried = 0;
  // PELMO_INSTALL_SWEEP_KIND=NAME tries one kind alone, so that a whole sweep can be shared
  // between processes.
  const char* only_kind = getenv("PELMO_INSTALL_SWEEP_KIND");
  for (const Kind& kind : kinds) {
    if (only_kind != nullptr && *only_kind != '\0' && only_kind != std::string(kind.name))
      continue;
    for (long at = 1; at <= total; at += (at < 4 || at > total - 4) ? 1 : stride) {
      const long second_at = second_run_faults[(at * 7 + tried) % 16];
      SCOPED_TRACE(std::string(kind.name) + " at call " + std::to_string(at) + " of " +
                   std::to_string(total) + ", then EIO at call " + std::to_string(second_at));
      ++tried;
      // One call alone, to look at what it does (with PELMO_FAULT_TRACE=1).
      if (getenv("PELMO_INSTALL_SWEEP_AT") && atol(getenv("PELMO_INSTALL_SWEEP_AT")) != at)
        continue;
      TempFolder folder = TempFolder::CreateOrDie();
      PrepareOld(folder.path());
      RecordingHost host;
      bool browser_with_old_tree = false;
      for (int run = 0; run < 3; ++run) {
        FaultFileSystem fs(folder.path());
        if (run == 0) fs.Arm(at, kind.fault, kind.error, kind.lasting);
        if (run == 1 && second_at > 0) fs.Arm(second_at, FaultFileSystem::Fault::kFail, EIO);
        const size_t browsers = host.started.size();
        const size_t messages = host.messages.size();
        RunOnce(folder.path(), &fs, &host);
        if (getenv("PELMO_FAULT_TRACE"))
          fprintf(stderr, "run %d: %ld calls, work folder %s\n", run, fs.calls(),
                  FileExists(folder.Path("Resource/.pelmo-install")) ? "left" : "gone");
        if (run == 0) {
          ASSERT_TRUE(fs.fired());
        }
        // A browser is started only over the whole new installation (its version may still
        // wait to be recorded by the next run: the configuration is the package's own then).
        for (size_t i = browsers; i < host.started.size(); ++i) {
          if (host.started[i] != "Pelmo") continue;
          auto files = SnapshotTree(folder.path(), {"update.tmp", "update.zip", "Attach.dat",
                                                    "Resource/.pelmo-install"});
          const std::string config = files["Resource/Update.cfg"];
          if (config != new_tree.at("Resource/Update.cfg") &&
              config.find(kNewConfig) == std::string::npos)
            browser_with_old_tree = true;
          files.erase("Resource/Update.cfg");
          auto new_files = new_tree;
          new_files.erase("Resource/Update.cfg");
          if (files != new_files) browser_with_old_tree = true;
        }
        if (run == 2) {
          EXPECT_EQ(host.Count({host.messages.begin() + static_cast<long>(messages),
                                host.messages.end()},
                               kFailure),
                    0)
              << "the clean run failed";
        }
      }
      const auto tree = Tree(folder.path());
      const bool is_new = tree == new_tree;
      if (!is_new && tree != old_tree) {
        for (const auto& [name, what] : tree) {
          if (old_tree.count(name) == 0 || old_tree.at(name) != what)
            ADD_FAILURE() << name << ": " << what.substr(0, 60);
        }
        for (const auto& [name, what] : old_tree) {
          if (tree.count(name) == 0) ADD_FAILURE() << name << " missing";
        }
        for (const auto& [name, what] : new_tree) {
          if (tree.count(name) == 0 || tree.at(name) != what)
            ADD_FAILURE() << "not as new: " << name << ": " << what.substr(0, 60);
        }
        for (const auto& [name, what] : tree) {
          if (new_tree.count(name) == 0) ADD_FAILURE() << "not in new: " << name;
        }
      }
      ASSERT_TRUE(is_new || tree == old_tree) << "mixed";
      EXPECT_EQ(ReadProfileText("Update", "Vesion", "", folder.Path("Resource/Update.cfg")),
                is_new ? "2.0.0.0" : "1.0.0.1");
      EXPECT_FALSE(browser_with_old_tree);
      EXPECT_EQ(host.Count(host.started, "Pelmo") > 0, is_new);
      EXPECT_EQ(host.Count(host.started, "Attach.dat") > 0, is_new);
      // The steps after the commit are recorded as they are done: a failing call among them
      // leaves the rest to the next run, which never does one again. (A kill or power cut in
      // the instant between a step and its record repeats that step.)
      if (kind.fault == FaultFileSystem::Fault::kFail && !kind.lasting) {
        EXPECT_LE(host.Count(host.started, "Pelmo"), 1);
        EXPECT_LE(host.Count(host.started, "Attach.dat"), 1);
      }
      if (!is_new) {
        EXPECT_GT(host.Count(host.messages, kFailure), 0);
      }
      EXPECT_TRUE(Leftovers(tree).empty());
      EXPECT_FALSE(FileExists(folder.Path("Resource/.pelmo-install")));
      ++outcomes[std::string(kind.name) + (is_new ? ": new" : ": old")];
      if (HasFatalFailure()) return;
    }
  }
  printf("%ld calls in a whole installation; %ld tried:", total, tried);
  for (const auto& [outcome, count] : outcomes) printf(" %s %d;", outcome.c_str(), count);
  printf("\n");
}

// Killed while the attachment runs, after the commit: the next process_mode runs the
// attachment again (it had not finished), starts the new browser and shows no failure.
TEST_F(InstallSweep, AStopAfterTheCommitIsFinishedByTheNextProcessMode) {
  TempFolder folder = TempFolder::CreateOrDie();
  RecordingHost host;
  StopAtTheAttachment(folder.path(), &host);
  EXPECT_EQ(ReadProfileText("Update", "Vesion", "", folder.Path("Resource/Update.cfg")),
            "2.0.0.0");
  {
    FaultFileSystem fs(folder.path());
    RunOnce(folder.path(), &fs, &host);
  }
  EXPECT_EQ(host.Count(host.messages, kFailure), 0);
  EXPECT_EQ(host.Count(host.started, "Attach.dat"), 2);
  EXPECT_EQ(host.Count(host.started, "Pelmo"), 1);
  EXPECT_FALSE(FileExists(folder.Path("update.tmp")));
  EXPECT_FALSE(FileExists(folder.Path("update.zip")));
  EXPECT_FALSE(FileExists(folder.Path("Attach.dat")));
  EXPECT_FALSE(FileExists(folder.Path("Resource/.pelmo-install")));
}

// After the commit no failure is shown and nothing is done twice: a version that cannot be
// recorded is recorded by the next run of any word while the browser starts now, and a
// finished installation whose cleanup failed is only cleaned up by the next run.
TEST_F(InstallSweep, AfterTheCommitNoFailureAndNoRepeat) {
  const struct {
    const char* what;
    const char* call;  ///< fails with EIO whenever it touches the installer's files
    const char* path_part;
  } kCases[] = {
      {"version record", "RecordVersion", "Resource/Update.cfg"},
      {"cleanup", "RemoveFolder", "Resource/.pelmo-install"},
      {"journal removal", "Unlink", "Resource/.pelmo-install/journal"},
  };
  for (const auto& test_case : kCases) {
    SCOPED_TRACE(test_case.what);
    TempFolder folder = TempFolder::CreateOrDie();
    PrepareOld(folder.path());
    RecordingHost host;
    {
      FaultFileSystem fs(folder.path());
      fs.FailWhere(
          [&test_case](const std::string& call, const std::string& path) {
            return call == test_case.call && path.find(test_case.path_part) != std::string::npos;
          },
          EIO);
      RunOnce(folder.path(), &fs, &host);
    }
    EXPECT_EQ(host.messages.size(), 1u);  // the notice alone
    EXPECT_EQ(host.Count(host.started, "Pelmo"), 1);
    EXPECT_EQ(host.Count(host.started, "Attach.dat"), 1);
    EXPECT_TRUE(FileExists(folder.Path("Resource/.pelmo-install/journal")));
    // The next run, whatever its word, takes the start-up recovery alone.
    FaultFileSystem fs(folder.path());
    EXPECT_EQ(RecoverInstallation(fs, folder.path() + "/", folder.Path("Resource/Update.cfg")),
              RecoveryResult::kFinished);
    EXPECT_EQ(ReadProfileText("Update", "Vesion", "", folder.Path("Resource/Update.cfg")),
              "2.0.0.0");
    EXPECT_FALSE(FileExists(folder.Path("Resource/.pelmo-install")));
    RunOnce(folder.path(), &fs, &host);
    EXPECT_EQ(host.messages.size(), 1u);
    EXPECT_EQ(host.Count(host.started, "Pelmo"), 1);
    EXPECT_EQ(host.Count(host.started, "Attach.dat"), 1);
  }
}

// A journal that cannot be read (here a committed one) stops process_mode with the failure
// shown and nothing removed, the hand-over included; the next run, the fault gone, finishes.
TEST_F(InstallSweep, AnUnreadableJournalStopsTheRunWithEverythingKept) {
  TempFolder folder = TempFolder::CreateOrDie();
  RecordingHost host;
  StopAtTheAttachment(folder.path(), &host);
  for (int error : {EIO, EMFILE, ENOMEM}) {
    FaultFileSystem fs(folder.path());
    fs.FailWhere(
        [](const std::string& call, const std::string& path) {
          return call == "ReadFile" && path.size() >= 8 && path.substr(path.size() - 8) == "/journal";
        },
        error);
    host.messages.clear();
    RunOnce(folder.path(), &fs, &host);
    EXPECT_EQ(host.messages, std::vector<std::string>{kFailure});
    EXPECT_TRUE(FileExists(folder.Path("update.tmp")));
    EXPECT_TRUE(FileExists(folder.Path("update.zip")));
    EXPECT_TRUE(FileExists(folder.Path("Resource/.pelmo-install/journal")));
  }
  EXPECT_EQ(host.Count(host.started, "Pelmo"), 0);
  EXPECT_EQ(host.Count(host.started, "Attach.dat"), 1);
  FaultFileSystem fs(folder.path());
  host.messages.clear();
  RunOnce(folder.path(), &fs, &host);
  EXPECT_TRUE(host.messages.empty());
  EXPECT_EQ(host.Count(host.started, "Attach.dat"), 2);
  EXPECT_EQ(host.Count(host.started, "Pelmo"), 1);
  EXPECT_FALSE(FileExists(folder.Path("Resource/.pelmo-install")));
}

// An attachment that an earlier installation left (it could not start) never runs with a
// later package that brings none.
TEST_F(InstallSweep, OnlyTheAttachmentOfThePackageJustInstalledRuns) {
  TempFolder folder = TempFolder::CreateOrDie();
  PrepareOld(folder.path());
  ASSERT_TRUE(WriteFileBytes(folder.Path("Attach.dat"), "left by an earlier package"));
  ASSERT_TRUE(WriteSignedPackage(folder.Path("update.zip"), BuildZip({ZipFile("Pelmo", "new")})));
  RecordingHost host;
  FaultFileSystem fs(folder.path());
  RunOnce(folder.path(), &fs, &host);
  EXPECT_EQ(host.Count(host.started, "Pelmo"), 1);
  EXPECT_EQ(host.Count(host.started, "Attach.dat"), 0);
}

}  // namespace
