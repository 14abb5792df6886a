// SPDX-License-Identifier: Apache-2.0
// vetrin-lists: the maker's tool that publishes Vetrin's lists from URL feeds as static answers
// of the update protocol, for any web server, object storage or CDN.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "browser_url.h"
#include "feed.h"
#include "files.h"
#include "nginx_config.h"
#include "render.h"
#include "repository.h"
#include "text_urls.h"

namespace {

using namespace vetrin_lists;

constexpr char kUsage[] =
    "Usage:\n"
    "  vetrin-lists publish --repo DIR --list NAME (--urls FEED | --hashes FILE)\n"
    "                       [--exact | --whole-site] [--dry-run] [--max-removed PERCENT]\n"
    "                       [--force] [--format csv|json|lines|hosts]\n"
    "                       [--column NAME | --field NAME] [--delimiter C] [--any-name]\n"
    "                       [--keep-urls]\n"
    "      Records FEED (URLs one a line with # comments, a CSV file with a url column, a\n"
    "      JSON array or objects with a url field, host names or a hosts file; defanged\n"
    "      hxxp and [.] are restored; - for standard input) or FILE (hash texts one a\n"
    "      line) as the next version of the list NAME when it differs from the latest. A\n"
    "      URL is taken in the form a browser hands over and stands for its page (host and\n"
    "      path) unless its query carries a URL; --exact keeps its query, --whole-site takes\n"
    "      its host alone. A feed with no\n"
    "      entry, or one that cannot be read, changes nothing and fails; so does one that\n"
    "      would remove more than PERCENT of the list (default 20) or has malformed rows,\n"
    "      unless --force. --dry-run says what would change and writes nothing. With\n"
    "      --keep-urls the repository keeps, beside the version, the URLs behind each text\n"
    "      (the first 3 and a count of the others), which diff shows; they cost about three\n"
    "      times the list's size on disk for each version kept.\n"
    "  vetrin-lists publish --repo DIR --list NAME --undo [--dry-run]\n"
    "  vetrin-lists rollback --repo DIR --list NAME --to N [--dry-run] [--any-name]\n"
    "      Publishes the texts of the version before the latest (or of 1.N) again, as a new\n"
    "      version, with the URLs that version kept.\n"
    "  vetrin-lists allow --repo DIR --list NAME [--remove] [--any-name] [URL...]\n"
    "      Adds URLs to (or removes them from) the list's allow-list and shows it: no version\n"
    "      published from then on lists them, whatever the feeds say; the latest version is\n"
    "      published again without them at once.\n"
    "  vetrin-lists status --repo DIR [--history K]\n"
    "      Each list's versions, sizes and last publish, and what a render would write.\n"
    "  vetrin-lists diff --repo DIR --list NAME A B\n"
    "      The hash texts version A has and B not (-TEXT), and the reverse (+TEXT), each\n"
    "      followed by the URLs the version that has it kept for it (TEXT<tab>URL...), where\n"
    "      it was published from URLs.\n"
    "  vetrin-lists prune --repo DIR --keep K\n"
    "      Deletes the change files and URL files of versions more than K before each\n"
    "      list's latest.\n"
    "  vetrin-lists render --repo DIR --out WWW [--history K]\n"
    "      Writes the protocol's answers of every list into a new folder of WWW and points\n"
    "      WWW/current at it: the whole lists, and the changes for clients up to K versions\n"
    "      behind (default 48).\n"
    "  vetrin-lists nginx-config --root WWW --listen ADDR:PORT [--keys FILE]\n"
    "                            [--access-log FILE] [--standalone DIR]\n"
    "                            [--tls-certificate FILE --tls-key FILE]\n"
    "      Prints an nginx configuration that serves WWW's answers to Vetrin's requests:\n"
    "      403 for a key not in FILE (one a line), 400 for a request it does not recognise.\n"
    "      --standalone makes it a whole nginx.conf whose pid, logs and temporary files live\n"
    "      in DIR.\n"
    "Exit status: 0 done, 1 failed, 2 usage error.\n";

constexpr char kOtherName[] =
    "Vetrin asks for goog-black-hash and goog-malware-hash only; --any-name publishes another "
    "list";

int UsageError(const std::string& message) {
  std::fprintf(stderr, "vetrin-lists: %s\n%s", message.c_str(), kUsage);
  return 2;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "vetrin-lists: %s\n", message.c_str());
  return 1;
}

/// Options of the form --name VALUE, and flags of the form --name.
bool ParseOptions(int argc, char** argv, const std::vector<std::string>& with_value,
                  const std::vector<std::string>& flags,
                  std::map<std::string, std::string>* options, std::string* error) {
  for (int i = 2; i < argc; ++i) {
    const std::string name = argv[i];
    const auto known = [&name](const std::vector<std::string>& names) {
      for (const std::string& candidate : names) {
        if (candidate == name) return true;
      }
      return false;
    };
    if (options->count(name) != 0) {
      *error = name + " given twice";
      return false;
    }
    if (known(flags)) {
      (*options)[name] = "";
    } else if (known(with_value)) {
      if (i + 1 >= argc) {
        *error = name + " needs a value";
        return false;
      }
      (*options)[name] = argv[++i];
    } else {
      *error = "unknown argument " + name;
      return false;
    }
  }
  return true;
}

/// An absolute form of a path, without resolving links.
std::string Absolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  char folder[PATH_MAX];
  if (::getcwd(folder, sizeof folder) == nullptr) return path;
  std::string result = folder;
  if (path != ".") result += "/" + path;
  while (result.size() > 1 && result.back() == '/') result.pop_back();
  return result;
}

bool ReadFeed(const std::string& path, FeedReader* reader, std::string* error) {
  const bool standard_input = path == "-";
  const int fd = standard_input ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = SystemError("cannot open the feed", path);
    return false;
  }
  std::vector<char> piece(1 << 16);
  for (;;) {
    const ssize_t got = ::read(fd, piece.data(), piece.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      *error = SystemError("cannot read the feed", path);
      if (!standard_input) ::close(fd);
      return false;
    }
    if (got == 0) break;
    reader->Add(std::string_view(piece.data(), static_cast<size_t>(got)));
  }
  if (!standard_input) ::close(fd);
  reader->Finish();
  return true;
}

/// A number from 0 to `largest` given to an option, or `fallback` without it; -1 when bad.
long NumberOption(const std::map<std::string, std::string>& options, const std::string& name,
                  long fallback, long largest) {
  const auto found = options.find(name);
  if (found == options.end()) return fallback;
  const std::string& text = found->second;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value < 0 || value > largest) return -1;
  return value;
}

/// Records texts (and the URLs behind them, when known) as the next version of the list under
/// the repository's lock, with the guard, and says what it did (or, for a dry run, would do).
/// `read` ends the summary line.
int RecordVersion(const std::string& repo, const std::string& name,
                  const std::vector<Digest>& texts, const Repository::PublishGuard& guard,
                  const std::string& read, TextUrlSource* urls = nullptr) {
  const Repository repository(repo);
  FileLock lock;
  Repository::PublishResult result;
  std::string error;
  const bool exists = ::access(repository.folder().c_str(), F_OK) == 0;
  if (guard.dry_run) {
    // A dry run changes nothing, not even a folder that is not there yet.
    if (exists && !lock.Acquire(repository.LockPath(), false, &error)) return Fail(error);
  } else {
    RepositoryIdentity identity;
    if (!MakeFolder(repository.folder(), &error) ||
        !lock.Acquire(repository.LockPath(), true, &error) ||
        !repository.EnsureIdentity(&identity, &error)) {
      return Fail(error);
    }
  }
  if (!repository.Publish(name, texts, &result, &error, guard, urls)) {
    if (guard.max_removed_percent >= 0 && error.find("would remove") != std::string::npos) {
      error += " (--force publishes it, --max-removed sets the limit)";
    }
    return Fail(error);
  }
  const char* would = guard.dry_run ? " (dry run: nothing written)" : "";
  // Versions are shown under the major version the repository serves them with.
  RepositoryIdentity identity;
  std::string ignored;
  const int major = repository.ReadIdentity(&identity, &ignored) ? identity.major : kMajorVersion;
  if (result.changed) {
    std::printf("%s %d.%d: %zu texts, %zu added, %zu removed%s%s\n", name.c_str(), major,
                result.minor, result.texts, result.added, result.removed, read.c_str(), would);
  } else {
    std::printf("%s %d.%d: unchanged, %zu texts%s\n", name.c_str(), major, result.minor,
                result.texts, would);
  }
  if (result.allowed > 0) {
    std::printf("%s: %zu texts left out by the allow-list\n", name.c_str(), result.allowed);
  }
  return 0;
}

/// The guard a publish asks for: --dry-run, and the removal limit unless --force.
bool GuardOptions(const std::map<std::string, std::string>& options,
                  Repository::PublishGuard* guard) {
  guard->dry_run = options.count("--dry-run") != 0;
  const long limit = NumberOption(options, "--max-removed", 20, 100);
  if (limit < 0) return false;
  guard->max_removed_percent = options.count("--force") != 0 ? -1 : static_cast<int>(limit);
  return true;
}

/// Opens the URL file of a version whose texts are published again, to carry its URLs to
/// the new version; null when it has none or it cannot be read (then the new version keeps
/// no URLs, which only diff shows).
std::unique_ptr<FileUrls> CarriedUrls(const Repository& repository, const std::string& name,
                                      int32_t minor) {
  auto urls = std::make_unique<FileUrls>();
  std::string error;
  if (urls->Open(repository.UrlsPath(name, minor), name, minor, &error)) return urls;
  if (!error.empty()) std::fprintf(stderr, "vetrin-lists: %s; its URLs are not kept\n", error.c_str());
  return nullptr;
}

/// Publishes an earlier version's texts again as a new version, with its URLs.
int PublishEarlier(const std::string& repo, const std::string& name, int32_t minor,
                   bool latest_but_one, bool dry_run) {
  const Repository repository(repo);
  ListVersion version;
  std::string error;
  std::unique_ptr<FileUrls> urls;
  {
    FileLock lock;
    if (!lock.Acquire(repository.LockPath(), false, &error)) return Fail(error);
    ListVersion latest;
    if (!repository.ReadLatest(name, &latest, &error)) return Fail(error);
    if (latest_but_one) minor = latest.minor - 1;
    if (!repository.ReadVersion(name, minor, &version, &error)) return Fail(error);
    if (!dry_run) urls = CarriedUrls(repository, name, minor);
  }
  Repository::PublishGuard guard;
  guard.dry_run = dry_run;
  return RecordVersion(repo, name, version.texts, guard,
                       " (the texts of version " + std::to_string(minor) + " again)",
                       urls.get());
}

int Publish(const std::map<std::string, std::string>& options) {
  if (options.count("--repo") == 0 || options.count("--list") == 0) {
    return UsageError("publish needs --repo and --list");
  }
  const std::string& name = options.at("--list");
  if (!ValidListName(name)) {
    return UsageError("a list name is 1 to 64 of A-Z a-z 0-9 - _");
  }
  if (!VetrinListName(name) && options.count("--any-name") == 0) {
    return UsageError(kOtherName);
  }
  Repository::PublishGuard guard;
  if (!GuardOptions(options, &guard)) return UsageError("--max-removed takes a percentage");
  if (options.count("--undo") != 0) {
    if (options.size() != 3 + (guard.dry_run ? 1 : 0) + options.count("--any-name")) {
      return UsageError("--undo takes only --repo, --list and --dry-run");
    }
    return PublishEarlier(options.at("--repo"), name, 0, true, guard.dry_run);
  }
  const bool urls = options.count("--urls") != 0;
  if (urls == (options.count("--hashes") != 0)) {
    return UsageError("publish needs one of --urls and --hashes");
  }
  const bool exact = options.count("--exact") != 0;
  const bool whole_site = options.count("--whole-site") != 0;
  if (exact && whole_site) return UsageError("--exact and --whole-site exclude each other");
  if (!urls && (exact || whole_site)) return UsageError("--exact and --whole-site need --urls");
  const std::string& feed = urls ? options.at("--urls") : options.at("--hashes");
  // The feed is read whole before the repository is touched: a feed that fails or holds no
  // entry leaves the list as it was.
  FeedFormat format;
  if (options.count("--format") != 0) {
    const std::string& kind = options.at("--format");
    if (kind == "csv") {
      format.kind = FeedFormat::Kind::kCsv;
    } else if (kind == "json") {
      format.kind = FeedFormat::Kind::kJson;
    } else if (kind == "lines") {
      format.kind = FeedFormat::Kind::kLines;
    } else if (kind == "hosts") {
      format.kind = FeedFormat::Kind::kHosts;
    } else {
      return UsageError("--format takes csv, json, lines or hosts");
    }
    if (!urls) return UsageError("--format needs --urls");
  }
  if (options.count("--column") != 0 && options.count("--field") != 0) {
    return UsageError("--column and --field name the same thing: give one");
  }
  for (const char* option : {"--column", "--field"}) {
    if (options.count(option) == 0) continue;
    format.column = options.at(option);
    if (format.column.empty() || format.column.size() > 256) {
      return UsageError(std::string(option) + " takes a name of 1 to 256 bytes");
    }
  }
  if (options.count("--delimiter") != 0) {
    const std::string& delimiter = options.at("--delimiter");
    if (delimiter == "tab" || delimiter == "\\t") {
      format.delimiter = '\t';
    } else if (delimiter.size() == 1 && delimiter != "\"" && delimiter != "\n") {
      format.delimiter = delimiter[0];
    } else {
      return UsageError("--delimiter takes one character, or tab");
    }
  }
  DigestCollector collector;
  FeedUrls feed_urls;
  FeedReader reader(!urls,
                    exact        ? Expression::kExact
                    : whole_site ? Expression::kWholeSite
                                 : Expression::kPage,
                    &collector, format);
  // Every skipped line is named as it is found, and so is every redirector taken exact.
  reader.set_notice([&feed](const FeedReader::Problem& problem) {
    if (problem.reason == "redirector") {
      std::fprintf(stderr, "%s:%llu: a redirector (its query carries a URL): published exact\n",
                   feed.c_str(), static_cast<unsigned long long>(problem.line));
    } else {
      std::fprintf(stderr, "%s:%llu: %s; skipped\n", feed.c_str(),
                   static_cast<unsigned long long>(problem.line), problem.reason.c_str());
    }
  });
  // Diff shows the URLs behind each text, when the maker asks to keep them; a dry run writes
  // none.
  const bool keep_urls_asked = options.count("--keep-urls") != 0;
  if (keep_urls_asked && !urls) return UsageError("--keep-urls needs --urls");
  if (keep_urls_asked && !guard.dry_run) {
    reader.set_url_sink([&feed_urls](const Digest& text, std::string_view url) {
      feed_urls.Add(text, url);
    });
  }
  std::string error;
  if (!ReadFeed(feed, &reader, &error)) return Fail(error + "; the list is left as it was");
  for (const auto& [reason, count] : reader.reasons()) {
    std::fprintf(stderr, "%s: %llu skipped: %s\n", feed.c_str(),
                 static_cast<unsigned long long>(count), reason.c_str());
  }
  if (reader.redirectors() > 0) {
    std::fprintf(stderr, "%s: %llu redirectors published exact\n", feed.c_str(),
                 static_cast<unsigned long long>(reader.redirectors()));
  }
  size_t shared_total = 0;
  const std::vector<FeedReader::SharedPage> shared = reader.SharedPages(10, &shared_total);
  for (const FeedReader::SharedPage& page : shared) {
    std::fprintf(stderr, "%s: page %s stands for %llu feed URLs\n", feed.c_str(),
                 page.expression.c_str(), static_cast<unsigned long long>(page.urls));
  }
  if (shared_total > shared.size()) {
    std::fprintf(stderr, "%s: %zu more pages stand for several feed URLs each\n", feed.c_str(),
                 shared_total - shared.size());
  }
  if (reader.entries() == 0) {
    return Fail(feed + ": no entries; the list is left as it was");
  }
  if (reader.malformed() > 0 && options.count("--force") == 0) {
    return Fail(feed + ": " + std::to_string(reader.malformed()) +
                " malformed rows (a quote left open or text after a closing quote): the feed "
                "looks broken; nothing published (--force publishes the rows that were read)");
  }
  const std::vector<Digest> texts = collector.Take();
  // The URLs only serve diff: a temporary file that failed costs them, not the publish.
  const bool keep_urls = keep_urls_asked && !guard.dry_run && !feed_urls.failed();
  if (keep_urls_asked && feed_urls.failed()) {
    const char* folder = std::getenv("TMPDIR");
    std::fprintf(stderr,
                 "vetrin-lists: cannot keep the feed URLs in a temporary file in %s: this "
                 "version keeps none\n",
                 folder != nullptr && *folder != '\0' ? folder : "/tmp");
  }
  return RecordVersion(options.at("--repo"), name, texts, guard,
                       " (" + std::to_string(reader.entries()) + " entries read, " +
                           std::to_string(reader.problem_count()) + " lines skipped)",
                       keep_urls ? &feed_urls : nullptr);
}

int RollbackCommand(const std::map<std::string, std::string>& options) {
  if (options.count("--repo") == 0 || options.count("--list") == 0 ||
      options.count("--to") == 0) {
    return UsageError("rollback needs --repo, --list and --to");
  }
  const std::string& name = options.at("--list");
  if (!ValidListName(name)) return UsageError("a list name is 1 to 64 of A-Z a-z 0-9 - _");
  if (!VetrinListName(name) && options.count("--any-name") == 0) return UsageError(kOtherName);
  const long minor = NumberOption(options, "--to", 0, INT32_MAX);
  if (minor < 1) return UsageError("--to takes a minor version from 1 on");
  return PublishEarlier(options.at("--repo"), name, static_cast<int32_t>(minor), false,
                        options.count("--dry-run") != 0);
}

/// allow --repo DIR --list NAME [--remove] [URL...]: changes the allow-list, shows it, and
/// publishes the latest version again without what it now allows.
int AllowCommand(int argc, char** argv) {
  std::string repo, name;
  bool remove = false, any_name = false;
  std::vector<std::string> urls;
  for (int i = 2; i < argc; ++i) {
    const std::string argument = argv[i];
    if ((argument == "--repo" || argument == "--list") && i + 1 < argc) {
      (argument == "--repo" ? repo : name) = argv[++i];
    } else if (argument == "--remove") {
      remove = true;
    } else if (argument == "--any-name") {
      any_name = true;
    } else if (argument.compare(0, 2, "--") == 0) {
      return UsageError("unknown argument " + argument);
    } else {
      std::string url, reason;
      if (!BrowserUrl(argument, &url, &reason)) return UsageError(argument + ": " + reason);
      urls.push_back(url);
    }
  }
  if (repo.empty() || name.empty()) return UsageError("allow needs --repo and --list");
  if (!ValidListName(name)) return UsageError("a list name is 1 to 64 of A-Z a-z 0-9 - _");
  if (!VetrinListName(name) && !any_name) return UsageError(kOtherName);
  const Repository repository(repo);
  std::string error;
  std::vector<std::string> allowed;
  ListVersion latest;
  std::unique_ptr<FileUrls> latest_urls;
  {
    FileLock lock;
    if (!MakeFolder(repository.folder(), &error) ||
        !lock.Acquire(repository.LockPath(), true, &error) ||
        !repository.ReadAllowed(name, &allowed, &error)) {
      return Fail(error);
    }
    if (!urls.empty()) {
      for (const std::string& url : urls) {
        const auto found = std::find(allowed.begin(), allowed.end(), url);
        if (remove && found != allowed.end()) allowed.erase(found);
        if (!remove && found == allowed.end()) allowed.push_back(url);
      }
      std::sort(allowed.begin(), allowed.end());
      if (!repository.WriteAllowed(name, allowed, &error)) return Fail(error);
    }
    if (!repository.ReadLatest(name, &latest, &error)) return Fail(error);
    if (!urls.empty() && !remove && latest.minor > 0) {
      latest_urls = CarriedUrls(repository, name, latest.minor);
    }
  }
  for (const std::string& url : allowed) std::printf("allowed %s\n", url.c_str());
  if (urls.empty() || remove || latest.minor == 0) return 0;
  // What is allowed now leaves the list at once, not at the next feed.
  return RecordVersion(repo, name, latest.texts, Repository::PublishGuard(), "",
                       latest_urls.get());
}

std::string Size(uint64_t bytes) {
  char text[32];
  if (bytes >= 10ull << 20) {
    std::snprintf(text, sizeof text, "%.0f MB", static_cast<double>(bytes) / 1e6);
  } else if (bytes >= 10000) {
    std::snprintf(text, sizeof text, "%.0f kB", static_cast<double>(bytes) / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  }
  return text;
}

/// status --repo DIR [--history K]: each list's versions, sizes and last publish, and what a
/// render would write.
int StatusCommand(const std::map<std::string, std::string>& options) {
  if (options.count("--repo") == 0) return UsageError("status needs --repo");
  const long history = NumberOption(options, "--history", 48, 100000);
  if (history < 0) return UsageError("--history takes a number from 0 to 100000");
  const Repository repository(options.at("--repo"));
  std::string error;
  RepositoryIdentity identity;
  if (!repository.ReadIdentity(&identity, &error)) {
    if (!error.empty()) return Fail(error);
    std::printf("repository %s: no identity yet (made by the next publish)\n",
                repository.folder().c_str());
  } else {
    std::printf("repository %s: %s, major version %d%s\n", repository.folder().c_str(),
                identity.id.c_str(), identity.major,
                identity.bound ? "" : " until its first render");
  }
  std::vector<RenderedList> plans;
  if (!PlanRender(repository, static_cast<int32_t>(history), &plans, &error)) return Fail(error);
  for (const RenderedList& plan : plans) {
    const std::string folder = repository.folder() + "/" + plan.name;
    struct stat status;
    uint64_t list_bytes = 0;
    char when[64] = "?";
    if (::stat((folder + "/list").c_str(), &status) == 0) {
      list_bytes = static_cast<uint64_t>(status.st_size);
      struct tm utc;
      ::gmtime_r(&status.st_mtime, &utc);
      ::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &utc);
    }
    size_t change_files = 0;
    uint64_t change_bytes = 0;
    int32_t oldest = plan.minor + 1;
    for (int32_t minor = plan.minor; minor >= 1; --minor) {
      if (::stat((folder + "/" + std::to_string(minor) + ".changes").c_str(), &status) != 0) break;
      ++change_files;
      change_bytes += static_cast<uint64_t>(status.st_size);
      oldest = minor;
    }
    std::vector<std::string> allowed;
    if (!repository.ReadAllowed(plan.name, &allowed, &error)) return Fail(error);
    std::printf("%s %d.%d: %zu texts, list file %s, last published %s\n", plan.name.c_str(),
                plan.major, plan.minor, plan.texts, Size(list_bytes).c_str(), when);
    std::printf("  change files: %zu (%s)%s, allow-list: %zu URLs\n", change_files,
                Size(change_bytes).c_str(),
                change_files > 0 ? (" from " + std::to_string(oldest) + " on").c_str() : "",
                allowed.size());
    std::printf("  render with history %ld: %zu files, %s; changes from %d.%d on%s%s\n", history,
                plan.files, Size(plan.bytes).c_str(), plan.major, plan.oldest_update,
                plan.note.empty() ? "" : "; ", plan.note.c_str());
  }
  return 0;
}

/// diff --repo DIR --list NAME A B: the texts version A has and B not ("-") and the reverse
/// ("+"), each with the URLs that the version holding it keeps for it.
int DiffCommand(int argc, char** argv) {
  std::map<std::string, std::string> options;
  std::vector<long> versions;
  for (int i = 2; i < argc; ++i) {
    const std::string argument = argv[i];
    if ((argument == "--repo" || argument == "--list") && i + 1 < argc) {
      options[argument] = argv[++i];
    } else {
      char* end = nullptr;
      const long minor = std::strtol(argument.c_str(), &end, 10);
      if (argument.empty() || *end != '\0' || minor < 1 || minor > INT32_MAX) {
        return UsageError("diff takes two minor versions, not " + argument);
      }
      versions.push_back(minor);
    }
  }
  if (options.count("--repo") == 0 || options.count("--list") == 0 || versions.size() != 2) {
    return UsageError("diff needs --repo, --list and two versions");
  }
  const std::string& name = options.at("--list");
  if (!ValidListName(name)) return UsageError("a list name is 1 to 64 of A-Z a-z 0-9 - _");
  const Repository repository(options.at("--repo"));
  FileLock lock;
  ListVersion a, b;
  std::string error;
  if (!lock.Acquire(repository.LockPath(), false, &error) ||
      !repository.ReadVersion(name, static_cast<int32_t>(versions[0]), &a, &error) ||
      !repository.ReadVersion(name, static_cast<int32_t>(versions[1]), &b, &error)) {
    return Fail(error);
  }
  std::vector<Digest> removed_texts, added_texts;
  std::set_difference(a.texts.begin(), a.texts.end(), b.texts.begin(), b.texts.end(),
                      std::back_inserter(removed_texts), DigestLess());
  std::set_difference(b.texts.begin(), b.texts.end(), a.texts.begin(), a.texts.end(),
                      std::back_inserter(added_texts), DigestLess());
  std::vector<std::string> removed_urls, added_urls;
  bool kept = false;
  if (!repository.ReadUrls(name, a.minor, removed_texts, &removed_urls, &kept, &error) ||
      !repository.ReadUrls(name, b.minor, added_texts, &added_urls, &kept, &error)) {
    return Fail(error);
  }
  const size_t removed = removed_texts.size(), added = added_texts.size();
  // In the order of the texts, each marked with its side.
  size_t x = 0, y = 0;
  while (x < removed || y < added) {
    const bool minus = y == added || (x < removed && DigestLess()(removed_texts[x], added_texts[y]));
    const std::string& urls = minus ? removed_urls[x] : added_urls[y];
    std::printf("%c%s%s%s\n", minus ? '-' : '+',
                HashText(minus ? removed_texts[x] : added_texts[y]).c_str(),
                urls.empty() ? "" : "\t", urls.c_str());
    ++(minus ? x : y);
  }
  std::fprintf(stderr, "%s %ld -> %ld: %zu added, %zu removed\n", name.c_str(), versions[0],
               versions[1], added, removed);
  return 0;
}

/// prune --repo DIR --keep K: the change files of versions more than K before the latest go.
int PruneCommand(const std::map<std::string, std::string>& options) {
  if (options.count("--repo") == 0 || options.count("--keep") == 0) {
    return UsageError("prune needs --repo and --keep");
  }
  const long keep = NumberOption(options, "--keep", 0, INT32_MAX);
  if (keep < 0) return UsageError("--keep takes a number of versions");
  const Repository repository(options.at("--repo"));
  FileLock lock;
  size_t files = 0, url_files = 0;
  uint64_t bytes = 0;
  std::string error;
  if (!lock.Acquire(repository.LockPath(), true, &error) ||
      !repository.Prune(static_cast<int32_t>(keep), &files, &url_files, &bytes, &error)) {
    return Fail(error);
  }
  std::printf("%zu change files deleted, %zu URL files (%s)\n", files, url_files,
              Size(bytes).c_str());
  return 0;
}

int RenderCommand(const std::map<std::string, std::string>& options) {
  if (options.count("--repo") == 0 || options.count("--out") == 0) {
    return UsageError("render needs --repo and --out");
  }
  long history = 48;
  if (options.count("--history") != 0) {
    const std::string& text = options.at("--history");
    char* end = nullptr;
    errno = 0;
    history = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || history < 0 || history > 100000) {
      return UsageError("--history takes a number from 0 to 100000");
    }
  }
  std::vector<RenderedList> lists;
  std::string folder, error;
  if (!Render(Repository(options.at("--repo")), options.at("--out"), static_cast<int32_t>(history),
              &lists, &folder, &error)) {
    return Fail(error);
  }
  for (const RenderedList& list : lists) {
    std::printf("%s %d.%d: whole list of %zu texts; changes from %d.%d on\n", list.name.c_str(),
                list.major, list.minor, list.texts, list.major, list.oldest_update);
    if (!list.note.empty()) std::printf("  %s\n", list.note.c_str());
  }
  std::printf("%s/current -> %s\n", options.at("--out").c_str(), folder.c_str());
  return 0;
}

int NginxConfigCommand(const std::map<std::string, std::string>& options) {
  if (options.count("--root") == 0 || options.count("--listen") == 0) {
    return UsageError("nginx-config needs --root and --listen");
  }
  NginxOptions nginx;
  nginx.root = Absolute(options.at("--root"));
  nginx.listen = options.at("--listen");
  if (options.count("--access-log") != 0) nginx.access_log = Absolute(options.at("--access-log"));
  if (options.count("--standalone") != 0) nginx.standalone = Absolute(options.at("--standalone"));
  if (options.count("--tls-certificate") != 0) {
    nginx.tls_certificate = Absolute(options.at("--tls-certificate"));
  }
  if (options.count("--tls-key") != 0) nginx.tls_key = Absolute(options.at("--tls-key"));
  std::string error, config;
  if (options.count("--keys") != 0 && !ReadKeys(options.at("--keys"), &nginx.keys, &error)) {
    return Fail(error);
  }
  if (!NginxConfig(nginx, &config, &error)) return Fail(error);
  std::fwrite(config.data(), 1, config.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : Fail("cannot write the configuration");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return UsageError("a command is needed");
  const std::string command = argv[1];
  if (command == "--help" || command == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::map<std::string, std::string> options;
  std::string error;
  if (command == "publish") {
    if (!ParseOptions(argc, argv,
                      {"--repo", "--list", "--urls", "--hashes", "--max-removed", "--format",
                       "--column", "--field", "--delimiter"},
                      {"--exact", "--whole-site", "--dry-run", "--force", "--undo", "--any-name",
                       "--keep-urls"},
                      &options,
                      &error)) {
      return UsageError(error);
    }
    return Publish(options);
  }
  if (command == "rollback") {
    if (!ParseOptions(argc, argv, {"--repo", "--list", "--to"}, {"--dry-run", "--any-name"},
                      &options, &error)) {
      return UsageError(error);
    }
    return RollbackCommand(options);
  }
  if (command == "allow") return AllowCommand(argc, argv);
  if (command == "diff") return DiffCommand(argc, argv);
  if (command == "status") {
    if (!ParseOptions(argc, argv, {"--repo", "--history"}, {}, &options, &error)) {
      return UsageError(error);
    }
    return StatusCommand(options);
  }
  if (command == "prune") {
    if (!ParseOptions(argc, argv, {"--repo", "--keep"}, {}, &options, &error)) {
      return UsageError(error);
    }
    return PruneCommand(options);
  }
  if (command == "render") {
    if (!ParseOptions(argc, argv, {"--repo", "--out", "--history"}, {}, &options, &error)) {
      return UsageError(error);
    }
    return RenderCommand(options);
  }
  if (command == "nginx-config") {
    if (!ParseOptions(argc, argv,
                      {"--root", "--listen", "--keys", "--access-log", "--standalone",
                       "--tls-certificate", "--tls-key"},
                      {}, &options, &error)) {
      return UsageError(error);
    }
    return NginxConfigCommand(options);
  }
  return UsageError("unknown command " + command);
}
