// SPDX-License-Identifier: Apache-2.0
#include "repository.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <limits>

#include "lookup_expressions.h"

#include "files.h"
#include "md5.h"
#include "text_urls.h"

namespace vetrin_lists {

namespace {

// ParseHeader reads this same form back, so the two must change together: for kind "list", name
// "l" and minor 3 the line is "vetrin-lists list l ", the major version, ".3" and a newline.
std::string Header(const char* kind, const std::string& name, int32_t minor) {
  return std::string("vetrin-lists ") + kind + " " + name + " " + std::to_string(kMajorVersion) +
         "." + std::to_string(minor) + "\n";
}

/// Reads "vetrin-lists KIND NAME 1.N\n" at the start of content; returns the position after
/// it, or 0 when it is not there.
size_t ParseHeader(const std::string& content, const char* kind, const std::string& name,
                   int32_t* minor) {
  // Kind, name and major version are all part of the prefix, so a file copied in from another
  // list, or a changes file in place of a list, is refused as damaged.
  const std::string prefix =
      std::string("vetrin-lists ") + kind + " " + name + " " + std::to_string(kMajorVersion) + ".";
  if (content.compare(0, prefix.size(), prefix) != 0) return 0;
  size_t position = prefix.size();
  int64_t value = 0;
  const size_t digits_start = position;
  // Ten digits are enough for 2147483647 and cannot overflow the 64-bit value. An eleventh digit
  // is left unread and then fails the newline check below.
  while (position < content.size() && content[position] >= '0' && content[position] <= '9' &&
         position - digits_start < 10) {
    value = value * 10 + (content[position] - '0');
    ++position;
  }
  // The bounds test comes before the look at content[position]. Minor 0 is refused because
  // ReadLatest uses it to say that there is no version; *minor is set only once everything has
  // passed.
  if (position == digits_start || position >= content.size() || content[position] != '\n' ||
      value < 1 || value > std::numeric_limits<int32_t>::max()) {
    return 0;
  }
  *minor = static_cast<int32_t>(value);
  // A header is never empty, so a real position is above 0 and 0 is free to mean failure.
  return position + 1;
}

// With sign 0 the line is 33 bytes, 32 of text and a newline, as in a list file; with '+' or '-'
// it is 34, as in a changes file. ReadLatest and ReadChanges step through their files by exactly
// these sizes.
void AppendLine(std::string* out, char sign, const Digest& digest) {
  char line[34];
  size_t length = 0;
  if (sign != 0) line[length++] = sign;
  md5::WriteText(digest.data(), line + length);
  length += 32;
  line[length++] = '\n';
  out->append(line, length);
}

}  // namespace

// A name becomes a folder in the repository and a word in the file headers. Without '/' and '.' it
// cannot point outside the repository or match .lock and .identity, and without spaces or newlines
// it cannot break a header.
bool ValidListName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

bool VetrinListName(const std::string& name) {
  return name == "goog-black-hash" || name == "goog-malware-hash";
}

// Deletes the changes and URL files of versions up to the latest minus keep: with the latest at 10
// and keep 3, those of 1 to 7 go and 8, 9 and 10 stay. ReadVersion can then no longer go back to a
// version whose following changes are gone. On failure the counts cover what was deleted until
// then.
bool Repository::Prune(int32_t keep, size_t* files, size_t* url_files, uint64_t* bytes,
                       std::string* error) const {
  *files = 0;
  *url_files = 0;
  *bytes = 0;
  std::vector<std::string> names;
  if (!ListNames(&names, error)) return false;
  for (const std::string& name : names) {
    ListVersion latest;
    if (!ReadLatest(name, &latest, error)) return false;
    const std::string list_folder = folder_ + "/" + name;
    DIR* folder = ::opendir(list_folder.c_str());
    if (folder == nullptr) continue;  // a file of that name, not a list
    // The names are collected first and deleted after the folder is closed, because what readdir
    // returns while entries are being removed is not specified.
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(folder)) {
      const std::string file = entry->d_name;
      // Finds where the leading number ends. The whole rest must match, so "7.changes" and
      // "7.urls" pass, while "list", "allow" and "7.changes.tmp" are left alone.
      const size_t dot = file.find_first_not_of("0123456789");
      if (dot == std::string::npos || dot == 0 ||
          (file.compare(dot, std::string::npos, ".changes") != 0 &&
           file.compare(dot, std::string::npos, ".urls") != 0)) {
        continue;
      }
      const long minor = std::strtol(file.c_str(), nullptr, 10);
      // With fewer versions than keep the limit is zero or negative, for example 2 - 5 = -3, and
      // no version from 1 up is stale.
      if (minor <= static_cast<long>(latest.minor) - keep) stale.push_back(file);
    }
    ::closedir(folder);
    for (const std::string& file : stale) {
      const std::string path = list_folder + "/" + file;
      struct stat status;
      // The size has to be taken before the unlink; when stat fails, only the byte count misses
      // the file.
      if (::stat(path.c_str(), &status) == 0) *bytes += static_cast<uint64_t>(status.st_size);
      if (::unlink(path.c_str()) != 0) {
        *error = SystemError("cannot delete", path);
        return false;
      }
      // At least one digit stands before either ending, so size() - 5 cannot wrap below zero.
      ++*(file.compare(file.size() - 5, 5, ".urls") == 0 ? url_files : files);
    }
    if (!stale.empty() && !SyncFolder(list_folder, error)) return false;
  }
  return true;
}

// A list without a version is a success with minor 0 and no texts, so callers have to test minor
// rather than the return value to learn whether there is one.
bool Repository::ReadLatest(const std::string& name, ListVersion* version,
                            std::string* error) const {
  version->minor = 0;
  version->texts.clear();
  const std::string path = folder_ + "/" + name + "/list";
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) {
    // ENOTDIR comes up when a plain file in the repository has a valid list name: ListNames does
    // not sort such files out.
    if (errno == ENOENT || errno == ENOTDIR) return true;  // no version yet, or not a list
    *error = SystemError("cannot read", path);
    return false;
  }
  std::string content;
  if (!ReadWholeFile(path, &content, error)) return false;
  size_t position = ParseHeader(content, "list", name, &version->minor);
  if (position == 0) {
    *error = path + ": damaged header";
    return false;
  }
  // 33 is the length of one line: 32 characters of text and a newline.
  version->texts.reserve((content.size() - position) / 33);
  while (position < content.size()) {
    Digest digest;
    // Each text must be greater than the one before, which rules out duplicates too. The merges in
    // Publish and ReadVersion and the binary search of a render give wrong results on unsorted
    // texts. A file cut off within a line fails the length test.
    if (content.size() - position < 33 || content[position + 32] != '\n' ||
        !ParseHashText(std::string_view(content).substr(position, 32), &digest) ||
        (!version->texts.empty() && !(version->texts.back() < digest))) {
      *error = path + ": damaged at byte " + std::to_string(position);
      return false;
    }
    version->texts.push_back(digest);
    position += 33;
  }
  return true;
}

// Gives the texts that differ between version minor - 1 and minor, without their signs: callers
// toggle them, which works in either direction.
bool Repository::ReadChanges(const std::string& name, int32_t minor, std::vector<Digest>* changed,
                             std::string* error) const {
  changed->clear();
  const std::string path = folder_ + "/" + name + "/" + std::to_string(minor) + ".changes";
  std::string content;
  if (!ReadWholeFile(path, &content, error)) return false;
  int32_t header_minor = 0;
  size_t position = ParseHeader(content, "changes", name, &header_minor);
  // The number in the header must match the one in the file's name, so a renamed changes file is
  // not applied to the wrong version.
  if (position == 0 || header_minor != minor) {
    *error = path + ": damaged header";
    return false;
  }
  while (position < content.size()) {
    Digest digest;
    if (content.size() - position < 34 || content[position + 33] != '\n' ||
        (content[position] != '+' && content[position] != '-') ||
        !ParseHashText(std::string_view(content).substr(position + 1, 32), &digest)) {
      *error = path + ": damaged at byte " + std::to_string(position);
      return false;
    }
    changed->push_back(digest);
    position += 34;
  }
  // The set operations that take this result need it ascending. Duplicates go as well, so that
  // each text is toggled once.
  std::sort(changed->begin(), changed->end(), DigestLess());
  changed->erase(std::unique(changed->begin(), changed->end()), changed->end());
  return true;
}

// Fills urls in step with texts: urls[i] belongs to texts[i] and stays empty when the file has no
// line for it. The texts must be ascending, as ReadLatest and ReadVersion return them.
bool Repository::ReadUrls(const std::string& name, int32_t minor,
                          const std::vector<Digest>& texts, std::vector<std::string>* urls,
                          bool* kept, std::string* error) const {
  urls->assign(texts.size(), std::string());
  FileUrls file;
  *kept = file.Open(UrlsPath(name, minor), name, minor, error);
  // No URL file to read and no error means that the version's URLs were not kept: a success with
  // *kept false and empty strings.
  if (!*kept) return error->empty();
  Digest text;
  std::string line;
  size_t at = 0;
  // A merge over two ascending sequences. For texts a, c, d and file entries b, c: b moves past a,
  // which stays empty, c gets its line, and d stays empty when the file ends.
  while (at < texts.size() && file.Next(&text, &line, error)) {
    while (at < texts.size() && DigestLess()(texts[at], text)) ++at;
    if (at < texts.size() && texts[at] == text) (*urls)[at++] = line;
  }
  return error->empty();
}

// Any entry with a valid name is returned, whether or not it is a folder or has a version;
// ReadLatest answers minor 0 for those without one.
bool Repository::ListNames(std::vector<std::string>* names, std::string* error) const {
  names->clear();
  DIR* folder = ::opendir(folder_.c_str());
  if (folder == nullptr) {
    *error = SystemError("cannot read the folder", folder_);
    return false;
  }
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (ValidListName(name)) names->push_back(name);
  }
  ::closedir(folder);
  // readdir gives no particular order; sorting makes the lists come out in the same order on each
  // run.
  std::sort(names->begin(), names->end());
  return true;
}

bool Repository::ReadIdentity(RepositoryIdentity* identity, std::string* error) const {
  return ReadIdentityFile(folder_ + "/.identity", identity, error);
}

// Has three outcomes: true with the identity, false with an empty error when there is no such
// file, and false with a reason when it cannot be read or is damaged. Callers tell the last two
// apart by error, which is why it is cleared first.
bool ReadIdentityFile(const std::string& path, RepositoryIdentity* identity, std::string* error) {
  error->clear();
  struct stat status;
  // Only ENOENT counts as absent. After another stat failure the read below is still tried, so
  // that a file that cannot be reached is not taken for a missing one.
  if (::stat(path.c_str(), &status) != 0 && errno == ENOENT) return false;
  std::string content;
  if (!ReadWholeFile(path, &content, error)) return false;
  // "vetrin-lists repository ID major M bound|new\n"
  char id[33] = {}, state[8] = {};
  // The widths in the format, 32 and 7, leave one byte in each buffer for the terminating zero.
  // They are upper limits only, so the length of the id is checked separately.
  int major = 0;
  if (std::sscanf(content.c_str(), "vetrin-lists repository %32[0-9a-f] major %d %7[a-z]", id,
                  &major, state) != 3 ||
      std::string(id).size() != 32 || major < 1 || major > 9 ||
      (std::string(state) != "bound" && std::string(state) != "new")) {
    *error = path + ": damaged";
    return false;
  }
  // The fields are assigned only after every check, so a damaged file leaves the caller's identity
  // as it was.
  identity->id = id;
  identity->major = major;
  identity->bound = std::string(state) == "bound";
  return true;
}

bool Repository::WriteIdentity(const RepositoryIdentity& identity, std::string* error) const {
  return WriteIdentityFile(folder_ + "/.identity", identity, error);
}

// Writes the line that ReadIdentityFile parses, so both must change together. Commit is reached
// only when the open and the write succeeded.
bool WriteIdentityFile(const std::string& path, const RepositoryIdentity& identity,
                       std::string* error) {
  AtomicFile file;
  return file.Open(path, error) &&
         file.Write("vetrin-lists repository " + identity.id + " major " +
                        std::to_string(identity.major) + (identity.bound ? " bound" : " new") +
                        "\n",
                    error) &&
         file.Commit(error);
}

// Returns the stored identity or creates one. Callers need the repository's lock exclusively, as
// Render holds it here: two runs that both found no identity would write different ids.
bool Repository::EnsureIdentity(RepositoryIdentity* identity, std::string* error) const {
  if (ReadIdentity(identity, error)) return true;
  if (!error->empty()) return false;
  std::vector<std::string> names;
  if (!ListNames(&names, error)) return false;
  bool has_versions = false;
  for (const std::string& name : names) {
    ListVersion latest;
    if (!ReadLatest(name, &latest, error)) return false;
    // One list with a version is enough. Such a repository is bound to major version 1 at once,
    // while one without versions stays "new", so that its first render can still choose another
    // major version.
    has_versions = has_versions || latest.minor > 0;
  }
  uint8_t random[16];
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  // A short read counts as a failure too, since the rest of the array would be uninitialised
  // bytes.
  if (fd < 0 || ::read(fd, random, sizeof random) != static_cast<ssize_t>(sizeof random)) {
    *error = SystemError("cannot read", "/dev/urandom");
    if (fd >= 0) ::close(fd);
    return false;
  }
  ::close(fd);
  char text[33];
  md5::WriteText(random, text);
  // The length is given, so the id does not depend on a terminating zero after the 32 characters.
  identity->id.assign(text, 32);
  identity->major = 1;
  identity->bound = has_versions;
  return WriteIdentity(*identity, error);
}

// Rebuilds an older version from the latest one, as only the latest is stored whole. Every changes
// file from the latest down to minor + 1 must still be there; if one is missing or damaged, the
// call fails and the texts may already be partly rewound.
bool Repository::ReadVersion(const std::string& name, int32_t minor, ListVersion* version,
                             std::string* error) const {
  if (!ReadLatest(name, version, error)) return false;
  if (minor < 1 || minor > version->minor) {
    *error = name + ": no version " + std::to_string(kMajorVersion) + "." + std::to_string(minor) +
             " (the latest is " + std::to_string(kMajorVersion) + "." +
             std::to_string(version->minor) + ")";
    return false;
  }
  // Each version's changes toggle exactly the texts that differ from the one before.
  std::vector<Digest> changed, next;
  // From version 5 back to 3 this applies the changes of 5 and then of 4; for the latest version
  // itself the loop does not run.
  for (int32_t at = version->minor; at > minor; --at) {
    if (!ReadChanges(name, at, &changed, error)) return false;
    next.clear();
    // A text that version at added is in both inputs and drops out; one that it removed is only in
    // changed and comes back. The output stays sorted for the next round.
    std::set_symmetric_difference(version->texts.begin(), version->texts.end(), changed.begin(),
                                  changed.end(), std::back_inserter(next), DigestLess());
    version->texts.swap(next);
  }
  version->minor = minor;
  return true;
}

// A list without an allow file has no allowed URLs, which is a success; a file with another list's
// header is refused.
bool Repository::ReadAllowed(const std::string& name, std::vector<std::string>* urls,
                             std::string* error) const {
  urls->clear();
  const std::string path = folder_ + "/" + name + "/allow";
  struct stat status;
  if (::stat(path.c_str(), &status) != 0 && (errno == ENOENT || errno == ENOTDIR)) return true;
  std::string content;
  if (!ReadWholeFile(path, &content, error)) return false;
  const std::string header = "vetrin-lists allow " + name + "\n";
  if (content.compare(0, header.size(), header) != 0) {
    *error = path + ": damaged header";
    return false;
  }
  for (size_t start = header.size(); start < content.size();) {
    // A last line without its newline still counts, and empty lines are skipped.
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    if (end > start) urls->push_back(content.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

// Replaces the whole set of allowed URLs, one per line as ReadAllowed splits them. It makes the
// list's folder when needed, so a list can have allowed URLs before its first version. Published
// versions do not change; the next Publish applies the new set.
bool Repository::WriteAllowed(const std::string& name, const std::vector<std::string>& urls,
                              std::string* error) const {
  const std::string list_folder = folder_ + "/" + name;
  AtomicFile file;
  if (!MakeFolder(list_folder, error) || !file.Open(list_folder + "/allow", error) ||
      !file.Write("vetrin-lists allow " + name + "\n", error)) {
    return false;
  }
  for (const std::string& url : urls) {
    if (!file.Write(url + "\n", error)) return false;
  }
  return file.Commit(error);
}

namespace {

/// Every text that would list one of the URLs: the lookup expressions of its http form.
std::vector<Digest> AllowedTexts(const std::vector<std::string>& urls) {
  std::vector<Digest> texts;
  std::vector<std::string> expressions;
  for (const std::string& url : urls) {
    std::string http = url;
    if (http.compare(0, 8, "https://") == 0) http = "http://" + http.substr(8);
    BuildLookupExpressions(http, expressions);
    for (const std::string& expression : expressions) {
      md5 digester;
      digester.compute(expression.data(), static_cast<uint32_t>(expression.size()));
      Digest digest;
      std::copy(digester.digest(), digester.digest() + digest.size(), digest.begin());
      texts.push_back(digest);
    }
  }
  // The set_difference in Publish needs this order, and different URLs can lead to the same
  // expression, for example when they share a host.
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  return texts;
}

}  // namespace

// Makes texts, less the allowed ones, the next version of the list. They must come in ascending
// and without duplicates, as the merges here rely on it. No lock is taken here, so the caller has
// to keep other publishers out between the read of the latest version and the last commit.
bool Repository::Publish(const std::string& name, std::vector<Digest> texts,
                         PublishResult* result, std::string* error,
                         const PublishGuard& guard, TextUrlSource* urls) const {
  ListVersion latest;
  if (!ReadLatest(name, &latest, error)) return false;
  *result = PublishResult();
  result->minor = latest.minor;
  std::vector<std::string> allowed_urls;
  if (!ReadAllowed(name, &allowed_urls, error)) return false;
  if (!allowed_urls.empty()) {
    const std::vector<Digest> allowed = AllowedTexts(allowed_urls);
    std::vector<Digest> kept;
    kept.reserve(texts.size());
    // Allowed texts are taken out before the comparison, so a text that was published and is
    // allowed since then shows up as a removal.
    std::set_difference(texts.begin(), texts.end(), allowed.begin(), allowed.end(),
                        std::back_inserter(kept));
    result->allowed = texts.size() - kept.size();
    texts.swap(kept);
  }
  result->texts = texts.size();

  std::string changes;
  auto old_text = latest.texts.begin();
  auto new_text = texts.begin();
  // Walks both sorted versions side by side. From a, b to b, c it writes "-a", passes over b,
  // which is in both, and writes "+c".
  while (old_text != latest.texts.end() || new_text != texts.end()) {
    if (new_text == texts.end() || (old_text != latest.texts.end() && *old_text < *new_text)) {
      AppendLine(&changes, '-', *old_text++);
      ++result->removed;
    } else if (old_text == latest.texts.end() || *new_text < *old_text) {
      AppendLine(&changes, '+', *new_text++);
      ++result->added;
    } else {
      ++old_text;
      ++new_text;
    }
  }
  // An unchanged list gets no new version. With minor 0 it goes on even when there are no texts,
  // so that the first publish of an empty list still makes a version.
  if (result->added == 0 && result->removed == 0 && latest.minor > 0) return true;
  // A negative limit turns the guard off. Multiplying avoids the rounding of a division: at 10
  // percent of 100 texts, 10 removals pass (1000 > 1000 is false) and 11 are refused. A first
  // publish removes nothing and passes.
  if (guard.max_removed_percent >= 0 &&
      result->removed * 100 > latest.texts.size() * static_cast<size_t>(guard.max_removed_percent)) {
    *error = name + ": would remove " + std::to_string(result->removed) + " of " +
             std::to_string(latest.texts.size()) + " texts, more than " +
             std::to_string(guard.max_removed_percent) + " %; nothing published";
    return false;
  }
  // Comes after the guard, so a dry run is refused just as a real one would be, and before the
  // first write. The minor it reports is the one a real run would get.
  if (guard.dry_run) {
    result->minor = latest.minor + 1;
    result->changed = true;
    return true;
  }
  if (latest.minor == std::numeric_limits<int32_t>::max()) {
    *error = name + ": the minor version cannot grow past " + std::to_string(latest.minor);
    return false;
  }
  const int32_t minor = latest.minor + 1;
  const std::string list_folder = folder_ + "/" + name;
  if (!MakeFolder(list_folder, error)) return false;

  // The URLs and the changes first: until NAME/list names the new version, nothing reads
  // them, and a later publish of the same version number writes them anew (or, without URLs,
  // deletes the URL file a stopped publish may have left).
  const std::string urls_path = UrlsPath(name, minor);
  if (urls != nullptr) {
    AtomicFile urls_file;
    if (!urls_file.Open(urls_path, error) ||
        !urls_file.Write("vetrin-lists urls " + name + " " + std::to_string(kMajorVersion) + "." +
                             std::to_string(minor) + "\n",
                         error)) {
      return false;
    }
    std::string piece, line;
    Digest text;
    auto published = texts.begin();
    // Next returns false both at the end and on a failure, and only the error tells them apart
    // below, so nothing may be left in it from before.
    error->clear();
    // The source must be ascending like texts, since neither side steps back. A published text for
    // which it has no URL simply gets no line, which ReadUrls returns as an empty string.
    while (published != texts.end() && urls->Next(&text, &line, error)) {
      while (published != texts.end() && DigestLess()(*published, text)) ++published;
      if (published == texts.end() || *published != text) continue;  // allowed, not published
      piece += HashText(text);
      piece += '\t';
      piece += line;
      piece += '\n';
      // Lines are gathered into pieces of about 64 KiB, which keeps down both the number of writes
      // and the memory used.
      if (piece.size() >= (1 << 16)) {
        if (!urls_file.Write(piece, error)) return false;
        piece.clear();
      }
    }
    if (!error->empty() || !urls_file.Write(piece, error) || !urls_file.Commit(error)) {
      return false;
    }
  } else if (::unlink(urls_path.c_str()) != 0 && errno != ENOENT) {
    *error = SystemError("cannot delete", urls_path);
    return false;
  }
  // A run that stops after this commit leaves a changes file numbered above the latest version.
  // Prune with a keep of 0 or more does not count it as stale, and the next changed publish writes
  // it again.
  AtomicFile changes_file;
  if (!changes_file.Open(list_folder + "/" + std::to_string(minor) + ".changes", error) ||
      !changes_file.Write(Header("changes", name, minor), error) ||
      !changes_file.Write(changes, error) || !changes_file.Commit(error)) {
    return false;
  }
  // Swapping with an empty string gives the memory back before the list is written; clear() may
  // keep the capacity.
  std::string().swap(changes);

  // The commit of this file makes the new version the latest, as ReadLatest goes by its header
  // alone; it has to stay the last write.
  AtomicFile list_file;
  if (!list_file.Open(list_folder + "/list", error) ||
      !list_file.Write(Header("list", name, minor), error)) {
    return false;
  }
  std::string piece;
  piece.reserve(1 << 16);
  for (const Digest& digest : texts) {
    AppendLine(&piece, 0, digest);
    // Flushing 64 bytes early leaves room for one more 33-byte line: a piece grows to at most
    // 65504 bytes and never outgrows the 65536 reserved.
    if (piece.size() >= (1 << 16) - 64) {
      if (!list_file.Write(piece, error)) return false;
      piece.clear();
    }
  }
  if (!list_file.Write(piece, error) || !list_file.Commit(error)) return false;
  // Set only after the commit, so a publish that fails while writing still reports the old minor
  // version.
  result->minor = minor;
  result->changed = true;
  return true;
}

}  // namespace vetrin_lists
