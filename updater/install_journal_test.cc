// SPDX-License-Identifier: Apache-2.0
#include "install_journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_file_system.h"
#include "install_package.h"
#include "installation_paths.h"
#include "profile.h"
#include "temp_folder.h"
#include "zip_fixture.h"

namespace {

using pelmo_testing::FileExists;
using pelmo_testing::ReadFileBytes;
using pelmo_testing::TempFolder;
using pelmo_testing::WriteFileBytes;

// Names may hold any byte an entry name can (a line feed, spaces, digits first); a journal
// damaged reads as damaged, and a commit record cut short as no commit.
TEST(InstallJournalTest, ReadsBackExactlyOrAsDamaged) {
  TempFolder folder = TempFolder::CreateOrDie();
  InstallFileSystem& fs = RealInstallFileSystem();
  const std::string work = folder.path() + "/";
  InstallJournal journal;
  journal.version = "2.0.0.-1";
  journal.brings_attachment = true;
  journal.steps = {{InstallStep::kNewFolder, "new folder"},
                   {InstallStep::kFile, "new folder/line\nfeed"},
                   {InstallStep::kFolderOverFile, "12 x"}};
  ASSERT_EQ(WriteInstallJournal(fs, work, journal), 0);
  std::optional<InstallJournal> read;
  ASSERT_EQ(ReadInstallJournal(fs, work, &read), 0);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->version, journal.version);
  EXPECT_TRUE(read->brings_attachment);
  EXPECT_FALSE(read->made_resource_folder);
  EXPECT_FALSE(read->committed);
  ASSERT_EQ(read->steps.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(read->steps[i].kind, journal.steps[i].kind);
    EXPECT_EQ(read->steps[i].name, journal.steps[i].name);
  }

  const std::string whole = *ReadFileBytes(work + "journal");
  for (const std::string& cut : {whole, whole + "co", whole + "commit"}) {
    ASSERT_TRUE(WriteFileBytes(work + "journal", cut));
    ASSERT_EQ(ReadInstallJournal(fs, work, &read), 0);
    EXPECT_FALSE(read->committed);
  }
  ASSERT_TRUE(WriteFileBytes(work + "journal", whole));
  ASSERT_EQ(CommitInstallJournal(fs, work), 0);
  ASSERT_EQ(ReadInstallJournal(fs, work, &read), 0);
  EXPECT_TRUE(read->committed);

  const std::string damaged[] = {whole.substr(0, whole.size() - 1),
                                 whole.substr(0, 30),
                                 "",
                                 whole + "F 1 x\n",
                                 whole + "commit\nx",
                                 "X" + whole.substr(1),
                                 std::string(whole).replace(whole.find("F 20"), 4, "F 99")};
  for (const std::string& bytes : damaged) {
    ASSERT_TRUE(WriteFileBytes(work + "journal", bytes));
    EXPECT_EQ(ReadInstallJournal(fs, work, &read), EBADMSG) << bytes;
  }
  ASSERT_EQ(unlink((work + "journal").c_str()), 0);
  EXPECT_EQ(ReadInstallJournal(fs, work, &read), 0);
  EXPECT_FALSE(read);
}

// The format number: every format from the oldest still read up to this release's is read,
// others are damaged; finishing records follow the commit record, each read only when whole.
TEST(InstallJournalTest, FormatsAndFinishingRecords) {
  TempFolder folder = TempFolder::CreateOrDie();
  InstallFileSystem& fs = RealInstallFileSystem();
  const std::string work = folder.path() + "/";
  InstallJournal journal;
  journal.version = "2.0.0.0";
  journal.brings_attachment = true;
  journal.steps = {{InstallStep::kFile, "Pelmo"}};
  ASSERT_EQ(WriteInstallJournal(fs, work, journal), 0);
  const std::string whole = *ReadFileBytes(work + "journal");
  ASSERT_EQ(whole.rfind("PelmoInstallJournal/" + std::to_string(kInstallJournalFormat) + "\n", 0),
            0u);
  const std::string body = whole.substr(whole.find('\n'));
  std::optional<InstallJournal> read;
  for (int format = kOldestInstallJournalFormat - 1; format <= kInstallJournalFormat + 1;
       ++format) {
    SCOPED_TRACE(format);
    ASSERT_TRUE(WriteFileBytes(work + "journal",
                               "PelmoInstallJournal/" + std::to_string(format) + body));
    const bool known = format >= kOldestInstallJournalFormat && format <= kInstallJournalFormat;
    EXPECT_EQ(ReadInstallJournal(fs, work, &read), known ? 0 : EBADMSG);
  }

  ASSERT_TRUE(WriteFileBytes(work + "journal", whole));
  ASSERT_EQ(CommitInstallJournal(fs, work), 0);
  InstallJournal noted;
  ASSERT_EQ(RecordFinishingStep(fs, work, FinishingStep::kVersionRecorded, &noted), 0);
  ASSERT_EQ(RecordFinishingStep(fs, work, FinishingStep::kAttachmentRun, &noted), 0);
  ASSERT_EQ(RecordFinishingStep(fs, work, FinishingStep::kHandOverDeleted, &noted), 0);
  EXPECT_TRUE(noted.version_recorded && noted.attachment_run && noted.hand_over_deleted);
  const std::string three_steps = *ReadFileBytes(work + "journal");
  const struct {
    std::string bytes;
    bool browser_started;
  } kCut[] = {{three_steps + "finished brow", false}, {three_steps + "finished browser\n", true}};
  for (const auto& cut : kCut) {
    ASSERT_TRUE(WriteFileBytes(work + "journal", cut.bytes));
    ASSERT_EQ(ReadInstallJournal(fs, work, &read), 0);
    EXPECT_TRUE(read->committed && read->version_recorded && read->attachment_run &&
                read->hand_over_deleted);
    EXPECT_EQ(read->browser_started, cut.browser_started);
    EXPECT_EQ(read->finished(), cut.browser_started);
  }
  for (const std::string& bytes : {three_steps + "finished nothing\n", three_steps + "commit\n"}) {
    ASSERT_TRUE(WriteFileBytes(work + "journal", bytes));
    EXPECT_EQ(ReadInstallJournal(fs, work, &read), EBADMSG) << bytes;
  }
}

// A half-made installation: "f" moved in over a backup, "g" set aside but the new one not yet
// in place, "h" not touched yet.
class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = folder_.path() + "/";
    work_ = root_ + kInstallWorkFolder;
    for (const char* made : {"Resource", "Resource/.pelmo-install",
                             "Resource/.pelmo-install/staging", "Resource/.pelmo-install/backup"})
      ASSERT_EQ(mkdir((root_ + made).c_str(), 0755), 0);
    ASSERT_TRUE(WriteFileBytes(root_ + "f", "new f"));
    ASSERT_TRUE(WriteFileBytes(work_ + "backup/f", "old f"));
    ASSERT_TRUE(WriteFileBytes(work_ + "backup/g", "old g"));
    ASSERT_TRUE(WriteFileBytes(work_ + "staging/g", "new g"));
    ASSERT_TRUE(WriteFileBytes(work_ + "staging/h", "new h"));
    ASSERT_TRUE(WriteFileBytes(root_ + "h", "old h"));
    journal_.version = "2.0.0.0";
    journal_.steps = {
        {InstallStep::kFile, "f"}, {InstallStep::kFile, "g"}, {InstallStep::kFile, "h"}};
    ASSERT_EQ(WriteInstallJournal(RealInstallFileSystem(), work_, journal_), 0);
  }

  void ExpectOld() {
    EXPECT_EQ(ReadFileBytes(root_ + "f"), "old f");
    EXPECT_EQ(ReadFileBytes(root_ + "g"), "old g");
    EXPECT_EQ(ReadFileBytes(root_ + "h"), "old h");
    EXPECT_FALSE(FileExists(work_));
  }

  TempFolder folder_ = TempFolder::CreateOrDie();
  std::string root_, work_;
  InstallJournal journal_;
};

// A call of the recovery that fails (the journal's read, a look at a backup, a move back)
// stops it with the journal and every backup kept, never read as "no journal" or "absent";
// the next recovery, the fault gone, puts the old files back.
TEST_F(RecoveryTest, AFailedCallStopsTheRecoveryWithEverythingKept) {
  struct Case {
    const char* call;
    const char* path;
    int error;
  } cases[] = {{"ReadFile", "journal", EIO},    {"ReadFile", "journal", EMFILE},
               {"ReadFile", "journal", ENOMEM}, {"Lstat", "backup/g", EIO},
               {"Lstat", "backup/f", EACCES},   {"Lstat", "staging/f", EIO},
               {"Rename", "/f", EIO},           {"Rename", "backup/f", ENOSPC},
               {"SyncFileSystem", "", EIO},     {"Unlink", "journal", EIO}};
  for (const Case& test_case : cases) {
    SCOPED_TRACE(std::string(test_case.call) + " " + test_case.path);
    folder_ = TempFolder::CreateOrDie();
    SetUp();
    {
      FaultFileSystem fs(folder_.path());
      fs.FailWhere(
          [&](const std::string& call, const std::string& path) {
            return call == test_case.call && path.size() >= strlen(test_case.path) &&
                   path.compare(path.size() - strlen(test_case.path), std::string::npos,
                                test_case.path) == 0;
          },
          test_case.error);
      EXPECT_EQ(RecoverInstallation(fs, root_, ""), RecoveryResult::kStuck);
    }
    EXPECT_TRUE(FileExists(work_ + "journal"));
    // No old file is lost, and none stands where a new one is taken for it.
    EXPECT_TRUE(FileExists(work_ + "backup/f") || ReadFileBytes(root_ + "f") == "old f");
    EXPECT_TRUE(FileExists(work_ + "backup/g") || ReadFileBytes(root_ + "g") == "old g");
    EXPECT_EQ(RecoverInstallation(RealInstallFileSystem(), root_, ""), RecoveryResult::kUndone);
    ExpectOld();
  }
}

// Only the journal's commit record decides: a package whose own configuration, already moved
// in, names the new version is still undone when the commit was not made.
TEST_F(RecoveryTest, AnUncommittedInstallationIsUndoneWhateverTheFilesSay) {
  const std::string config = root_ + "Resource/Update.cfg";
  ASSERT_EQ(mkdir((work_ + "backup/Resource").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileBytes(work_ + "backup/Resource/Update.cfg", "[Update]\nVesion=1.0.0.1\n"));
  ASSERT_TRUE(WriteFileBytes(config, "[Update]\nVesion=2.0.0.0\n"));
  ASSERT_EQ(mkdir((work_ + "staging/Resource").c_str(), 0755), 0);
  journal_.steps.insert(journal_.steps.begin(), {InstallStep::kFile, "Resource/Update.cfg"});
  ASSERT_EQ(WriteInstallJournal(RealInstallFileSystem(), work_, journal_), 0);
  EXPECT_EQ(RecoverInstallation(RealInstallFileSystem(), root_, config), RecoveryResult::kUndone);
  ExpectOld();
  EXPECT_EQ(ReadFileBytes(config), "[Update]\nVesion=1.0.0.1\n");
}

// Once committed, an installation goes forward: the version is recorded, staging and backups
// go, and the journal stays for the process_mode that finishes it.
TEST_F(RecoveryTest, ACommittedInstallationIsCompleted) {
  const std::string config = root_ + "Resource/Update.cfg";
  ASSERT_TRUE(WriteFileBytes(config, "[Update]\nVesion=1.0.0.1\n"));
  ASSERT_EQ(rename((work_ + "staging/g").c_str(), (root_ + "g").c_str()), 0);
  ASSERT_EQ(rename((root_ + "h").c_str(), (work_ + "backup/h").c_str()), 0);
  ASSERT_EQ(rename((work_ + "staging/h").c_str(), (root_ + "h").c_str()), 0);
  ASSERT_EQ(CommitInstallJournal(RealInstallFileSystem(), work_), 0);
  std::optional<InstallJournal> committed;
  EXPECT_EQ(RecoverInstallation(RealInstallFileSystem(), root_, config, &committed),
            RecoveryResult::kCommitted);
  ASSERT_TRUE(committed);
  EXPECT_EQ(ReadFileBytes(config), "[Update]\nVesion=2.0.0.0\n");
  for (const char* name : {"f", "g", "h"})
    EXPECT_EQ(ReadFileBytes(root_ + name), "new " + std::string(name));
  EXPECT_TRUE(FileExists(work_ + "journal"));
  EXPECT_FALSE(FileExists(work_ + "backup"));
  EXPECT_FALSE(FileExists(work_ + "staging"));
  EXPECT_EQ(RemoveInstallWork(RealInstallFileSystem(), root_, *committed), 0);
  EXPECT_FALSE(FileExists(work_));
}

}  // namespace

namespace {

class RecordingHost : public InstallHost {
 public:
  void ShowMessage(const std::string& text) override { messages.push_back(text); }
  bool RunProgram(const std::string& path, bool) override {
    started.push_back(path.substr(path.find_last_of('/') + 1));
    return true;
  }
  std::vector<std::string> messages, started;
};

std::map<std::string, std::string> FixtureTree(const std::string& name) {
  const auto text =
      ReadFileBytes(std::string(PELMO_UPDATER_TESTDATA) + "/journal-format-2/" + name + ".tree");
  EXPECT_TRUE(text) << name;
  auto tree = ParseTree(text.value_or(""));
  EXPECT_TRUE(tree) << name;
  return tree.value_or(std::map<std::string, std::string>());
}

// A tree goes whole, each file unlinked and each folder listed, emptied and removed; a link is
// removed as itself, never followed; nothing there is no failure, and a call that fails is.
TEST(RemoveTreeTest, RemovesEverythingUnderThePathAndNothingALinkNames) {
  TempFolder folder = TempFolder::CreateOrDie();
  const std::string outside = folder.Path("outside"), tree = folder.Path("tree");
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileBytes(outside + "/kept", "kept"));
  for (const char* name : {"tree", "tree/a", "tree/a/b", "tree/empty"})
    ASSERT_EQ(mkdir(folder.Path(name).c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileBytes(tree + "/top", "1"));
  ASSERT_TRUE(WriteFileBytes(tree + "/a/b/deep", "2"));
  ASSERT_EQ(symlink(outside.c_str(), (tree + "/a/to-folder").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/kept").c_str(), (tree + "/to-file").c_str()), 0);

  struct Case {
    const char* call;  // the call that fails with EIO, or "" for none
    const char* path;  // the path it fails at
    int result;
  } cases[] = {{"Unlink", "/a/b/deep", EIO}, {"ListFolder", "/a", EIO},
               {"RemoveFolder", "/empty", EIO}, {"", "", 0}};
  for (const Case& test_case : cases) {
    SCOPED_TRACE(std::string(test_case.call) + " " + test_case.path);
    FaultFileSystem fs(folder.path());
    fs.FailWhere([&](const std::string& call, const std::string& path) {
      return call == test_case.call && path == tree + test_case.path;
    });
    EXPECT_EQ(RemoveTree(fs, tree), test_case.result);
    EXPECT_EQ(FileExists(tree), test_case.result != 0);
  }
  EXPECT_EQ(ReadFileBytes(outside + "/kept"), "kept");
  EXPECT_EQ(RemoveTree(RealInstallFileSystem(), tree), 0);
  EXPECT_EQ(RemoveTree(RealInstallFileSystem(), folder.Path("file")), 0);
  ASSERT_TRUE(WriteFileBytes(folder.Path("file"), "f"));
  EXPECT_EQ(RemoveTree(RealInstallFileSystem(), folder.Path("file")), 0);
  EXPECT_FALSE(FileExists(folder.Path("file")));
}

// Installations stopped under the release before, whose journals were written in its format
// (committed, not committed, and stopped again half-way through the undo), are finished or
// undone by this one: the next PelmoUpdate run, then process_mode.
TEST(JournalFormatTest, JournalsOfTheReleaseBeforeAreFinishedOrUndone) {
  const auto old_tree = FixtureTree("old");
  const auto new_tree = FixtureTree("new");
  const struct {
    const char* fixture;
    bool finished;
  } kCases[] = {{"uncommitted", false}, {"mid-undo", false}, {"committed", true}};
  // The hand-over's package is not kept; what only process_mode deletes is not compared.
  const std::vector<std::string> skip = {"update.tmp", "update.zip", "Attach.dat"};
  auto without = [&skip](std::map<std::string, std::string> tree) {
    for (const std::string& name : skip) tree.erase(name);
    return tree;
  };
  for (const auto& test_case : kCases) {
    SCOPED_TRACE(test_case.fixture);
    TempFolder folder = TempFolder::CreateOrDie();
    ASSERT_TRUE(MakeTree(folder.path(), FixtureTree(test_case.fixture)));
    const InstallationPaths paths = InstallationPaths::In(folder.path() + "/");
    RecoverInstallation(paths.folder, paths.local_config);
    RecordingHost host;
    std::string error;
    EXPECT_TRUE(
        RunProcessModeFlow(RealInstallFileSystem(), host, paths, &TestKey().public_key, &error))
        << error;
    EXPECT_TRUE(host.messages.empty());
    EXPECT_EQ(SnapshotTree(folder.path(), skip), without(test_case.finished ? new_tree : old_tree));
    if (test_case.finished) {
      EXPECT_EQ(host.started, (std::vector<std::string>{"Attach.dat", "Pelmo"}));
      EXPECT_EQ(ReadProfileText("Update", "Vesion", "", paths.local_config), "2.0.0.0");
    } else {
      EXPECT_TRUE(host.started.empty());
    }
  }
}

}  // namespace
