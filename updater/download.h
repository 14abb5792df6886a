#pragma once

#include <cstdint>
#include <functional>
#include <string>

/// Told of the bytes received so far and the size the server announced (0 when unknown).
/// Returning false abandons the download.
using DownloadProgress = std::function<bool(uint64_t received, uint64_t total)>;

/// Fetches url into the file at path, with the given time-out in seconds for connecting and
/// for a stalled transfer. Gives 1 when the whole body of a successful answer has been written
/// to path, 0 otherwise. The body goes to a temporary file beside path, renamed over path only
/// when complete, so a failure leaves no file of its own and never harms one already there.
/// A missing destination folder is created (one level).
int DownloadFile(const std::string& url, const std::string& path, int seconds,
                 const DownloadProgress& progress = {});
