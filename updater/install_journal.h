#pragma once

#include <optional>
#include <string>
#include <vector>

/// The installer's bookkeeping, all under one work folder inside the installation folder (the
/// same file system, so that every move is a rename):
///   staging/  the package's entries, unpacked before anything of the installation is touched
///   backup/   each file the installation replaced, under its own relative name
///   journal   what the installation moves, written (and synced) before the first move
/// The work folder is gone once an installation has completed or been undone.
inline constexpr char kInstallWorkFolder[] = "Resource/.pelmo-install/";

/// One move of an installation, in the order they are made.
struct InstallStep {
  /// A folder that did not exist and is created (else a file moved from staging into place).
  bool new_folder = false;
  std::string name;  ///< relative to the installation folder, "/" between folders
};

struct InstallJournal {
  /// The signed version; once the local configuration records it, the installation is whole.
  std::string version;
  std::vector<InstallStep> steps;
};

/// Writes the journal of work (the work folder, ending with "/") through a temporary file and a
/// rename; with sync, the journal is durable when this returns true.
bool WriteInstallJournal(const std::string& work, const InstallJournal& journal, bool sync);
/// nullopt when work holds no journal, or one that cannot be read whole.
std::optional<InstallJournal> ReadInstallJournal(const std::string& work);

/// Puts the installation folder back as it was before the journal's moves, whichever of them
/// were made: new files go back to staging, backups back into place, new folders are removed.
/// Can itself be interrupted and run again. False when something could not be put back.
bool UndoInstallSteps(const std::string& folder, const std::string& work,
                      const InstallJournal& journal);

/// Run by every PelmoUpdate run before anything else (under the single-instance lock): finishes
/// an installation whose version the local configuration at config_path already records, undoes
/// any other interrupted one, removes the work folder, and removes temporaries
/// (".pelmo-install-XXXXXX") that earlier versions of the installer left beside installed files.
void RecoverInstallation(const std::string& folder, const std::string& config_path);

/// Removes path and everything under it, never following a link. False when something stays.
bool RemoveTree(const std::string& path);

/// Makes everything written on the file system that holds path durable (syncfs).
bool SyncFileSystem(const std::string& path);
/// Makes the entries of a folder (creations, renames, removals) durable.
bool SyncFolder(const std::string& path);

/// A point of an installation at which tests may stop the process: with the environment
/// variable PELMO_INSTALL_TEST_KILL_AT=N, the Nth checkpoint of the process kills it with
/// SIGKILL, as a crash or power cut would stop it. Nothing else sets that variable.
void InstallCheckpoint();
