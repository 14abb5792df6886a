// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <cstdint>
#include <string>

/// A version: four signed 32-bit numbers, position 1 first.
using Version = std::array<int32_t, 4>;

/// The section of the local configuration and hand-over files, and its keys: the version
/// (spelled "Vesion" in every file), and the hand-over's mark ("1": a package waits).
inline constexpr char kUpdateSection[] = "Update";
inline constexpr char kVersionKey[] = "Vesion";
inline constexpr char kHandOverKey[] = "IsCopy";

/// The version text used when a file holds none.
inline constexpr char kDefaultVersionText[] = "1.0.0.1";

/// Four numbers from a version text; never fails (a text with fewer numbers repeats its last
/// piece, a piece without digits is 0, out-of-range values saturate).
Version ParseVersionText(const std::string& text);

/// "%d.%d.%d.%d".
std::string FormatVersionText(const Version& version);

/// True when the server version is newer: at the first position where the two differ, the
/// server's number is greater. Equal versions are not newer.
bool IsNewerVersion(const Version& local, const Version& server);

/// The installed version: "Vesion" of section "Update" of the local configuration file,
/// "1.0.0.1" when absent.
Version ReadLocalVersion(const std::string& config_file);

/// Reads the server version file (section "UpdateInfo": "Vesion", "Url", "Info", with their
/// defaults). Always succeeds and returns true.
bool ReadServerVersionFile(const std::string& file, Version* version, std::string* package_url,
                           std::string* info);
