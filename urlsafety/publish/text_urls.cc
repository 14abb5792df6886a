// SPDX-License-Identifier: Apache-2.0
#include "text_urls.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>

#include "files.h"
#include "repository.h"

namespace vetrin_lists {

namespace {

constexpr size_t kMinimumRoom = 4096;
constexpr uint64_t kLengthBits = 24;

}  // namespace

FeedUrls::~FeedUrls() {
  if (spill_ != nullptr) std::fclose(spill_);
}

void FeedUrls::Add(const Digest& text, std::string_view url) {
  if (failed_ || url.empty() || url.size() >= (uint64_t{1} << kLengthBits)) return;
  if (spill_ == nullptr) {
    // Unnamed from the start: it goes with the process, however that ends.
    const char* folder = std::getenv("TMPDIR");
    std::string path = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") +
                       "/vetrin-lists-urls.XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd >= 0) ::unlink(path.c_str());
    spill_ = fd >= 0 ? ::fdopen(fd, "w+") : nullptr;
    if (spill_ == nullptr) {
      if (fd >= 0) ::close(fd);
      failed_ = true;
      return;
    }
  }
  if (std::fwrite(url.data(), 1, url.size(), spill_) != url.size()) {
    failed_ = true;
    return;
  }
  if (entries_.size() >= std::max<size_t>(2 * compacted_size_, kMinimumRoom)) {
    Compact();
    entries_.reserve(std::max<size_t>(2 * compacted_size_, kMinimumRoom));
  }
  entries_.push_back(
      Entry{text, std::hash<std::string_view>()(url), spilled_ << kLengthBits | url.size()});
  spilled_ += url.size();
}

void FeedUrls::Compact() {
  // By text, then URL; a URL seen twice for one text keeps its first place in the feed.
  std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
    if (a.text != b.text) return DigestLess()(a.text, b.text);
    if (a.url_hash != b.url_hash) return a.url_hash < b.url_hash;
    return a.place < b.place;
  });
  entries_.erase(std::unique(entries_.begin(), entries_.end(),
                             [](const Entry& a, const Entry& b) {
                               return a.text == b.text && a.url_hash == b.url_hash;
                             }),
                 entries_.end());
  compacted_size_ = entries_.size();
}

bool FeedUrls::Next(Digest* text, std::string* urls, std::string* error) {
  if (failed_ || (spill_ != nullptr && std::fflush(spill_) != 0)) {
    *error = "cannot keep the feed URLs in a temporary file";
    failed_ = true;
    return false;
  }
  if (!sorted_) {
    Compact();
    sorted_ = true;
  }
  if (next_ >= entries_.size()) return false;
  size_t end = next_;
  while (end < entries_.size() && entries_[end].text == entries_[next_].text) ++end;
  // The first URLs of the feed, in its order.
  std::vector<uint64_t> places;
  for (size_t i = next_; i < end; ++i) places.push_back(entries_[i].place);
  std::sort(places.begin(), places.end());
  *text = entries_[next_].text;
  urls->clear();
  const size_t kept = std::min(places.size(), kKeptUrls);
  for (size_t i = 0; i < kept; ++i) {
    const uint64_t length = places[i] & ((uint64_t{1} << kLengthBits) - 1);
    if (!urls->empty()) urls->push_back('\t');
    urls->resize(urls->size() + length);
    char* into = &(*urls)[urls->size() - length];
    const ssize_t got = ::pread(fileno(spill_), into, length,
                                static_cast<off_t>(places[i] >> kLengthBits));
    if (got != static_cast<ssize_t>(length)) {
      *error = "cannot read the feed URLs back from a temporary file";
      failed_ = true;
      return false;
    }
  }
  if (places.size() > kept) urls->append("\t(" + std::to_string(places.size() - kept) + " more)");
  next_ = end;
  return true;
}

bool FileUrls::Open(const std::string& path, const std::string& name, int32_t minor,
                    std::string* error) {
  error->clear();
  path_ = path;
  struct stat status;
  if (::stat(path.c_str(), &status) != 0 && errno == ENOENT) return false;
  if (!ReadWholeFile(path, &content_, error)) return false;
  const std::string header = "vetrin-lists urls " + name + " " + std::to_string(kMajorVersion) +
                             "." + std::to_string(minor) + "\n";
  if (content_.compare(0, header.size(), header) != 0) {
    *error = path + ": damaged header";
    return false;
  }
  position_ = header.size();
  return true;
}

bool FileUrls::Next(Digest* text, std::string* urls, std::string* error) {
  if (position_ >= content_.size()) return false;
  const size_t end = content_.find('\n', position_);
  Digest digest;
  if (end == std::string::npos || end - position_ < 34 || content_[position_ + 32] != '\t' ||
      !ParseHashText(std::string_view(content_).substr(position_, 32), &digest) ||
      (have_last_ && !DigestLess()(last_, digest))) {
    *error = path_ + ": damaged at byte " + std::to_string(position_);
    return false;
  }
  *text = digest;
  urls->assign(content_, position_ + 33, end - position_ - 33);
  last_ = digest;
  have_last_ = true;
  position_ = end + 1;
  return true;
}

}  // namespace vetrin_lists
