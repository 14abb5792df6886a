// SPDX-License-Identifier: Apache-2.0
#include "install_journal.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

namespace {

constexpr char kJournalMagic[] = "PelmoInstallJournal/";
constexpr char kJournalEnd[] = "end\n";
constexpr char kCommitRecord[] = "commit\n";
// The finishing records, by FinishingStep.
constexpr const char* kFinishingRecords[] = {"finished version\n", "finished attachment\n",
                                             "finished hand-over\n", "finished browser\n"};

bool* FinishingFlag(InstallJournal* journal, FinishingStep step) {
  switch (step) {
    case FinishingStep::kVersionRecorded:
      return &journal->version_recorded;
    case FinishingStep::kAttachmentRun:
      return &journal->attachment_run;
    case FinishingStep::kHandOverDeleted:
      return &journal->hand_over_deleted;
    case FinishingStep::kBrowserStarted:
      return &journal->browser_started;
  }
  return &journal->browser_started;
}

/// Reads the records that follow "end": a commit record, then (from format 3 on) finishing
/// records. Each is appended on its own, so the last one may be cut short by a power cut before
/// it was synced: a piece of a record is no record. False for anything else.
bool ParseRecords(const std::string& rest, InstallJournal* journal) {
  size_t position = 0;
  const std::string commit = kCommitRecord;
  if (rest.size() < commit.size()) return commit.compare(0, rest.size(), rest) == 0;
  if (rest.compare(0, commit.size(), commit) != 0) return false;
  journal->committed = true;
  position = commit.size();
  // Finishing records are read whatever the format: this release appends them to a committed
  // journal of an earlier one too, as it finishes that installation.
  while (position < rest.size()) {
    const std::string tail = rest.substr(position);
    bool known = false;
    for (size_t step = 0; step < std::size(kFinishingRecords); ++step) {
      const std::string record = kFinishingRecords[step];
      if (tail.size() < record.size()) {
        if (record.compare(0, tail.size(), tail) == 0) return true;  // cut short
        continue;
      }
      if (tail.compare(0, record.size(), record) != 0) continue;
      *FinishingFlag(journal, static_cast<FinishingStep>(step)) = true;
      position += record.size();
      known = true;
      break;
    }
    if (!known) return false;
  }
  return true;
}
constexpr char kStrayPrefix[] = ".pelmo-install-";
constexpr size_t kStrayNameSize = sizeof(kStrayPrefix) - 1 + 6;  // mkostemp's "XXXXXX"

int RemoveStrayTemporary(const char* path, const struct stat* status, int type, struct FTW* where) {
  const char* name = path + where->base;
  if (type == FTW_F && S_ISREG(status->st_mode) && strlen(name) == kStrayNameSize &&
      strncmp(name, kStrayPrefix, sizeof(kStrayPrefix) - 1) == 0) {
    unlink(path);
  }
  return 0;
}

/// Reads "key value\n" at *position; false when the line is not there.
bool ReadLine(const std::string& text, const std::string& key, size_t* position,
              std::string* value) {
  if (text.compare(*position, key.size() + 1, key + " ") != 0) return false;
  size_t end = text.find('\n', *position);
  if (end == std::string::npos) return false;
  *value = text.substr(*position + key.size() + 1, end - *position - key.size() - 1);
  *position = end + 1;
  return true;
}

bool ReadFlag(const std::string& text, const std::string& key, size_t* position, bool* flag) {
  std::string value;
  if (!ReadLine(text, key, position, &value) || (value != "0" && value != "1")) return false;
  *flag = value == "1";
  return true;
}

std::optional<InstallJournal> ParseJournal(const std::string& text) {
  InstallJournal journal;
  // "PelmoInstallJournal/<format>\n": every format from the oldest still read is read.
  size_t position = sizeof(kJournalMagic) - 1;
  if (text.compare(0, position, kJournalMagic) != 0) return std::nullopt;
  const size_t line_end = text.find('\n', position);
  const std::string format_text =
      line_end == std::string::npos ? "" : text.substr(position, line_end - position);
  if (format_text.empty() || format_text.size() > 4 ||
      format_text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const int format = std::stoi(format_text);
  if (format < kOldestInstallJournalFormat || format > kInstallJournalFormat) return std::nullopt;
  position = line_end + 1;
  if (!ReadLine(text, "version", &position, &journal.version) ||
      !ReadFlag(text, "resource", &position, &journal.made_resource_folder) ||
      !ReadFlag(text, "attachment", &position, &journal.brings_attachment)) {
    return std::nullopt;
  }
  const std::string end = kJournalEnd;
  for (;;) {
    if (text.compare(position, end.size(), end) == 0) {
      if (!ParseRecords(text.substr(position + end.size()), &journal)) return std::nullopt;
      return journal;
    }
    const char kind = position < text.size() ? text[position] : '\0';
    if ((kind != InstallStep::kFile && kind != InstallStep::kNewFolder &&
         kind != InstallStep::kFolderOverFile) ||
        position + 2 >= text.size() || text[position + 1] != ' ')
      return std::nullopt;
    // Names are counted rather than ended, so that any byte a name may hold reads back.
    char* size_end = nullptr;
    unsigned long size = strtoul(text.c_str() + position + 2, &size_end, 10);
    size_t name_start = static_cast<size_t>(size_end - text.c_str()) + 1;
    if (*size_end != ' ' || size == 0 || name_start >= text.size() ||
        size >= text.size() - name_start || text[name_start + size] != '\n')
      return std::nullopt;
    journal.steps.push_back({static_cast<InstallStep::Kind>(kind), text.substr(name_start, size)});
    position = name_start + size + 1;
  }
}

/// Writes bytes to an open file, syncs and closes it; the descriptor is closed either way.
int WriteSyncClose(InstallFileSystem& fs, int fd, const std::string& bytes) {
  int error = fs.WriteFile(fd, bytes.data(), bytes.size());
  if (error == 0) error = fs.SyncFile(fd);
  int closed = fs.CloseFile(fd);
  return error != 0 ? error : closed;
}

}  // namespace

int WriteInstallJournal(InstallFileSystem& fs, const std::string& work,
                        const InstallJournal& journal) {
  std::string text = kJournalMagic + std::to_string(kInstallJournalFormat) + "\nversion " +
                     journal.version + "\nresource " +
                     (journal.made_resource_folder ? "1" : "0") + "\nattachment " +
                     (journal.brings_attachment ? "1" : "0") + "\n";
  for (const InstallStep& step : journal.steps) {
    text += std::string(1, step.kind) + " " + std::to_string(step.name.size()) + " " + step.name +
            "\n";
  }
  text += kJournalEnd;
  std::string temporary = work + "journal.XXXXXX";
  int fd = -1;
  int error = fs.CreateTemporaryFile(&temporary, &fd);
  if (error != 0) return error;
  error = WriteSyncClose(fs, fd, text);
  if (error == 0) error = fs.Rename(temporary, work + "journal");
  if (error != 0) {
    fs.Unlink(temporary);
    return error;
  }
  return fs.SyncFolder(work);
}

namespace {

int AppendRecord(InstallFileSystem& fs, const std::string& work, const std::string& record) {
  int fd = -1;
  int error = fs.OpenForAppend(work + "journal", &fd);
  return error != 0 ? error : WriteSyncClose(fs, fd, record);
}

}  // namespace

int CommitInstallJournal(InstallFileSystem& fs, const std::string& work) {
  return AppendRecord(fs, work, kCommitRecord);
}

int RecordFinishingStep(InstallFileSystem& fs, const std::string& work, FinishingStep step,
                        InstallJournal* journal) {
  const int error = AppendRecord(fs, work, kFinishingRecords[static_cast<size_t>(step)]);
  if (error == 0) *FinishingFlag(journal, step) = true;
  return error;
}

int ReadInstallJournal(InstallFileSystem& fs, const std::string& work,
                       std::optional<InstallJournal>* journal) {
  journal->reset();
  std::string text;
  int error = fs.ReadFile(work + "journal", &text);
  if (error == ENOENT || error == ENOTDIR) return 0;
  if (error != 0) return error;
  *journal = ParseJournal(text);
  return *journal ? 0 : EBADMSG;
}

int UndoInstallSteps(InstallFileSystem& fs, const std::string& folder, const std::string& work,
                     const InstallJournal& journal) {
  // Whether a path is there; an answer other than "there" or "absent" stops the undo. A path
  // under a file (a folder the package puts over a file, not made yet) is absent.
  auto present = [&fs](const std::string& path, bool* there) {
    struct stat status;
    int error = fs.Lstat(path, &status);
    *there = error == 0;
    return error == ENOENT || error == ENOTDIR ? 0 : error;
  };
  for (auto step = journal.steps.rbegin(); step != journal.steps.rend(); ++step) {
    const std::string target = folder + step->name;
    const std::string staged = work + "staging/" + step->name;
    const std::string backup = work + "backup/" + step->name;
    bool target_there = false, staged_there = false, backup_there = false;
    int error = present(target, &target_there);
    if (error == 0 && step->kind != InstallStep::kNewFolder) error = present(backup, &backup_there);
    if (error != 0) return error;
    switch (step->kind) {
      case InstallStep::kNewFolder:
        // Its content was undone by the steps after it.
        if (target_there && (error = fs.RemoveFolder(target)) != 0) return error;
        break;
      case InstallStep::kFolderOverFile:
        // The file is in backup only once it was set aside; until then it is still in place.
        if (!backup_there) break;
        if (target_there && (error = fs.RemoveFolder(target)) != 0) return error;
        if ((error = fs.Rename(backup, target)) != 0) return error;
        break;
      case InstallStep::kFile:
        // Each file is in one of three states: not moved yet (new file in staging, old one in
        // place), old one in backup (new file in staging), or both moved. The new file goes
        // back to staging first, so that running this again never mistakes the old file for
        // the new one.
        if ((error = present(staged, &staged_there)) != 0) return error;
        if (!staged_there && target_there && (error = fs.Rename(target, staged)) != 0)
          return error;
        if (backup_there && (error = fs.Rename(backup, target)) != 0) return error;
        break;
    }
  }
  return 0;
}

int RemoveInstallWork(InstallFileSystem& fs, const std::string& folder,
                      const InstallJournal& journal) {
  const std::string work = folder + kInstallWorkFolder;
  int error = 0;
  if (journal.committed) {
    // A committed journal goes last: until it is gone, the next run finishes what stopped.
    error = RemoveTree(fs, work + "staging");
    if (error == 0) error = RemoveTree(fs, work + "backup");
    if (error == 0) error = fs.Unlink(work + "journal");
  } else {
    // Once undone, the journal goes first: what the undo put back in place must never be taken
    // for the new files of a journal read again.
    error = fs.Unlink(work + "journal");
  }
  if (error == 0 || error == ENOENT) error = fs.SyncFolder(work);
  if (error == 0) error = RemoveTree(fs, work);
  if (error == 0 && journal.made_resource_folder) {
    error = fs.RemoveFolder(folder + "Resource");
    if (error == ENOTEMPTY || error == EEXIST) error = 0;  // the package brought files there
  }
  return error;
}

namespace {

RecoveryResult Recover(InstallFileSystem& fs, const std::string& folder,
                       const std::string& config_path, std::optional<InstallJournal>* committed) {
  const std::string work = folder + kInstallWorkFolder;
  struct stat status;
  int error = fs.Lstat(work, &status);
  if (error == ENOENT) return RecoveryResult::kNothing;
  if (error != 0) return RecoveryResult::kStuck;
  std::optional<InstallJournal> journal;
  // A journal that is there but cannot be read may hold the only record of the backups: it
  // stops the run with everything kept.
  if (ReadInstallJournal(fs, work, &journal) != 0) return RecoveryResult::kStuck;
  if (!journal) {
    // Stopped before its journal: only the staging folder was written.
    return RemoveTree(fs, work) == 0 ? RecoveryResult::kUndone : RecoveryResult::kStuck;
  }
  if (journal->committed) {
    // Every move was made and made durable; only the version may be missing. One that cannot
    // be recorded now is recorded by a later run: the installation stays whole meanwhile.
    if (!journal->version_recorded && !config_path.empty() &&
        fs.RecordVersion(config_path, journal->version) == 0 &&
        fs.SyncFolder(FolderOfPath(config_path)) == 0) {
      RecordFinishingStep(fs, work, FinishingStep::kVersionRecorded, &*journal);
    }
    // Every step was done and only the cleanup failed: nothing is done again.
    if (journal->finished()) {
      return RemoveInstallWork(fs, folder, *journal) == 0 ? RecoveryResult::kFinished
                                                           : RecoveryResult::kStuck;
    }
    // The staged files and backups are no longer needed; should their removal fail, the
    // finishing run tries again.
    if (RemoveTree(fs, work + "staging") == 0) RemoveTree(fs, work + "backup");
    if (committed != nullptr) *committed = journal;
    return RecoveryResult::kCommitted;
  }
  if (UndoInstallSteps(fs, folder, work, *journal) != 0 || fs.SyncFileSystem(folder) != 0 ||
      RemoveInstallWork(fs, folder, *journal) != 0) {
    return RecoveryResult::kStuck;
  }
  return RecoveryResult::kUndone;
}

}  // namespace

RecoveryResult RecoverInstallation(InstallFileSystem& fs, const std::string& folder,
                                   const std::string& config_path,
                                   std::optional<InstallJournal>* committed) {
  if (committed != nullptr) committed->reset();
  const RecoveryResult result = Recover(fs, folder, config_path, committed);
  // With no installation under way, what earlier installers left beside installed files goes.
  if (result == RecoveryResult::kNothing || result == RecoveryResult::kUndone ||
      result == RecoveryResult::kFinished)
    nftw(folder.c_str(), RemoveStrayTemporary, 16, FTW_PHYS);
  return result;
}

bool RemoveTree(const std::string& path) {
  return RemoveTree(RealInstallFileSystem(), path) == 0;
}
