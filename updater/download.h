#pragma once

#include <cstdint>
#include <functional>
#include <string>

/// Told of the bytes received so far and the size the server announced (0 when unknown).
/// Returning false abandons the download.
using DownloadProgress = std::function<bool(uint64_t received, uint64_t total)>;

/// The most a server version file may hold.
inline constexpr uint64_t kMaxVersionFileBytes = 64 * 1024;

/// Fetches url into the file at path, with the given time-out in seconds for connecting and
/// for a stalled transfer. Gives 1 when the whole body of a successful answer has been written
/// to path, 0 otherwise. The body goes to a temporary file "<path>.part-XXXXXX" beside path,
/// renamed over path only when complete, so a failure leaves no file of its own and never
/// harms one already there. A body longer than max_bytes (announced or sent) fails as a
/// broken-off transfer does, as soon as it is known to be too long.
/// A missing destination folder is created (one level).
/// The progress callback is called as bytes arrive and at least once a second while the
/// transfer waits; it runs on the calling thread. Only http and https URLs are fetched, and
/// redirects are followed between them.
int DownloadFile(const std::string& url, const std::string& path, int seconds, uint64_t max_bytes,
                 const DownloadProgress& progress = {});

/// Removes what a killed run left beside path: download temporaries "<path>.part-XXXXXX" and
/// the temporaries "<path>.XXXXXX" of a file replacement (ReplaceFile). Only a process that
/// holds the single-instance lock may call it, since it would break a running download.
void RemoveLeftoverTemporaries(const std::string& path);

/// Sets one libcurl option (a CURLOPT_ number) to a long value; true when it was taken.
using SessionOptionSetter = std::function<bool(int option, long value)>;

/// Gives a transfer the updater's time-outs through set and returns 1 when all were set, 0 at
/// the first that could not be (the later ones keep libcurl's defaults). The seven internet
/// time-outs map onto curl as follows:
///   connect time-out (seconds x 1000 ms)   -> CURLOPT_CONNECTTIMEOUT_MS, name lookup included;
///   connect retries (1), connect back-off  -> nothing to set: curl makes one attempt per
///                                             address and does not pause between them;
///   control and data send and receive time-outs (seconds x 1000 ms)
///                                          -> CURLOPT_LOW_SPEED_LIMIT 1 byte/s over
///                                             CURLOPT_LOW_SPEED_TIME seconds: a request or
///                                             answer that moves nothing for that long fails.
int SetSessionTimeouts(const SessionOptionSetter& set, int seconds);
