// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "feed.h"

namespace vetrin_lists {

/// The feed URLs behind the texts of a version, as a version's URL file keeps them
/// (NAME/N.urls): "vetrin-lists urls NAME 1.N", then one line a text that has URLs, sorted by
/// text: "TEXT\tURL[\tURL...][\t(K more)]". URLs are in the browser's form, which holds no
/// tab or line break.
class TextUrlSource {
 public:
  virtual ~TextUrlSource() = default;
  /// The next text that has URLs, in ascending order, and its URLs as the file's line holds
  /// them after the text and its tab. False at the end, or on an error (then *error is set).
  virtual bool Next(Digest* text, std::string* urls, std::string* error) = 0;
};

/// The browser form of each feed URL and its text, collected while a feed is read. The URLs
/// go to an unnamed temporary file (in TMPDIR, else /tmp); memory holds 32 bytes per distinct
/// pair of text and URL (duplicates are folded whenever they double the count). A text keeps
/// its first few distinct URLs in feed order and a count of the others.
class FeedUrls : public TextUrlSource {
 public:
  static constexpr size_t kKeptUrls = 3;

  FeedUrls() = default;
  FeedUrls(const FeedUrls&) = delete;
  FeedUrls& operator=(const FeedUrls&) = delete;
  ~FeedUrls() override;

  void Add(const Digest& text, std::string_view url);
  /// The temporary file could not be made or written: the URLs are not all there.
  bool failed() const { return failed_; }
  bool Next(Digest* text, std::string* urls, std::string* error) override;

 private:
  struct Entry {
    Digest text;
    uint64_t url_hash;
    uint64_t place;  ///< offset in the temporary file << 24 | length
  };
  void Compact();

  std::FILE* spill_ = nullptr;
  uint64_t spilled_ = 0;
  bool failed_ = false;
  std::vector<Entry> entries_;
  size_t compacted_size_ = 0;
  bool sorted_ = false;
  size_t next_ = 0;
};

/// The lines of a version's URL file, read whole, as a source (to carry a version's URLs to
/// the version that publishes its texts again).
class FileUrls : public TextUrlSource {
 public:
  /// False with `error` empty when the version has no URL file.
  bool Open(const std::string& path, const std::string& name, int32_t minor, std::string* error);
  bool Next(Digest* text, std::string* urls, std::string* error) override;

 private:
  std::string path_;
  std::string content_;
  size_t position_ = 0;
  bool have_last_ = false;
  Digest last_{};
};

}  // namespace vetrin_lists
