#include "download.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "write_all.h"

namespace {

constexpr long kTransferBufferBytes = 256 * 1024;

// One transfer: the destination, the temporary file beside it (opened when the first byte of
// a successful answer arrives), and the caller's progress callback.
struct Transfer {
  std::string path;
  std::string temp_path;
  int fd = -1;
  bool write_failed = false;
  uint64_t max_bytes = 0;
  uint64_t received = 0;
  const DownloadProgress* progress = nullptr;
};

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Creates the temporary file beside the destination, and the destination's folder (one level)
// when it is missing.
bool OpenTempFile(Transfer* transfer) {
  std::string folder = FolderOf(transfer->path);
  struct stat status;
  if (!folder.empty() && stat(folder.c_str(), &status) != 0) mkdir(folder.c_str(), 0755);
  transfer->temp_path = transfer->path + ".part-XXXXXX";
  transfer->fd = mkostemp(transfer->temp_path.data(), O_CLOEXEC);
  if (transfer->fd < 0) {
    transfer->temp_path.clear();
    return false;
  }
  fchmod(transfer->fd, 0644);
  return true;
}

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  // Whatever the server announced, no more than the bound is written: an endless body would
  // otherwise fill the disk.
  if (bytes > transfer->max_bytes - transfer->received) {
    transfer->write_failed = true;
    return 0;
  }
  transfer->received += bytes;
  if (transfer->fd < 0 && !OpenTempFile(transfer)) {
    transfer->write_failed = true;
    return 0;
  }
  if (!WriteAll(transfer->fd, data, bytes)) {
    transfer->write_failed = true;
    return 0;
  }
  return bytes;
}

int ReportProgress(void* user, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  try {
    bool go_on =
        (*transfer->progress)(static_cast<uint64_t>(received), static_cast<uint64_t>(total));
    return go_on ? 0 : 1;
  } catch (...) {
    return 1;  // an exception must not cross libcurl: it abandons the download
  }
}

void EnsureCurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
};

struct EasyHandle {
  CURL* handle = curl_easy_init();
  ~EasyHandle() { curl_easy_cleanup(handle); }
};

// Runs the transfer; true only for the whole body of a 2xx answer.
bool Fetch(const std::string& url, int seconds, Transfer* transfer) {
  EnsureCurlGlobalInit();
  EasyHandle curl;
  if (curl.handle == nullptr) return false;
  HeaderList headers;
  headers.list = curl_slist_append(nullptr, "Cache-Control: no-cache");
  if (headers.list == nullptr) return false;

  CURL* h = curl.handle;
  SetSessionTimeouts(
      [h](int option, long value) {
        return curl_easy_setopt(h, static_cast<CURLoption>(option), value) == CURLE_OK;
      },
      seconds);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "PelmoUpdate");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kTransferBufferBytes);
  // An announced size over the bound fails before any byte of the body is taken.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(std::min<uint64_t>(transfer->max_bytes, INT64_MAX)));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, transfer);
  if (transfer->progress != nullptr && *transfer->progress) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, ReportProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, transfer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  if (curl_easy_perform(h) != CURLE_OK || transfer->write_failed) return false;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Only a 2xx answer carries the file; a redirect that could not be followed (no Location)
  // would otherwise leave its own page under the destination's name.
  if (status < 200 || status >= 300) return false;
  // An empty body still makes a file.
  return transfer->fd >= 0 || OpenTempFile(transfer);
}

}  // namespace

int SetSessionTimeouts(const SessionOptionSetter& set, int seconds) {
  const long milliseconds = static_cast<long>(seconds) * 1000;
  if (!set(CURLOPT_CONNECTTIMEOUT_MS, milliseconds)) return 0;
  if (!set(CURLOPT_LOW_SPEED_LIMIT, 1L)) return 0;
  if (!set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(seconds))) return 0;
  return 1;
}

int DownloadFile(const std::string& url, const std::string& path, int seconds, uint64_t max_bytes,
                 const DownloadProgress& progress) {
  if (url.empty() || path.empty()) return 0;
  Transfer transfer;
  transfer.path = path;
  transfer.max_bytes = max_bytes;
  transfer.progress = &progress;
  bool ok = false;
  try {
    ok = Fetch(url, seconds, &transfer);
  } catch (...) {
    ok = false;
  }
  if (transfer.fd >= 0 && close(transfer.fd) != 0) ok = false;
  if (ok) ok = rename(transfer.temp_path.c_str(), path.c_str()) == 0;
  if (!ok && !transfer.temp_path.empty()) unlink(transfer.temp_path.c_str());
  return ok ? 1 : 0;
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
