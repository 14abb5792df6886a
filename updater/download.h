#pragma once

#include <cstdint>
#include <functional>
#include <string>

/// Told of the bytes received so far and the size the server announced (0 when unknown).
/// Returning false abandons the download.
using DownloadProgress = std::function<bool(uint64_t received, uint64_t total)>;

/// Fetches url into the file at path, with the given time-out in seconds for connecting and
/// for a stalled transfer. True when the whole body of a successful answer has been written
/// to path; false otherwise, with the reason in *error (may be null). The body goes to a temporary
/// file "<path>.part-XXXXXX" beside path, renamed over path only when complete, so a failure leaves
/// no file of its own and never harms one already there. A body longer than max_bytes (announced or
/// sent) fails as a broken-off transfer does, as soon as it is known to be too long. A missing
/// destination folder is created (one level). The progress callback is called as bytes arrive and
/// at least once a second while the transfer waits; it runs on the calling thread. Only http and
/// https URLs are fetched, and redirects are followed between them.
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
