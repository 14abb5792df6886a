// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "feed.h"

namespace vetrin_lists {

/// The major version of every published list; the minor counts the list's versions from 1.
constexpr int32_t kMajorVersion = 1;

/// A list name as it may stand in a request and a file name: 1 to 64 letters, digits, "-"
/// and "_".
bool ValidListName(const std::string& name);
/// Whether a list name is one of the two Vetrin asks for ("goog-black-hash",
/// "goog-malware-hash"); a misspelt name would be published and served without a word.
bool VetrinListName(const std::string& name);

/// One version of a list: its minor version (0 before the first) and its hash texts, sorted.
struct ListVersion {
  int32_t minor = 0;
  std::vector<Digest> texts;
};

/// Who a repository is, and the major version its lists are served under. A client holds a
/// version of one repository; the major version keeps another repository's versions from
/// being taken for this one's.
struct RepositoryIdentity {
  std::string id;     ///< 32 random hex digits, made with the repository
  int32_t major = 1;  ///< 1 to 9 (the protocol's major version is one digit)
  bool bound = false;  ///< rendered once: the major version is fixed from then on
};

/// An identity file ("vetrin-lists repository ID major M bound|new"): the repository's own
/// (DIR/.identity) or the one a render leaves in its folder. False with `error` empty when
/// the file does not exist.
bool ReadIdentityFile(const std::string& path, RepositoryIdentity* identity, std::string* error);
bool WriteIdentityFile(const std::string& path, const RepositoryIdentity& identity,
                       std::string* error);

/// What a publish may do.
class TextUrlSource;

struct PublishGuard {
  bool dry_run = false;          ///< count, write nothing
  int max_removed_percent = -1;  ///< refuse to remove more of the list than this; -1: no limit
};

/// The maker's repository of list versions, plain files in one folder:
///   .lock           held by a publish (exclusive) or a render (shared)
///   NAME/list       the latest version: "vetrin-lists list NAME 1.N", then one hash text a line
///   NAME/N.changes  what version N changed against N-1: "vetrin-lists changes NAME 1.N",
///                   then "+TEXT" and "-TEXT" lines
///   NAME/N.urls     for a version published from a feed, the feed URLs behind its texts
///                   (text_urls.h)
/// Every file is written through a temporary file and a rename; NAME/list is written last,
/// so a publish stopped at any point leaves the last good version.
class Repository {
 public:
  explicit Repository(std::string folder) : folder_(std::move(folder)) {}

  const std::string& folder() const { return folder_; }
  std::string LockPath() const { return folder_ + "/.lock"; }

  /// The latest version of a list; minor 0 and no texts when the list has none yet. False
  /// for a list file that cannot be read or is damaged.
  bool ReadLatest(const std::string& name, ListVersion* version, std::string* error) const;
  /// The texts that version `minor` added or removed, sorted: each is in exactly one of the
  /// versions minor - 1 and minor. False when the file is missing or damaged.
  bool ReadChanges(const std::string& name, int32_t minor, std::vector<Digest>* changed,
                   std::string* error) const;
  /// The lists that have a version, sorted by name.
  bool ListNames(std::vector<std::string>* names, std::string* error) const;

  /// Deletes the change files and URL files of versions more than `keep` before the latest,
  /// list by list; counts the change files, the URL files and the bytes removed. The caller
  /// holds the lock exclusively.
  bool Prune(int32_t keep, size_t* files, size_t* url_files, uint64_t* bytes,
             std::string* error) const;

  std::string UrlsPath(const std::string& name, int32_t minor) const {
    return folder_ + "/" + name + "/" + std::to_string(minor) + ".urls";
  }
  /// The URLs that version `minor` keeps for each of `texts` (sorted), as its URL file's
  /// lines hold them after the text ("" for a text without URLs); *kept false (and every
  /// entry "") for a version without a URL file. False for a damaged file.
  bool ReadUrls(const std::string& name, int32_t minor, const std::vector<Digest>& texts,
                std::vector<std::string>* urls, bool* kept, std::string* error) const;

  /// The repository's identity; false with `error` empty when it has none yet.
  bool ReadIdentity(RepositoryIdentity* identity, std::string* error) const;
  bool WriteIdentity(const RepositoryIdentity& identity, std::string* error) const;
  /// Gives the repository an identity unless it has one: a repository that already holds
  /// lists (made before identities) keeps major version 1 and is bound at once; a new one
  /// takes its major version at its first render. The caller holds the lock exclusively.
  bool EnsureIdentity(RepositoryIdentity* identity, std::string* error) const;

  /// A version rebuilt from the latest one and the change files back to it. False when a
  /// change file on the way is missing or damaged, or there is no such version.
  bool ReadVersion(const std::string& name, int32_t minor, ListVersion* version,
                   std::string* error) const;

  /// The list's allow-list: URLs (in the browser's form) that no version may list. Their
  /// texts are every lookup expression of their http form.
  bool ReadAllowed(const std::string& name, std::vector<std::string>* urls,
                   std::string* error) const;
  bool WriteAllowed(const std::string& name, const std::vector<std::string>& urls,
                    std::string* error) const;

  using PublishGuard = vetrin_lists::PublishGuard;
  struct PublishResult {
    int32_t minor = 0;  ///< the latest version after the publish (or the one it would make)
    bool changed = false;
    size_t texts = 0, added = 0, removed = 0;
    size_t allowed = 0;  ///< texts left out because the allow-list names them
  };
  /// Records texts (sorted, distinct), less those of the allow-list, as the next version of
  /// the list when they differ from the latest; with `urls`, the URLs behind its texts beside
  /// it. The caller holds the lock exclusively (shared for a dry run).
  bool Publish(const std::string& name, std::vector<Digest> texts, PublishResult* result,
               std::string* error, const PublishGuard& guard = PublishGuard(),
               TextUrlSource* urls = nullptr) const;

 private:
  std::string folder_;
};

}  // namespace vetrin_lists
