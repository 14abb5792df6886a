#pragma once

#include <chrono>
#include <cstdint>
#include <string>

/// What PelmoUpdate's downloads may take and how often auto_mode tries: fixed values.

/// Every download gives up when connecting (name lookup included) takes longer than this, and
/// when a transfer moves nothing for this long.
inline constexpr int kDownloadTimeoutSeconds = 10;
/// auto_mode's attempts at the server version file, and its pause after each failed one but
/// the last (a test build may shorten the pause, see test_hooks.h).
inline constexpr int kServerVersionAttempts = 3;
inline constexpr std::chrono::milliseconds kServerVersionRetryPause{10000};
/// The most a server version file may hold.
inline constexpr uint64_t kMaxVersionFileBytes = 64 * 1024;

/// Settings a build or the environment chooses.

/// The maker's web server, "http://host[:port]" without a trailing "/": the build setting
/// PELMO_BASE_URL, or the environment variable of the same name when it is set.
std::string MakerBaseUrl();

/// The most bytes a downloaded package may hold: the build setting PELMO_MAX_PACKAGE_BYTES
/// (1 GiB unless set otherwise), or the environment variable of the same name when it is set
/// to a decimal number. A variable that is empty or not a number is ignored.
uint64_t MaxPackageBytes();

/// The maintainer's diagnostic log: the file named by the environment variable
/// PELMO_UPDATE_DIAGNOSTIC_LOG; empty (no log, the default) when it is not set.
std::string DiagnosticLogPath();
