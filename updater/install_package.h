#pragma once

#include <string>

#include "package_signature.h"
#include "version.h"

struct InstallOptions {
  /// The local configuration file: a package whose signed version is not newer than the
  /// "Vesion" it records is refused, and recording the signed version there is the last step
  /// of the installation. Empty: no version is compared or recorded.
  std::string config_path;
  /// Makes staged files, moves and the journal durable. Only the benchmark switches it off, to
  /// show what syncing costs.
  bool sync = true;
};

/// Installs the package at package_path over folder, all or nothing: checks its signature
/// against key first, unpacks every entry into a staging folder under the work folder
/// (kInstallWorkFolder), then moves them into place under a journal, keeping each replaced file
/// as a backup, and records the signed version. Any failure puts every file back as it was and
/// gives false with the reason in *error (may be null); a process stopped half-way leaves the
/// journal for RecoverInstallation. On success *signed_version (may be null) holds the
/// package's signed version and nothing of the installer's bookkeeping remains.
bool InstallPackage(const std::string& package_path, const std::string& folder,
                    const PackagePublicKey& key, const InstallOptions& options,
                    Version* signed_version, std::string* error = nullptr);
