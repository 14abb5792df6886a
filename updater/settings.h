// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

/// What PelmoUpdate's downloads may take and how often auto_mode tries: fixed values.

/// Every download gives up when connecting (name lookup and TLS included) takes longer than
/// this, and when a transfer moves nothing for this long. It is also the grace before a
/// download's average rate counts (MinDownloadRate).
inline constexpr int kDownloadTimeoutSeconds = 10;
/// auto_mode's attempts at the server version file, and its pause after each failed one but
/// the last (a test build may shorten the pause, see test_hooks.h).
inline constexpr int kServerVersionAttempts = 3;
inline constexpr std::chrono::milliseconds kServerVersionRetryPause{10000};
/// The most a server version file may hold.
inline constexpr uint64_t kMaxVersionFileBytes = 64 * 1024;

/// Settings a build or the environment chooses.

/// The maker's web server, "http://host[:port]" or "https://host[:port]" without a trailing
/// "/": the build setting PELMO_BASE_URL, or the environment variable of the same name when it
/// is set.
std::string MakerBaseUrl();

/// The most bytes a downloaded package may hold: the build setting PELMO_MAX_PACKAGE_BYTES
/// (1 GiB unless set otherwise), or the environment variable of the same name when it is set
/// to a decimal number. A variable that is empty or not a number is ignored.
uint64_t MaxPackageBytes();

/// The slowest average a download may keep, in bytes per second: once kDownloadTimeoutSeconds
/// have passed, a download that has received fewer than this many bytes for each second past
/// them fails. So a body of N bytes ends within kDownloadTimeoutSeconds + N / rate seconds,
/// however slowly the server drips it. The build setting PELMO_MIN_DOWNLOAD_RATE (16384
/// unless set otherwise), or the environment variable of the same name when it is set to a
/// number above 0.
uint64_t MinDownloadRate();

/// The longest the download of the server version file may take, in seconds: the build
/// setting PELMO_VERSION_FILE_DEADLINE (30 unless set otherwise), or the environment variable
/// of the same name when it is set to a number above 0.
uint64_t VersionFileDeadlineSeconds();

/// The decimal number (digits alone) in the environment variable name: the one reading of a
/// number that every setting of the environment uses. nullopt when the variable is not set,
/// empty, not such a number or above UINT64_MAX.
std::optional<uint64_t> DecimalFromEnvironment(const char* name);

/// A file of CA certificates that https downloads trust instead of the system's store: the
/// build setting PELMO_CA_FILE, or the environment variable of the same name when it is set;
/// empty (the default): the system's store.
std::string CaFile();

/// The maintainer's diagnostic log: the file named by the environment variable
/// PELMO_UPDATE_DIAGNOSTIC_LOG; empty (no log, the default) when it is not set.
std::string DiagnosticLogPath();
