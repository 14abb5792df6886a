// SPDX-License-Identifier: Apache-2.0
#include "download.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "write_all.h"

namespace {

constexpr long kTransferBufferBytes = 256 * 1024;

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// One transfer: the destination, the temporary file beside it (opened when the first byte of
// a successful answer arrives), the caller's progress callback, the body's running digest, and
// why a write or a limit stopped it.
struct Transfer {
  std::string path;
  std::string temp_path;
  int fd = -1;
  std::string write_error;  ///< not empty once writing the body failed
  std::string limit_error;  ///< not empty once the deadline or the rate floor ended it
  uint64_t max_bytes = 0;
  uint64_t received = 0;
  const DownloadOptions* options = nullptr;
  const DownloadProgress* progress = nullptr;
  std::chrono::steady_clock::time_point start;
  std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> digest;  ///< only for an expected body
};

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string SystemError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Creates the temporary file beside the destination, and the destination's folder (one level)
// when it is missing.
bool OpenTempFile(Transfer* transfer) {
  std::string folder = FolderOf(transfer->path);
  if (!folder.empty() && mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    transfer->write_error = SystemError("cannot make the folder", folder);
    return false;
  }
  transfer->temp_path = transfer->path + ".part-XXXXXX";
  transfer->fd = mkostemp(transfer->temp_path.data(), O_CLOEXEC);
  if (transfer->fd < 0) {
    transfer->write_error = SystemError("cannot create", transfer->temp_path);
    transfer->temp_path.clear();
    return false;
  }
  if (fchmod(transfer->fd, 0644) != 0) {
    transfer->write_error = SystemError("cannot set the mode of", transfer->temp_path);
    return false;
  }
  return true;
}

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  // Whatever the server announced, no more than the bound is written: an endless body would
  // otherwise fill the disk.
  if (bytes > transfer->max_bytes - transfer->received) {
    transfer->write_error =
        "the body goes past the bound of " + std::to_string(transfer->max_bytes) + " bytes";
    return 0;
  }
  transfer->received += bytes;
  if (transfer->digest && EVP_DigestUpdate(transfer->digest.get(), data, bytes) != 1) {
    transfer->write_error = "cannot compute the body's digest";
    return 0;
  }
  if (transfer->fd < 0 && !OpenTempFile(transfer)) return 0;
  if (!WriteAll(transfer->fd, data, bytes)) {
    transfer->write_error = SystemError("cannot write", transfer->temp_path);
    return 0;
  }
  return bytes;
}

// Why the transfer must end now, or empty: past the deadline, or slower on average than the
// floor once the grace has passed. Checked as data arrives and at least once a second.
std::string LimitReached(const Transfer& transfer, uint64_t received) {
  const DownloadOptions& options = *transfer.options;
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - transfer.start).count();
  if (options.deadline_seconds > 0 && elapsed > static_cast<double>(options.deadline_seconds)) {
    return "the download did not end within " + std::to_string(options.deadline_seconds) + " s";
  }
  const double past_grace = elapsed - options.seconds;
  if (options.min_bytes_per_second > 0 && past_grace > 0 &&
      static_cast<double>(received) <
          static_cast<double>(options.min_bytes_per_second) * past_grace) {
    return "the download is slower than " + std::to_string(options.min_bytes_per_second) +
           " bytes/s on average (" + std::to_string(received) + " bytes in " +
           std::to_string(static_cast<int64_t>(elapsed)) + " s)";
  }
  return std::string();
}

int ReportProgress(void* user, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->limit_error = LimitReached(*transfer, static_cast<uint64_t>(received));
  if (!transfer->limit_error.empty()) return 1;
  if (transfer->progress == nullptr || !*transfer->progress) return 0;
  try {
    bool go_on =
        (*transfer->progress)(static_cast<uint64_t>(received), static_cast<uint64_t>(total));
    return go_on ? 0 : 1;
  } catch (...) {
    return 1;  // an exception must not cross libcurl: it abandons the download
  }
}

bool EnsureCurlGlobalInit(std::string* error) {
  static CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (result == CURLE_OK) return true;
  *error = std::string("libcurl cannot start: ") + curl_easy_strerror(result);
  return false;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
};

struct EasyHandle {
  CURL* handle = curl_easy_init();
  ~EasyHandle() { curl_easy_cleanup(handle); }
};

// Sets one option of h; false with the option's name and libcurl's reason in *error. Every
// option goes through it: a libcurl that refuses one would otherwise fetch in another way
// than the updater promises (other protocols, no bound, no time-out).
template <typename Value>
bool SetOption(CURL* h, CURLoption option, const char* name, Value value, std::string* error) {
  CURLcode result = curl_easy_setopt(h, option, value);
  if (result == CURLE_OK) return true;
  *error = std::string("libcurl refuses ") + name + ": " + curl_easy_strerror(result);
  return false;
}

#define PELMO_SET_OPTION(h, option, value, error) SetOption(h, option, #option, value, error)

// True when url names the https scheme (in any case, as libcurl reads it).
bool IsHttpsUrl(const std::string& url) {
  static const char kScheme[] = "https://";
  if (url.size() < sizeof(kScheme) - 1) return false;
  for (size_t i = 0; i + 1 < sizeof(kScheme); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

// The peer's certificate and name are always checked (libcurl's defaults, set all the same so
// that no build or environment changes them); a CA file replaces the system's store.
bool SetTlsOptions(CURL* h, const std::string& ca_file, std::string* error) {
  if (!PELMO_SET_OPTION(h, CURLOPT_SSL_VERIFYPEER, 1L, error) ||
      !PELMO_SET_OPTION(h, CURLOPT_SSL_VERIFYHOST, 2L, error)) {
    return false;
  }
  if (ca_file.empty()) return true;
  return PELMO_SET_OPTION(h, CURLOPT_CAINFO, ca_file.c_str(), error) &&
         PELMO_SET_OPTION(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr), error);
}

bool SetOptions(CURL* h, const std::string& url, curl_slist* headers, Transfer* transfer,
                std::string* error) {
  const DownloadOptions& options = *transfer->options;
  std::string timeout_error;
  if (!SetSessionTimeouts(
          [h](int option, long value) {
            return curl_easy_setopt(h, static_cast<CURLoption>(option), value) == CURLE_OK;
          },
          options.seconds, &timeout_error)) {
    *error = "libcurl refuses " + timeout_error;
    return false;
  }
  const curl_off_t max_file_size =
      static_cast<curl_off_t>(std::min<uint64_t>(transfer->max_bytes, INT64_MAX));
  // What came over https never continues over plain http.
  const char* redirect_protocols = IsHttpsUrl(url) ? "https" : "http,https";
  bool set = SetTlsOptions(h, options.ca_file, error) &&
             PELMO_SET_OPTION(h, CURLOPT_URL, url.c_str(), error) &&
             PELMO_SET_OPTION(h, CURLOPT_PROTOCOLS_STR, "http,https", error) &&
             PELMO_SET_OPTION(h, CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols, error) &&
             PELMO_SET_OPTION(h, CURLOPT_FOLLOWLOCATION, 1L, error) &&
             PELMO_SET_OPTION(h, CURLOPT_MAXREDIRS, 10L, error) &&
             PELMO_SET_OPTION(h, CURLOPT_FAILONERROR, 1L, error) &&
             PELMO_SET_OPTION(h, CURLOPT_NOSIGNAL, 1L, error) &&
             PELMO_SET_OPTION(h, CURLOPT_USERAGENT, "PelmoUpdate", error) &&
             PELMO_SET_OPTION(h, CURLOPT_HTTPHEADER, headers, error) &&
             PELMO_SET_OPTION(h, CURLOPT_BUFFERSIZE, kTransferBufferBytes, error) &&
             // An announced size over the bound fails before any byte of the body is taken.
             PELMO_SET_OPTION(h, CURLOPT_MAXFILESIZE_LARGE, max_file_size, error) &&
             PELMO_SET_OPTION(h, CURLOPT_WRITEFUNCTION, WriteBody, error) &&
             PELMO_SET_OPTION(h, CURLOPT_WRITEDATA, transfer, error);
  // The progress function also ends a download past its deadline or below the rate floor.
  return set && PELMO_SET_OPTION(h, CURLOPT_XFERINFOFUNCTION, ReportProgress, error) &&
         PELMO_SET_OPTION(h, CURLOPT_XFERINFODATA, transfer, error) &&
         PELMO_SET_OPTION(h, CURLOPT_NOPROGRESS, 0L, error);
}


#undef PELMO_SET_OPTION

// A body that was announced by size and digest must be exactly that body.
bool CheckExpectedBody(const Transfer& transfer, std::string* error) {
  const std::optional<ExpectedBody>& expected = transfer.options->expected;
  if (!expected) return true;
  if (transfer.received != expected->size) {
    *error = "the body holds " + std::to_string(transfer.received) + " bytes, not the " +
             std::to_string(expected->size) + " expected";
    return false;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (EVP_DigestFinal_ex(transfer.digest.get(), digest, &digest_size) != 1 ||
      digest_size != expected->sha256.size() ||
      !std::equal(expected->sha256.begin(), expected->sha256.end(), digest)) {
    *error = "the body's SHA-256 digest is not the one expected";
    return false;
  }
  return true;
}

// Runs the transfer; true only for the whole body of a 2xx answer.
bool Fetch(const std::string& url, Transfer* transfer, std::string* error) {
  if (!EnsureCurlGlobalInit(error)) return false;
  EasyHandle curl;
  if (curl.handle == nullptr) {
    *error = "libcurl cannot make a transfer";
    return false;
  }
  HeaderList headers;
  headers.list = curl_slist_append(nullptr, "Cache-Control: no-cache");
  if (headers.list == nullptr) {
    *error = "libcurl cannot make the request headers";
    return false;
  }
  CURL* h = curl.handle;
  char curl_error[CURL_ERROR_SIZE] = "";
  if (!SetOptions(h, url, headers.list, transfer, error) ||
      !SetOption(h, CURLOPT_ERRORBUFFER, "CURLOPT_ERRORBUFFER", curl_error, error)) {
    return false;
  }
  transfer->start = std::chrono::steady_clock::now();
  CURLcode result = curl_easy_perform(h);
  for (const std::string* stopped : {&transfer->write_error, &transfer->limit_error}) {
    if (!stopped->empty()) {
      *error = *stopped;
      return false;
    }
  }
  if (result != CURLE_OK) {
    *error = *curl_error != '\0' ? curl_error : curl_easy_strerror(result);
    return false;
  }
  long status = 0;
  if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) {
    *error = "libcurl gives no answer status";
    return false;
  }
  // Only a 2xx answer carries the file; a redirect that could not be followed (no Location)
  // would otherwise leave its own page under the destination's name.
  if (status < 200 || status >= 300) {
    *error = "the answer's status is " + std::to_string(status);
    return false;
  }
  // An empty body still makes a file.
  if (transfer->fd < 0 && !OpenTempFile(transfer)) {
    *error = transfer->write_error;
    return false;
  }
  return CheckExpectedBody(*transfer, error);
}

}  // namespace

bool SetSessionTimeouts(const SessionOptionSetter& set, int seconds, std::string* error) {
  const long milliseconds = static_cast<long>(seconds) * 1000;
  const struct {
    int option;
    const char* name;
    long value;
  } options[] = {
      {CURLOPT_CONNECTTIMEOUT_MS, "CURLOPT_CONNECTTIMEOUT_MS", milliseconds},
      {CURLOPT_LOW_SPEED_LIMIT, "CURLOPT_LOW_SPEED_LIMIT", 1L},
      {CURLOPT_LOW_SPEED_TIME, "CURLOPT_LOW_SPEED_TIME", static_cast<long>(seconds)},
  };
  for (const auto& option : options) {
    if (!set(option.option, option.value)) {
      if (error != nullptr) *error = option.name;
      return false;
    }
  }
  return true;
}

bool DownloadFile(const std::string& url, const std::string& path, int seconds, uint64_t max_bytes,
                  const DownloadProgress& progress, std::string* error) {
  DownloadOptions options;
  options.seconds = seconds;
  options.max_bytes = max_bytes;
  return DownloadFile(url, path, options, progress, error);
}

bool DownloadFile(const std::string& url, const std::string& path, const DownloadOptions& options,
                  const DownloadProgress& progress, std::string* error) {
  std::string reason;
  Transfer transfer;
  transfer.path = path;
  transfer.options = &options;
  transfer.max_bytes = options.expected ? std::min(options.max_bytes, options.expected->size)
                                        : options.max_bytes;
  transfer.progress = &progress;
  if (options.expected) {
    transfer.digest.reset(EVP_MD_CTX_new());
    if (transfer.digest && EVP_DigestInit_ex(transfer.digest.get(), EVP_sha256(), nullptr) != 1) {
      transfer.digest.reset();
    }
  }
  bool ok = false;
  if (url.empty() || path.empty()) {
    reason = url.empty() ? "no URL to fetch" : "no file to fetch into";
  } else if (options.expected && !transfer.digest) {
    reason = "cannot compute the body's digest";
  } else {
    try {
      ok = Fetch(url, &transfer, &reason);
    } catch (const std::exception& exception) {
      reason = exception.what();
    }
  }
  if (transfer.fd >= 0 && close(transfer.fd) != 0 && ok) {
    ok = false;
    reason = SystemError("cannot write", transfer.temp_path);
  }
  if (ok && options.accept) {
    try {
      ok = options.accept(transfer.temp_path, &reason);
    } catch (const std::exception& exception) {
      ok = false;
      reason = exception.what();
    }
  }
  if (ok && rename(transfer.temp_path.c_str(), path.c_str()) != 0) {
    ok = false;
    reason = SystemError("cannot put in place", path);
  }
  if (!ok && !transfer.temp_path.empty()) unlink(transfer.temp_path.c_str());
  if (!ok && error != nullptr) *error = url.empty() ? reason : url + ": " + reason;
  return ok;
}

void RemoveLeftoverTemporaries(const std::string& path) {
  const std::string folder = FolderOf(path);
  const std::string name = path.substr(folder.empty() ? 0 : folder.size() + 1);
  DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return;
  // The six characters mkostemp puts in place of "XXXXXX".
  auto is_temporary_of = [&name](const std::string& entry, const std::string& infix) {
    const std::string prefix = name + infix;
    if (entry.size() != prefix.size() + 6 || entry.compare(0, prefix.size(), prefix) != 0) {
      return false;
    }
    return std::all_of(
        entry.begin() + static_cast<std::ptrdiff_t>(prefix.size()), entry.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        });
  };
  while (dirent* entry = readdir(dir)) {
    const std::string entry_name = entry->d_name;
    if (is_temporary_of(entry_name, ".part-") || is_temporary_of(entry_name, ".")) {
      unlinkat(dirfd(dir), entry->d_name, 0);
    }
  }
  closedir(dir);
}
