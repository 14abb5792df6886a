// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

/// Told of the bytes received so far and the size the server announced (0 when unknown).
/// Returning false abandons the download.
using DownloadProgress = std::function<bool(uint64_t received, uint64_t total)>;

/// A body whose size and SHA-256 digest are known before it is fetched.
struct ExpectedBody {
  uint64_t size = 0;
  std::array<uint8_t, 32> sha256{};
};

/// How a download is bounded, checked and secured.
struct DownloadOptions {
  /// Connecting (name lookup and TLS included) within this, a transfer that moves nothing for
  /// this long fails, and the grace before the average rate counts.
  int seconds = 10;
  /// The longest body taken.
  uint64_t max_bytes = UINT64_MAX;
  /// Once `seconds` have passed, a download that has received fewer than this many bytes for
  /// each second past them fails (0: no floor). A body of N bytes thus ends within
  /// seconds + N / min_bytes_per_second.
  uint64_t min_bytes_per_second = 0;
  /// The whole download ends within this many seconds (0: no deadline of its own).
  uint64_t deadline_seconds = 0;
  /// When set, nothing longer than its size is taken, and a body of another size or digest
  /// fails before it is put in place.
  std::optional<ExpectedBody> expected;
  /// When set, looks at the whole body in its temporary file before it is put in place; false,
  /// with the reason in *error, fails the download.
  std::function<bool(const std::string& temporary_path, std::string* error)> accept;
  /// For https: a file of CA certificates trusted instead of the system's store (empty: the
  /// system's store).
  std::string ca_file;
};

/// Fetches url into the file at path as options say. True when the whole body of a successful
/// answer has been written to path; false otherwise, with the reason in *error (may be null).
/// The body goes to a temporary file "<path>.part-XXXXXX" beside path, renamed over path only
/// when complete and checked, so a failure leaves no file of its own and never harms one
/// already there. A missing destination folder is created (one level). The progress callback
/// is called as bytes arrive and at least once a second while the transfer waits; it runs on
/// the calling thread. Only http and https URLs are fetched; the peer of an https URL must
/// prove the host's name with a certificate that the store trusts. Redirects are followed
/// between http and https, but never from an https URL to http.
bool DownloadFile(const std::string& url, const std::string& path, const DownloadOptions& options,
                  const DownloadProgress& progress = {}, std::string* error = nullptr);

/// Fetches url into the file at path, with the given time-out in seconds for connecting and
/// for a stalled transfer. True when the whole body of a successful answer has been written
/// to path; false otherwise, with the reason in *error (may be null). The body goes to a temporary
/// file "<path>.part-XXXXXX" beside path, renamed over path only when complete, so a failure leaves
/// no file of its own and never harms one already there. A body longer than max_bytes (announced or
/// sent) fails as a broken-off transfer does, as soon as it is known to be too long. A missing
/// destination folder is created (one level). The progress callback is called as bytes arrive and
/// at least once a second while the transfer waits; it runs on the calling thread. The
/// DownloadOptions form above with only seconds and max_bytes set.
bool DownloadFile(const std::string& url, const std::string& path, int seconds, uint64_t max_bytes,
                  const DownloadProgress& progress = {}, std::string* error = nullptr);

/// Removes what a killed run left beside path: download temporaries "<path>.part-XXXXXX" and
/// the temporaries "<path>.XXXXXX" of a file replacement (ReplaceFile). Only a process that
/// holds the single-instance lock may call it, since it would break a running download.
void RemoveLeftoverTemporaries(const std::string& path);

/// Sets one libcurl option (a CURLOPT_ number) to a long value; true when it was taken.
using SessionOptionSetter = std::function<bool(int option, long value)>;

/// Gives a transfer the updater's time-outs through set: connecting (name lookup included)
/// within seconds (CURLOPT_CONNECTTIMEOUT_MS), and a request or answer that moves nothing for
/// seconds fails (CURLOPT_LOW_SPEED_LIMIT of 1 byte/s over CURLOPT_LOW_SPEED_TIME). Stops at
/// the first option that cannot be set (the later ones keep libcurl's defaults) and gives
/// false, with that option's name in *error (may be null).
bool SetSessionTimeouts(const SessionOptionSetter& set, int seconds, std::string* error = nullptr);
