// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include "install_file_system.h"
#include "install_journal.h"
#include "installation_paths.h"
#include "package_signature.h"
#include "version.h"

struct InstallOptions {
  /// The local configuration file: a package whose signed version is not newer than the
  /// "Vesion" it records is refused, and recording the signed version there follows the commit
  /// of the installation. Empty: no version is compared or recorded.
  std::string config_path;
  /// Makes the staged files and the moves durable. Only the benchmark and the fuzzer switch it
  /// off; the journal is always synced.
  bool sync = true;
  /// Keeps the committed journal once the installation is whole, for FinishInstallation to
  /// run the attachment and remove it. Else the work folder goes at once.
  bool keep_journal = false;
  /// The file system the installation goes through (the real one when null).
  InstallFileSystem* file_system = nullptr;
};

enum class InstallResult {
  kInstalled,  ///< whole, committed and its version recorded (with keep_journal, the version
               ///< may instead be left to the journal's finishing)
  kFailed,     ///< nothing of the installation changed (or the journal waits for an undo)
  kStuck,      ///< an earlier installation could not be finished or undone, or the version of a
               ///< committed one could not be recorded: nothing removed, a later run goes on
};

/// Installs the package at package_path over folder, all or nothing: checks its signature
/// against key first and refuses entries that would land on the updater's own files, unpacks
/// every entry into a staging folder under the work folder (kInstallWorkFolder), then moves
/// them into place under a journal, keeping each replaced file as a backup, commits the
/// journal and records the signed version. A failure before the commit puts every file back as
/// it was; a process stopped half-way leaves the journal for RecoverInstallation. On success
/// *signed_version (may be null) holds the package's signed version; *journal (may be null)
/// receives the installation's journal.
InstallResult InstallPackageFully(const std::string& package_path, const std::string& folder,
                                  const PackagePublicKey& key, const InstallOptions& options,
                                  Version* signed_version, std::string* error = nullptr,
                                  InstallJournal* journal = nullptr);
/// InstallPackageFully, true for kInstalled.
bool InstallPackage(const std::string& package_path, const std::string& folder,
                    const PackagePublicKey& key, const InstallOptions& options,
                    Version* signed_version, std::string* error = nullptr);

/// What process_mode needs beyond the file system: its message boxes and the programs it
/// starts.
class InstallHost {
 public:
  virtual ~InstallHost() = default;
  virtual void ShowMessage(const std::string& text) = 0;
  /// Starts the program at path; with wait, waits for it to end. False when it did not start.
  virtual bool RunProgram(const std::string& path, bool wait) = 0;
};

/// process_mode, after the start-up recovery: first finishes an installation that an earlier
/// process_mode committed but did not finish; else, with a hand-over ready ("IsCopy" of
/// update.tmp exactly "1" and update.zip present), shows the notice, installs the package with
/// key (none: every package fails) and finishes the installation, or shows "文件覆盖失败".
/// False with the reason in *error when the message was shown; nothing waiting is no failure.
bool RunProcessModeFlow(InstallFileSystem& fs, InstallHost& host, const InstallationPaths& paths,
                        const PackagePublicKey* key, std::string* error);
