// SPDX-License-Identifier: Apache-2.0
#include "install_package.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "install_journal.h"
#include "package_inspection.h"
#include "package_reader.h"
#include "profile.h"
#include "user_texts.h"
#include "version.h"

namespace {

struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};

std::string ErrorText(int error) {
  return std::strerror(error);
}

/// An entry to unpack into the staging folder.
struct StagedEntry {
  int32_t index;
  std::string name;
  bool folder;
  uint32_t mode;
};

/// One installation of one package over one folder.
class Installer {
 public:
  Installer(const std::string& folder, const InstallOptions& options)
      : fs_(options.file_system != nullptr ? *options.file_system : RealInstallFileSystem()),
        folder_(folder.empty() || folder.back() == '/' ? folder : folder + "/"),
        options_(options),
        work_(folder_ + kInstallWorkFolder),
        staging_(work_ + "staging/"),
        backup_(work_ + "backup/") {}

  InstallResult Install(const std::string& package_path, const PackagePublicKey& key,
                        Version* signed_version, std::string* error);
  const InstallJournal& journal() const { return journal_; }

 private:
  InstallResult Fail(const std::string& reason, InstallResult result = InstallResult::kFailed) {
    error_ = reason;
    return result;
  }
  InstallResult Run(FILE* file, const PackagePublicKey& key, Version* version);
  /// Every entry's placed name, checked before anything is written.
  bool ListEntries(PackageReader* reader, std::vector<StagedEntry>* entries);
  bool Stage(FILE* file, PackageReader* reader, const std::vector<StagedEntry>& entries);
  /// Adds the moves of the staged folder relative; inside_new_folder when the installation has
  /// no folder there yet (nothing under it can exist).
  bool Plan(const std::string& relative, bool inside_new_folder);
  bool Move();
  /// EnsureFolders under base for the folder part of relative (up to its last "/"), skipping
  /// what made already holds; adds what it makes or finds to made.
  int MakeFolders(const std::string& base, const std::string& relative,
                  std::set<std::string>* made);
  InstallResult Commit();
  /// Puts back what the moves changed and removes the work folder; on a failure the journal
  /// stays for the next run.
  void Undo();

  InstallFileSystem& fs_;
  const std::string folder_;
  const InstallOptions& options_;
  const std::string work_, staging_, backup_;
  InstallJournal journal_;
  /// For each step of the journal: whether something stood at its place when it was planned.
  std::vector<bool> replaces_;
  /// What the staging made: folders, and files and links (names relative to the staging
  /// folder), so that planning need not look at each again.
  std::set<std::string> staged_folders_, staged_files_;
  std::set<std::string> backup_folders_;
  std::string error_;
};

InstallResult Installer::Install(const std::string& package_path, const PackagePublicKey& key,
                                 Version* signed_version, std::string* error) {
  // The signature is checked on the same open file that is then unpacked, so the bytes
  // installed are the bytes checked.
  std::unique_ptr<FILE, FileCloser> file(fopen(package_path.c_str(), "rbe"));
  Version version{};
  InstallResult result = Run(file.get(), key, &version);
  if (result != InstallResult::kInstalled) {
    if (error != nullptr) *error = error_;
    return result;
  }
  if (signed_version != nullptr) *signed_version = version;
  return result;
}

InstallResult Installer::Run(FILE* file, const PackagePublicKey& key, Version* version) {
  if (file == nullptr) return Fail("cannot open the package");
  if (!VerifyPackageSignature(fileno(file), key, version, &error_)) return InstallResult::kFailed;
  // What an earlier run left is finished or undone before anything else.
  struct stat status;
  int error = fs_.Lstat(work_, &status);
  if (error == 0) {
    std::optional<InstallJournal> committed;
    RecoveryResult recovered = RecoverInstallation(fs_, folder_, options_.config_path, &committed);
    if (recovered == RecoveryResult::kStuck ||
        (committed && RemoveInstallWork(fs_, folder_, *committed) != 0))
      return Fail("an earlier installation is not finished", InstallResult::kStuck);
  } else if (error != ENOENT) {
    return Fail("cannot look at " + work_ + ": " + ErrorText(error), InstallResult::kStuck);
  }
  if (!options_.config_path.empty()) {
    const Version installed = ReadLocalVersion(options_.config_path);
    if (!IsNewerVersion(installed, *version)) {
      return Fail("the package's version " + FormatVersionText(*version) + " is not newer than " +
                  FormatVersionText(installed));
    }
  }
  journal_.version = FormatVersionText(*version);

  PackageReader reader;
  std::vector<StagedEntry> entries;
  if (!reader.Open(file)) return Fail(reader.open_error());
  if (!ListEntries(&reader, &entries)) return InstallResult::kFailed;

  error = fs_.Lstat(folder_ + "Resource", &status);
  if (error != 0 && error != ENOENT) return Fail("cannot look at the Resource folder");
  journal_.made_resource_folder = error == ENOENT;
  if (journal_.made_resource_folder && (error = fs_.MakeFolder(folder_ + "Resource", 0755)) != 0)
    return Fail("cannot make the Resource folder: " + ErrorText(error));
  if ((error = fs_.MakeFolder(work_, 0700)) != 0) {
    if (journal_.made_resource_folder) fs_.RemoveFolder(folder_ + "Resource");
    return Fail("cannot make the work folder " + work_ + ": " + ErrorText(error));
  }
  // A journal without moves, so that a run stopped while staging still removes the Resource
  // folder it made.
  if (journal_.made_resource_folder) error = WriteInstallJournal(fs_, work_, journal_);
  if (error == 0) error = fs_.MakeFolder(staging_, 0755);
  if (error == 0) error = fs_.MakeFolder(backup_, 0700);
  if (error != 0 || !Stage(file, &reader, entries) || !Plan("", false)) {
    if (error_.empty()) error_ = "cannot make the work folder: " + ErrorText(error);
    RemoveInstallWork(fs_, folder_, journal_);
    return InstallResult::kFailed;
  }
  // From the journal on, a failure is undone from what the journal says (and a stop by the
  // next run's RecoverInstallation).
  if (!Move()) {
    Undo();
    return InstallResult::kFailed;
  }
  return Commit();
}

bool Installer::ListEntries(PackageReader* reader, std::vector<StagedEntry>* entries) {
  std::vector<InspectedEntry> inspected;
  std::vector<PackageFinding> findings;
  // The same inspection as the maker's tool runs before it signs, so that the two agree.
  if (!InspectPackage(reader, fs_, folder_, false, &inspected, &findings)) {
    for (const PackageFinding& finding : findings) {
      if (!finding.refused) continue;
      return Fail(finding.index < 0 ? finding.text
                                    : "entry " + std::to_string(finding.index) + " (" +
                                          finding.name + "): " + finding.text),
             false;
    }
  }
  for (const InspectedEntry& entry : inspected) {
    entries->push_back({entry.entry.index, entry.placed,
                        (entry.entry.attributes & kAttributeDirectory) != 0, entry.entry.mode});
  }
  return true;
}

bool Installer::Stage(FILE* file, PackageReader* reader, const std::vector<StagedEntry>& entries) {
  reader->SetBaseFolder(staging_);
  reader->set_start_writeback(options_.sync);
  reader->set_file_system(&fs_);
  auto fail = [this](const StagedEntry& entry, ExtractResult result) {
    return Fail("entry " + std::to_string(entry.index) + " (" + entry.name +
                "): " + DescribeExtractResult(result)),
           false;
  };
  // Folders first, in archive order, so that files can then be written in any order. Each
  // folder is looked at once, however many entries it holds.
  std::vector<const StagedEntry*> files;
  for (const StagedEntry& entry : entries) {
    ExtractResult result = ExtractResult::kOk;
    if (MakeFolders(staging_, entry.name, &staged_folders_) != 0)
      result = ExtractResult::kTargetNotCreatable;
    if (!entry.folder) {
      files.push_back(&entry);
    } else if (result == ExtractResult::kOk && staged_folders_.count(entry.name) == 0) {
      // The staged folder carries the entry's mode into place; one already made for an
      // earlier entry inside it keeps the default.
      struct stat status;
      int error = fs_.Lstat(staging_ + entry.name, &status);
      if (error == ENOENT)
        error = fs_.MakeFolder(staging_ + entry.name, entry.mode);
      else if (error == 0 && !S_ISDIR(status.st_mode))
        error = EEXIST;
      if (error != 0) result = ExtractResult::kTargetNotCreatable;
      staged_folders_.insert(entry.name);
    }
    if (result != ExtractResult::kOk) return fail(entry, result);
  }
  for (const StagedEntry* entry : files) staged_files_.insert(entry->name);
  reader->set_fresh_folder(true);
  // Entries inflate independently: on the real file system a second reader, over its own
  // opening of the same package file, takes every other file. (A test's file system counts
  // its calls in one order, so it gets one reader.)
  std::atomic<size_t> next{0};
  std::mutex failure_lock;
  const StagedEntry* failed = nullptr;
  ExtractResult failure = ExtractResult::kOk;
  auto work = [&](PackageReader* worker) {
    for (size_t i = next++; i < files.size(); i = next++) {
      ExtractResult result = worker->ExtractEntry(files[i]->index, files[i]->name, files[i]->mode);
      if (result != ExtractResult::kOk) {
        std::lock_guard<std::mutex> hold(failure_lock);
        if (failed == nullptr || files[i]->index < failed->index) {
          failed = files[i];
          failure = result;
        }
        next = files.size();
      }
    }
  };
  std::unique_ptr<FILE, FileCloser> second_file;
  PackageReader second;
  bool parallel = false;
  if (&fs_ == &RealInstallFileSystem() && files.size() > 1) {
    second_file.reset(fopen(("/proc/self/fd/" + std::to_string(fileno(file))).c_str(), "rbe"));
    parallel = second_file && second.Open(second_file.get());
    second.SetBaseFolder(staging_);
    second.set_start_writeback(options_.sync);
    second.set_fresh_folder(true);
  }
  if (parallel) {
    std::thread helper(work, &second);
    work(reader);
    helper.join();
    second.Close();
  } else {
    work(reader);
  }
  reader->Close();
  if (failed != nullptr) return fail(*failed, failure);
  // The staged files' data and names are durable before the journal names them.
  if (options_.sync && fs_.SyncFileSystem(staging_) != 0)
    return Fail("cannot sync the staged files"), false;
  return true;
}

bool Installer::Plan(const std::string& relative, bool inside_new_folder) {
  std::vector<std::string> names, present_names;
  if (int error = fs_.ListFolder(staging_ + relative, &names))
    return Fail("cannot read the staged files: " + ErrorText(error)), false;
  // One listing of the installation's folder tells which staged names replace something;
  // only where a staged folder meets something is that looked at more closely.
  if (!inside_new_folder) {
    if (int error = fs_.ListFolder(folder_ + relative, &present_names))
      return Fail("cannot look at " + folder_ + relative + ": " + ErrorText(error)), false;
  }
  for (const std::string& name : names) {
    const std::string entry = relative + name;
    // What the staging made is known; anything else is looked at.
    struct stat staged;
    if (staged_folders_.count(entry) != 0) {
      staged.st_mode = S_IFDIR;
    } else if (staged_files_.count(entry) != 0) {
      staged.st_mode = S_IFREG;
    } else if (int error = fs_.Lstat(staging_ + entry, &staged)) {
      return Fail("cannot read the staged " + entry + ": " + ErrorText(error)), false;
    }
    bool replaces = std::binary_search(present_names.begin(), present_names.end(), name);
    if (S_ISDIR(staged.st_mode)) {
      struct stat present;
      int error = replaces ? fs_.Lstat(folder_ + entry, &present) : ENOENT;
      if (error != 0 && error != ENOENT)
        return Fail("cannot look at " + entry + ": " + ErrorText(error)), false;
      replaces = error == 0;
      if (!replaces) {
        journal_.steps.push_back({InstallStep::kNewFolder, entry});
        replaces_.push_back(false);
      } else if (!S_ISDIR(present.st_mode)) {
        journal_.steps.push_back({InstallStep::kFolderOverFile, entry});
        replaces_.push_back(true);
      }
      if (!Plan(entry + "/", !replaces || !S_ISDIR(present.st_mode))) return false;
    } else if (S_ISREG(staged.st_mode) || S_ISLNK(staged.st_mode)) {
      // What is there, a file or a whole folder, is set aside as one backup; a link is moved
      // as itself, like a file.
      journal_.steps.push_back({InstallStep::kFile, entry});
      replaces_.push_back(replaces);
      if (entry == InstallationPaths::In("").attachment) journal_.brings_attachment = true;
    } else {
      return Fail(entry + " is neither a file, a link nor a folder"), false;
    }
  }
  return true;
}

int Installer::MakeFolders(const std::string& base, const std::string& relative,
                           std::set<std::string>* made) {
  const size_t slash = relative.find_last_of('/');
  if (slash == std::string::npos) return 0;
  const std::string folder = relative.substr(0, slash);
  if (made->count(folder) != 0) return 0;
  if (int error = EnsureFolders(fs_, base, folder + "/")) return error;
  for (size_t end = folder.size(); end != std::string::npos && end > 0;
       end = folder.find_last_of('/', end - 1)) {
    if (!made->insert(folder.substr(0, end)).second) break;
  }
  return 0;
}

bool Installer::Move() {
  if (int error = WriteInstallJournal(fs_, work_, journal_))
    return Fail("cannot write the journal: " + ErrorText(error)), false;
  for (size_t i = 0; i < journal_.steps.size(); ++i) {
    const InstallStep& step = journal_.steps[i];
    const std::string target = folder_ + step.name;
    int error = 0;
    // What stood at the place when the plan was made is set aside (the run holds the
    // installation lock, so nothing else changes the folder meanwhile).
    if (step.kind != InstallStep::kNewFolder && replaces_[i]) {
      error = MakeFolders(backup_, step.name, &backup_folders_);
      if (error == 0) error = fs_.Rename(target, backup_ + step.name);
      if (error == ENOENT) error = 0;
      if (error != 0) return Fail("cannot set aside " + step.name + ": " + ErrorText(error)), false;
    }
    if (step.kind == InstallStep::kFile) {
      error = fs_.Rename(staging_ + step.name, target);
    } else {
      // A new folder takes the mode of its staged twin.
      struct stat staged;
      error = fs_.Lstat(staging_ + step.name, &staged);
      if (error == 0) error = fs_.MakeFolder(target, staged.st_mode & 0777);
    }
    if (error != 0)
      return Fail("cannot put " + step.name + " in place: " + ErrorText(error)), false;
  }
  // Every move is durable before the commit says the installation is whole.
  if (options_.sync && fs_.SyncFileSystem(folder_) != 0)
    return Fail("cannot sync the installation"), false;
  return true;
}

InstallResult Installer::Commit() {
  if (int error = CommitInstallJournal(fs_, work_)) {
    // The commit record may have reached the file all the same: the journal is written again
    // without it before anything is undone, so that a later run never finishes a half undo.
    error_ = "cannot commit the journal: " + ErrorText(error);
    if (WriteInstallJournal(fs_, work_, journal_) == 0) Undo();
    return InstallResult::kFailed;
  }
  journal_.committed = true;
  // The installation is whole from here on; the version follows it, and a run stopped before
  // it is recorded records it. With a kept journal, a version that cannot be recorded now is
  // left to the finishing and to later runs: the installation is no less whole.
  if (!options_.config_path.empty()) {
    int error = fs_.RecordVersion(options_.config_path, journal_.version);
    if (error == 0) error = fs_.SyncFolder(FolderOfPath(options_.config_path));
    if (error == 0 && options_.keep_journal)
      RecordFinishingStep(fs_, work_, FinishingStep::kVersionRecorded, &journal_);
    if (error != 0 && !options_.keep_journal)
      return Fail("cannot record the version: " + ErrorText(error), InstallResult::kStuck);
  }
  if (!options_.keep_journal) RemoveInstallWork(fs_, folder_, journal_);
  return InstallResult::kInstalled;
}

void Installer::Undo() {
  if (UndoInstallSteps(fs_, folder_, work_, journal_) != 0) return;
  if (options_.sync && fs_.SyncFileSystem(folder_) != 0) return;
  RemoveInstallWork(fs_, folder_, journal_);
}

/// Finishes a committed installation: records the version, runs the attachment the package
/// brought, deletes the hand-over files, starts the browser and removes the journal. Each step
/// done is recorded in the journal, so that a later run does only what is left; a step that
/// fails is left to a later run, and never keeps the browser from starting.
void FinishInstallation(InstallFileSystem& fs, InstallHost& host, const InstallationPaths& paths,
                        InstallJournal journal) {
  const std::string work = paths.folder + kInstallWorkFolder;
  // A step done counts as done in this run even when its record cannot be written: the
  // journal then goes at the end all the same, and only when it cannot does a later run do
  // that step again.
  auto done = [&fs, &work, &journal](FinishingStep step, bool* flag) {
    RecordFinishingStep(fs, work, step, &journal);
    *flag = true;
  };
  if (!journal.version_recorded && fs.RecordVersion(paths.local_config, journal.version) == 0 &&
      fs.SyncFolder(FolderOfPath(paths.local_config)) == 0) {
    done(FinishingStep::kVersionRecorded, &journal.version_recorded);
  }
  // Only an attachment of this package runs; one an earlier run left never does. Deleted once
  // it has run, it does not run again when a later run finishes what this one did not (one that
  // cannot start stays, and is not tried again).
  if (journal.brings_attachment && !journal.attachment_run) {
    struct stat status;
    int error = fs.Lstat(paths.attachment, &status);
    if (error == 0 && host.RunProgram(paths.attachment, true)) fs.Unlink(paths.attachment);
    if (error == 0 || error == ENOENT) done(FinishingStep::kAttachmentRun, &journal.attachment_run);
  }
  if (!journal.hand_over_deleted) {
    int error = fs.Unlink(paths.hand_over);
    int package_error = fs.Unlink(paths.package);
    if (error == ENOENT) error = 0;
    if (error == 0 && package_error != ENOENT) error = package_error;
    // The deletions are durable before the journal says so, so that the hand-over never comes
    // back after the installation that consumed it.
    if (error == 0) error = fs.SyncFolder(paths.folder);
    if (error == 0) done(FinishingStep::kHandOverDeleted, &journal.hand_over_deleted);
  }
  if (!journal.browser_started) {
    host.RunProgram(paths.browser, false);
    done(FinishingStep::kBrowserStarted, &journal.browser_started);
  }
  // A step left undone keeps the journal, so that a later run does it (and only it).
  if (journal.finished()) RemoveInstallWork(fs, paths.folder, journal);
}

}  // namespace

InstallResult InstallPackageFully(const std::string& package_path, const std::string& folder,
                                  const PackagePublicKey& key, const InstallOptions& options,
                                  Version* signed_version, std::string* error,
                                  InstallJournal* journal) {
  Installer installer(folder, options);
  InstallResult result = installer.Install(package_path, key, signed_version, error);
  if (journal != nullptr) *journal = installer.journal();
  return result;
}

bool InstallPackage(const std::string& package_path, const std::string& folder,
                    const PackagePublicKey& key, const InstallOptions& options,
                    Version* signed_version, std::string* error) {
  return InstallPackageFully(package_path, folder, key, options, signed_version, error) ==
         InstallResult::kInstalled;
}

bool RunProcessModeFlow(InstallFileSystem& fs, InstallHost& host, const InstallationPaths& paths,
                        const PackagePublicKey* key, std::string* error) {
  // An installation committed by a process_mode that was stopped is finished first, with no
  // notice: it is already whole.
  std::optional<InstallJournal> journal;
  if (int failure = ReadInstallJournal(fs, paths.folder + kInstallWorkFolder, &journal)) {
    // A journal that cannot be read now may be committed or not: nothing is decided, nothing
    // removed, and the next run looks again.
    *error = "cannot read the installation journal: " + ErrorText(failure);
    host.ShowMessage(kInstallFailedText);
    return false;
  }
  if (journal && journal->committed) {
    // Whole since its commit: what is left of the finishing is done, and nothing fails.
    FinishInstallation(fs, host, paths, *journal);
    return true;
  }
  if (ReadProfileText(kUpdateSection, kHandOverKey, "", paths.hand_over) != "1") return true;
  struct stat status;
  if (fs.Lstat(paths.package, &status) != 0) return true;

  // The notice promises an update: it is shown only for a package that the maker signed as
  // newer than the installed version. (The installation checks both again on the file it
  // unpacks.) Anyone who can put a file in the way shows at most the failure.
  std::string refusal;
  Version signed_version{};
  if (key == nullptr) {
    refusal = "no package public key is set (PELMO_PACKAGE_PUBLIC_KEY)";
  } else if (VerifyPackageSignatureFile(paths.package, *key, &signed_version, &refusal)) {
    const Version installed = ReadLocalVersion(paths.local_config);
    if (!IsNewerVersion(installed, signed_version))
      refusal = "the package's version " + FormatVersionText(signed_version) +
                " is not newer than " + FormatVersionText(installed);
  }
  if (!refusal.empty()) {
    *error = "cannot install " + paths.package + ": " + refusal;
    host.ShowMessage(kInstallFailedText);
    fs.Unlink(paths.hand_over);
    fs.Unlink(paths.package);
    return false;
  }
  host.ShowMessage(kUpdateNoticeText);
  // Without a key no package can prove where it comes from, so none is installed. The version
  // recorded is the one the maker signed, never the hand-over file's: a package that is not
  // newer than the installed version is refused.
  InstallOptions options;
  options.config_path = paths.local_config;
  options.keep_journal = true;
  options.file_system = &fs;
  InstallJournal installed;
  std::string reason;
  const InstallResult result = InstallPackageFully(paths.package, paths.folder, *key, options,
                                                   nullptr, &reason, &installed);
  if (result == InstallResult::kInstalled) {
    FinishInstallation(fs, host, paths, installed);
    return true;
  }
  *error = "cannot install " + paths.package + ": " + reason;
  host.ShowMessage(kInstallFailedText);
  // An installation that could neither be finished nor undone keeps its hand-over, so that
  // the next run, once the fault has cleared, takes it up again.
  if (result == InstallResult::kStuck) return false;
  fs.Unlink(paths.hand_over);
  fs.Unlink(paths.package);
  return false;
}
