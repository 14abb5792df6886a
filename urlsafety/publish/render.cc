// SPDX-License-Identifier: Apache-2.0
#include "render.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <system_error>

#include "files.h"
#include "md5.h"

namespace vetrin_lists {

namespace {

constexpr size_t kPiece = 1 << 16;

/// Writes "[HEADER]\n", the lines of texts (with sign '+' or, for an update, '-' for texts not
/// in latest and '+' for those in it) and the closing empty line.
bool WriteAnswer(const std::string& path, const std::string& header,
                 const std::vector<Digest>& texts, const std::vector<Digest>* latest,
                 std::string* error) {
  AtomicFile file;
  if (!file.Open(path, error) || !file.Write(header, error)) return false;
  std::string piece;
  piece.reserve(kPiece);
  char line[34];
  line[33] = '\n';
  // An update lists its removals first, then its additions.
  for (int pass = latest != nullptr ? 0 : 1; pass < 2; ++pass) {
    line[0] = pass == 0 ? '-' : '+';
    for (const Digest& digest : texts) {
      if (latest != nullptr &&
          std::binary_search(latest->begin(), latest->end(), digest, DigestLess()) !=
              (pass == 1)) {
        continue;
      }
      md5::WriteText(digest.data(), line + 1);
      piece.append(line, sizeof line);
      if (piece.size() > kPiece - sizeof line) {
        if (!file.Write(piece, error)) return false;
        piece.clear();
      }
    }
  }
  piece.push_back('\n');
  return file.Write(piece, error) && file.Commit(error);
}

/// Bytes of an answer with that many lines and header.
size_t AnswerBytes(const std::string& header, size_t lines) { return header.size() + 34 * lines + 1; }

/// Writes one list's answers into folder, or, with folder empty, only counts them.
bool RenderList(const Repository& repository, const std::string& name, const std::string& folder,
                int32_t history, int32_t major, RenderedList* rendered, std::string* error) {
  const bool write = !folder.empty();
  const auto VersionText = [major](int32_t minor) {
    return std::to_string(major) + "." + std::to_string(minor);
  };
  ListVersion latest;
  if (!repository.ReadLatest(name, &latest, error)) return false;
  if (latest.minor == 0) return true;  // a folder without a version yet
  if (write && !MakeFolder(folder, error)) return false;
  rendered->name = name;
  rendered->major = major;
  rendered->minor = latest.minor;
  rendered->texts = latest.texts.size();
  const std::string version = VersionText(latest.minor);
  const std::string whole_header = "[" + name + " " + version + "]\n";
  rendered->files = 1;
  rendered->bytes = AnswerBytes(whole_header, latest.texts.size());
  if (write && !WriteAnswer(folder + "/whole", whole_header, latest.texts, nullptr, error)) {
    return false;
  }
  // The texts in which version v and the latest differ, from the latest back: each version's
  // changes toggle exactly the texts that differ between it and the one before.
  std::vector<Digest> differing, changed, next;
  const std::string update_header = "[" + name + " " + version + " update]\n";
  int32_t minor = latest.minor;
  for (;;) {
    ++rendered->files;
    rendered->bytes += AnswerBytes(update_header, differing.size());
    if (write && !WriteAnswer(folder + "/" + VersionText(minor), update_header, differing,
                              &latest.texts, error)) {
      return false;
    }
    rendered->oldest_update = minor;
    if (minor <= 1 || latest.minor - minor >= history) break;
    std::string reason;
    if (!repository.ReadChanges(name, minor, &changed, &reason)) {
      rendered->note = "history ends: " + reason;
      break;
    }
    next.clear();
    std::set_symmetric_difference(differing.begin(), differing.end(), changed.begin(),
                                  changed.end(), std::back_inserter(next), DigestLess());
    // A change answer longer than half the whole list saves the client little and costs
    // the render and the upload as much as the whole list again.
    if (!next.empty() && 2 * next.size() > latest.texts.size()) {
      rendered->note = "history ends where the changes outgrow half the whole list";
      break;
    }
    differing.swap(next);
    --minor;
  }
  return !write || SyncFolder(folder, error);
}

/// The number N of a render folder "vN", or 0 for another name.
long RenderNumber(const std::string& name) {
  if (name.size() < 2 || name.size() > 12 || name[0] != 'v') return 0;
  long number = 0;
  for (size_t i = 1; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    number = number * 10 + (name[i] - '0');
  }
  return number;
}

}  // namespace

bool PlanRender(const Repository& repository, int32_t history, std::vector<RenderedList>* lists,
                std::string* error) {
  lists->clear();
  FileLock lock;
  if (!lock.Acquire(repository.LockPath(), false, error)) return false;
  RepositoryIdentity identity;
  if (!repository.ReadIdentity(&identity, error) && !error->empty()) return false;
  std::vector<std::string> names;
  if (!repository.ListNames(&names, error)) return false;
  for (const std::string& name : names) {
    RenderedList rendered;
    if (!RenderList(repository, name, "", history, identity.major, &rendered, error)) {
      return false;
    }
    if (rendered.minor > 0) lists->push_back(rendered);
  }
  return true;
}

bool Render(const Repository& repository, const std::string& out, int32_t history,
            std::vector<RenderedList>* lists, std::string* folder, std::string* error) {
  namespace fs = std::filesystem;
  lists->clear();
  RepositoryIdentity identity;
  {
    // A repository made before identities gets one here, under the publishers' lock.
    FileLock exclusive;
    if (!MakeFolder(repository.folder(), error) ||
        !exclusive.Acquire(repository.LockPath(), true, error) ||
        !repository.EnsureIdentity(&identity, error)) {
      return false;
    }
  }
  FileLock repository_lock;
  if (!repository_lock.Acquire(repository.LockPath(), false, error)) return false;
  if (!repository.ReadIdentity(&identity, error)) {
    if (error->empty()) *error = repository.folder() + ": its identity went missing";
    return false;
  }
  std::vector<std::string> names;
  if (!repository.ListNames(&names, error)) return false;
  if (names.empty()) {
    *error = repository.folder() + ": no list has a version yet";
    return false;
  }
  if (!MakeFolder(out, error)) return false;
  FileLock out_lock;
  if (!out_lock.Acquire(out + "/.lock", true, error)) return false;

  const std::string current = out + "/current";
  struct stat status;
  std::string previous;
  if (::lstat(current.c_str(), &status) == 0) {
    if (!S_ISLNK(status.st_mode)) {
      *error = current + " exists and is not a link: it is left alone";
      return false;
    }
    std::error_code code;
    previous = fs::read_symlink(current, code).string();
  } else if (errno != ENOENT) {
    *error = SystemError("cannot look at", current);
    return false;
  }

  // Whose answers are served now.
  if (!previous.empty()) {
    RepositoryIdentity served;
    const bool known = ReadIdentityFile(current + "/.identity", &served, error);
    if (!known && !error->empty()) return false;
    if (!identity.bound) {
      // Answers of a render without an identity came from major version 1.
      if (!known || served.id != identity.id) {
        identity.major = (known ? served.major : 1) % 9 + 1;
      }
    } else if (known && served.id != identity.id && served.major == identity.major) {
      *error = out + " serves the answers of another repository under the same major version " +
               std::to_string(identity.major) +
               ": its clients would get changes computed from this one's history; nothing "
               "rendered";
      return false;
    }
  }
  if (!identity.bound) {
    identity.bound = true;
    if (!repository.WriteIdentity(identity, error)) return false;
  }

  long number = 0;
  std::error_code code;
  for (const fs::directory_entry& entry : fs::directory_iterator(out, code)) {
    number = std::max(number, RenderNumber(entry.path().filename().string()));
  }
  if (code) {
    *error = "cannot read the folder " + out + ": " + code.message();
    return false;
  }
  *folder = "v" + std::to_string(number + 1);
  const std::string staging = out + "/" + *folder + ".part";
  fs::remove_all(staging, code);
  if (!MakeFolder(staging, error)) return false;
  for (const std::string& name : names) {
    RenderedList rendered;
    if (!RenderList(repository, name, staging + "/" + name, history, identity.major, &rendered,
                    error)) {
      return false;
    }
    if (rendered.minor > 0) lists->push_back(rendered);
  }
  if (!WriteIdentityFile(staging + "/.identity", identity, error)) return false;
  if (!SyncFolder(staging, error)) return false;
  const std::string final_folder = out + "/" + *folder;
  if (::rename(staging.c_str(), final_folder.c_str()) != 0) {
    *error = SystemError("cannot rename to", final_folder);
    return false;
  }

  // The switch: a new link renamed over the old one, so a request sees one folder or the
  // other, whole.
  const std::string link = out + "/current.tmp";
  ::unlink(link.c_str());
  if (::symlink(folder->c_str(), link.c_str()) != 0) {
    *error = SystemError("cannot create the link", link);
    return false;
  }
  if (::rename(link.c_str(), current.c_str()) != 0) {
    *error = SystemError("cannot rename over", current);
    return false;
  }
  if (!SyncFolder(out, error)) return false;

  std::vector<fs::path> stale;
  for (const fs::directory_entry& entry : fs::directory_iterator(out, code)) {
    const std::string name = entry.path().filename().string();
    const bool part = name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0 &&
                      RenderNumber(name.substr(0, name.size() - 5)) > 0;
    if ((RenderNumber(name) > 0 || part) && name != *folder && name != previous) {
      stale.push_back(entry.path());
    }
  }
  for (const fs::path& path : stale) fs::remove_all(path, code);
  return true;
}

}  // namespace vetrin_lists
