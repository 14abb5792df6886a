#pragma once

#include <string>

#include "package_signature.h"

/// Installs the package at package_path over folder: checks its signature against key first,
/// then writes every entry, in archive order, to its cleaned name under folder. Stops at the
/// first entry that cannot be described or written; entries written before it stay. Gives
/// false on any failure and stores the reason in *error (may be null).
bool InstallPackage(const std::string& package_path, const std::string& folder,
                    const PackagePublicKey& key, std::string* error = nullptr);
