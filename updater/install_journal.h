// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "install_file_system.h"

/// The installer's bookkeeping, all under one work folder inside the installation folder (the
/// same file system, so that every move is a rename):
///   staging/  the package's entries, unpacked before anything of the installation is touched
///   backup/   each file (or folder) the installation replaced, under its own relative name
///   journal   what the installation moves, written (and synced) before the first move; once
///             every move is durable a commit record is appended and synced, and from then on
///             the installation is finished, never undone; then a record of each finishing
///             step (version recorded, attachment run, hand-over deleted, browser started) is
///             appended and synced once the step is done, so that none is done twice
/// The work folder is gone once an installation has been finished or undone.
inline constexpr char kInstallWorkFolder[] = "Resource/.pelmo-install/";

/// The journal's format: the one this release writes, and the oldest one it still reads (a
/// journal that a stopped run of an earlier release left is finished or undone by this one).
/// Format 2 has no finishing records; format 3 adds them after the commit record (and this
/// release appends them to a committed journal of format 2 as well, as it finishes it).
inline constexpr int kInstallJournalFormat = 3;
inline constexpr int kOldestInstallJournalFormat = 2;

/// One move of an installation, in the order they are made.
struct InstallStep {
  enum Kind : char {
    /// A file moved from staging into place; what was there (a file, or a folder the package
    /// has as a file) is first set aside in the backup folder.
    kFile = 'F',
    /// A folder that did not exist and is made.
    kNewFolder = 'N',
    /// A folder made where the installation had a file, which is set aside first.
    kFolderOverFile = 'D',
  };
  Kind kind = kFile;
  std::string name;  ///< relative to the installation folder, "/" between folders
};

struct InstallJournal {
  /// The signed version, recorded in the local configuration once the journal is committed.
  std::string version;
  /// The installation made the Resource folder for its work folder (removed with it).
  bool made_resource_folder = false;
  /// The package brought "Attach.dat", which is run when the installation is finished.
  bool brings_attachment = false;
  std::vector<InstallStep> steps;
  /// Every move was made and made durable: the installation is whole.
  bool committed = false;
  /// The finishing steps done after the commit, as their records say.
  bool version_recorded = false;
  bool attachment_run = false;
  bool hand_over_deleted = false;
  bool browser_started = false;

  /// Every finishing step is done: only the work folder is left to remove.
  bool finished() const {
    return committed && version_recorded && (attachment_run || !brings_attachment) &&
           hand_over_deleted && browser_started;
  }
};

/// A step that finishes a committed installation.
enum class FinishingStep { kVersionRecorded, kAttachmentRun, kHandOverDeleted, kBrowserStarted };

/// Writes the journal of work (the work folder, ending with "/") through a temporary file and a
/// rename, and makes it durable (the file and its folder synced). 0 or the errno of the failure.
int WriteInstallJournal(InstallFileSystem& fs, const std::string& work,
                        const InstallJournal& journal);
/// Appends the commit record to the journal of work and makes it durable.
int CommitInstallJournal(InstallFileSystem& fs, const std::string& work);
/// Appends the record of a finishing step to the committed journal of work, makes it durable
/// and notes it in *journal. 0 or the errno of the failure.
int RecordFinishingStep(InstallFileSystem& fs, const std::string& work, FinishingStep step,
                        InstallJournal* journal);
/// 0 with *journal empty when work holds no journal; 0 with the journal; EBADMSG for a journal
/// that is damaged or of a format outside kOldestInstallJournalFormat to kInstallJournalFormat;
/// another errno when it cannot be read. A commit or finishing record cut short is not there.
int ReadInstallJournal(InstallFileSystem& fs, const std::string& work,
                       std::optional<InstallJournal>* journal);

/// Puts the installation folder back as it was before the journal's moves, whichever of them
/// were made: new files go back to staging, backups back into place, new folders are removed.
/// Stops at the first step that fails, so that running it again resumes where it stopped.
/// 0 or the errno of the failure.
int UndoInstallSteps(InstallFileSystem& fs, const std::string& folder, const std::string& work,
                     const InstallJournal& journal);

enum class RecoveryResult {
  kNothing,    ///< no installation was pending
  kUndone,     ///< an interrupted installation was put back as it was
  kCommitted,  ///< a committed installation is whole; its journal waits for FinishInstallation
  kFinished,   ///< a finished installation whose cleanup had failed was cleaned up
  kStuck,      ///< something failed (an unreadable journal, a failed undo): nothing was
               ///< removed, the next run tries again
};

/// Run by every PelmoUpdate run before anything else (under the single-instance lock): undoes an
/// interrupted installation, or completes one whose journal is committed (records its version
/// unless its record says so, removes the staged files and backups, keeping the journal for the
/// process_mode that finishes it; once every finishing step is recorded it removes the work
/// folder, so that nothing is done again), and removes temporaries (".pelmo-install-XXXXXX")
/// that earlier versions of the installer left beside installed files. When *journal is given
/// it receives the committed journal.
RecoveryResult RecoverInstallation(InstallFileSystem& fs, const std::string& folder,
                                   const std::string& config_path,
                                   std::optional<InstallJournal>* journal = nullptr);
inline RecoveryResult RecoverInstallation(const std::string& folder,
                                          const std::string& config_path) {
  return RecoverInstallation(RealInstallFileSystem(), folder, config_path);
}

/// Removes the work folder of an installation that has been finished (a committed journal goes
/// last) or undone (its journal goes first), and the Resource folder when the installation
/// made it and it is empty. 0 or errno.
int RemoveInstallWork(InstallFileSystem& fs, const std::string& folder,
                      const InstallJournal& journal);

/// Removes path and everything under it, never following a link. False when something stays.
bool RemoveTree(const std::string& path);
