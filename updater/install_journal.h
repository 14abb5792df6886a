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
///             the installation is finished, never undone
/// The work folder is gone once an installation has been finished or undone.
inline constexpr char kInstallWorkFolder[] = "Resource/.pelmo-install/";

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
};

/// Writes the journal of work (the work folder, ending with "/") through a temporary file and a
/// rename, and makes it durable (the file and its folder synced). 0 or the errno of the failure.
int WriteInstallJournal(InstallFileSystem& fs, const std::string& work,
                        const InstallJournal& journal);
/// Appends the commit record to the journal of work and makes it durable.
int CommitInstallJournal(InstallFileSystem& fs, const std::string& work);
/// 0 with *journal empty when work holds no journal; 0 with the journal; EBADMSG for a journal
/// that is damaged; another errno when it cannot be read. A commit record cut short is no
/// commit.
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
  kStuck,      ///< something failed (an unreadable journal, a failed undo): nothing was
               ///< removed, the next run tries again
};

/// Run by every PelmoUpdate run before anything else (under the single-instance lock): undoes an
/// interrupted installation, or completes one whose journal is committed (records its version,
/// removes the staged files and backups, keeping the journal for the process_mode that
/// finishes it), and removes temporaries (".pelmo-install-XXXXXX") that earlier versions of the
/// installer left beside installed files. When *journal is given it receives the committed
/// journal.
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
