// SPDX-License-Identifier: Apache-2.0
// vetrin: a host of libvetrin.so for the command line. It loads the library from its own
// folder like any host, so its lists live in the data folder that the library uses (gsb/ beside
// this executable unless VETRIN_DATA_FOLDER names another). Its update runs the library's own
// update run, linked in, so that it can tell which list was not brought up to date and why.
#include <dlfcn.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <locale>
#include <string>
#include <string_view>
#include <vector>

#include "list_file.h"
#include "list_slot.h"
#include "lookup_expressions.h"
#include "md5.h"
#include "program_folder.h"
#include "update_run.h"
#include "vetrin_tool_texts.h"
#include "write_all.h"

namespace {

using namespace tool_texts;

constexpr size_t kInputChunk = 64 << 10;

int UsageError(const char* message) {
  std::fprintf(stderr, kUsageError, message, kUsage);
  return 2;
}

/// The library beside this program; null (after saying why) when it cannot be loaded.
void* OpenLibrary() {
  std::string path = ProgramFolder() + "/libvetrin.so";
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr)
    std::fprintf(stderr, kCannotLoadLibrary, path.c_str(), dlerror());
  return library;
}

template <class Function>
Function* Find(void* library, const char* name) {
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) std::fprintf(stderr, kLibraryLacksExport, name);
  return reinterpret_cast<Function*>(symbol);
}

/// Names on standard error each list that a check cannot use (its URLs are answered "clean"),
/// so that a missing or damaged list is never taken for protection. It asks the library what
/// its load found, so no list file is read a second time.
void ReportListsWithoutData(void* library) {
  auto* list_states =
      reinterpret_cast<ListLoadStatesFunction*>(dlsym(library, kListLoadStatesExport));
  if (list_states == nullptr) return;  // a library of another build: nothing to tell
  ListLoadState states[kListCount];
  if (list_states(states, kListCount) != kListCount) return;
  const std::string folder = DataFolder();
  for (size_t i = 0; i < kListCount; ++i) {
    const ListInfo& list = kLists[i];
    const ListLoadState& state = states[i];
    const std::string path = DataFilePath(folder, list.file);
    if (folder.empty()) {
      std::fprintf(stderr, kNoDataFolder, list.short_name);
    } else if (!state.looked || (state.has_data && state.text_count > 0)) {
      continue;
    } else if (state.file_error != 0 || state.file_problem != nullptr) {
      std::fprintf(
          stderr, kListFileUnusable, list.short_name, path.c_str(),
          state.file_problem != nullptr ? state.file_problem : std::strerror(state.file_error));
    } else if (!state.has_data) {
      std::fprintf(stderr, kListWithoutVersion, list.short_name, path.c_str());
    } else {
      std::fprintf(stderr, kListWithoutTexts, list.short_name, path.c_str());
    }
  }
}

/// Answers collected for standard output and written in large pieces.
class Output {
 public:
  Output() { pending_.reserve(kChunk + 4096); }

  void Answer(bool listed, std::string_view url) {
    pending_.append(listed ? kListed : kClean).append(url).push_back('\n');
    if (pending_.size() >= kChunk) Flush();
  }

  /// Writes what is pending; false once standard output took an error (a closed pipe).
  bool Flush() {
    ok_ = ok_ && WriteAll(STDOUT_FILENO, pending_.data(), pending_.size());
    pending_.clear();
    return ok_;
  }

 private:
  static constexpr size_t kChunk = 64 << 10;
  std::string pending_;
  bool ok_ = true;
};

/// Whether standard input has bytes (or its end) waiting to be read right now.
bool InputWaiting() {
  pollfd input{STDIN_FILENO, POLLIN, 0};
  return poll(&input, 1, 0) > 0;
}

/// Checks the URLs of standard input, one a line (a last line without a line break counts when
/// it is not empty). Answers are written in large pieces, and whenever the input has nothing
/// more waiting, so a reader that waits for each answer before the next URL still gets it.
bool CheckInput(unsigned char (*check_url)(const char*), Output& output) {
  std::string buffer(kInputChunk + 1, '\0');
  size_t begin = 0, end = 0;
  while (true) {
    // Every whole line in the buffer; the line break becomes the URL's terminating zero.
    while (char* line_end = static_cast<char*>(std::memchr(&buffer[begin], '\n', end - begin))) {
      *line_end = '\0';
      const size_t length = static_cast<size_t>(line_end - &buffer[begin]);
      output.Answer(check_url(&buffer[begin]), std::string_view(&buffer[begin], length));
      begin += length + 1;
    }
    if (!InputWaiting() && !output.Flush()) return false;
    // Keep the unfinished line at the front, with room after it (a line may outgrow a chunk).
    end -= begin;
    std::memmove(&buffer[0], &buffer[begin], end);
    begin = 0;
    if (buffer.size() - 1 - end < kInputChunk / 2) buffer.resize(2 * buffer.size());
    ssize_t got = read(STDIN_FILENO, &buffer[end], buffer.size() - 1 - end);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    end += static_cast<size_t>(got);
  }
  if (end > 0) {
    buffer[end] = '\0';
    output.Answer(check_url(buffer.data()), std::string_view(buffer.data(), end));
  }
  return output.Flush();
}

int Check(const std::vector<std::string>& urls, bool from_input) {
  void* library = OpenLibrary();
  if (library == nullptr) return 1;
  auto* check_url = Find<unsigned char(const char*)>(library, "Vetrin_CheckUrl");
  if (check_url == nullptr) return 1;
  // A check loads the lists it finds without data: one of nothing loads them before the first
  // URL, so that the lists without data are named first.
  check_url("");
  ReportListsWithoutData(library);
  Output output;
  if (from_input) return CheckInput(check_url, output) ? 0 : 1;
  for (const std::string& url : urls) output.Answer(check_url(url.c_str()), url);
  return output.Flush() ? 0 : 1;
}

int Load() {
  void* library = OpenLibrary();
  if (library == nullptr) return 1;
  auto* load_data = Find<unsigned char()>(library, "Vetrin_LoadData");
  if (load_data == nullptr) return 1;
  unsigned char loaded = load_data();
  ReportListsWithoutData(library);
  std::printf(kLoadResult, loaded);
  return loaded ? 0 : 1;
}

int Hashes(const std::string& url) {
  std::locale locale = std::locale::classic();
  try {
    locale = std::locale("");
  } catch (const std::exception&) {
  }
  std::vector<std::string> expressions;
  const std::string trimmed(TrimSpace(url, std::use_facet<std::ctype<char>>(locale)));
  if (!BuildLookupExpressions(trimmed, expressions)) return 1;
  md5 digest;
  for (const std::string& expression : expressions) {
    digest.compute(expression.data(), static_cast<uint32_t>(expression.size()));
    std::cout << digest << '\t' << expression << '\n';
  }
  return 0;
}

/// "<4>" when standard error is the journal (systemd names its stream in JOURNAL_STREAM), so
/// that a failed update is logged as a warning; empty on a terminal or in a file.
const char* WarningPrefix() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  unsigned long long device = 0, inode = 0;
  struct stat st {};
  if (stream == nullptr || std::sscanf(stream, "%llu:%llu", &device, &inode) != 2 ||
      fstat(STDERR_FILENO, &st) != 0) {
    return "";
  }
  return st.st_dev == device && st.st_ino == inode ? "<4>" : "";
}

int Update() {
  const std::string folder = DataFolder();
  // Root updating another user's data folder (the system's shared lists belong to the service's
  // user) would leave lists that their owner can no longer replace.
  struct stat folder_status {};
  if (geteuid() == 0 && !folder.empty() && stat(folder.c_str(), &folder_status) == 0 &&
      folder_status.st_uid != 0) {
    std::fprintf(stderr, kRootUpdateRefused, WarningPrefix(), folder.c_str(),
                 static_cast<unsigned>(folder_status.st_uid));
    return 1;
  }
  // A service that stops answering must not hold the tool (or the timer that runs it) for
  // ever: without a setting, each exchange gets five minutes.
  const std::vector<ListUpdateResult> results = RunUpdate(folder, std::chrono::minutes(5));
  bool all_updated = results.size() == kListCount;
  for (const ListUpdateResult& result : results) {
    if (result.updated) continue;
    all_updated = false;
    std::fprintf(stderr, kListNotUpdated, WarningPrefix(), result.list->short_name,
                 result.reason.c_str());
  }
  for (const ListInfo& list : kLists) {
    const std::string path = DataFilePath(folder, list.file);
    const ListFileSummary summary = InspectListFile(path);
    if (summary.has_data) {
      std::printf(kListState, list.short_name, summary.name.c_str(), summary.major_version, summary.minor_version,
                  static_cast<long long>(summary.text_count));
    } else {
      std::printf(kListWithoutData, list.short_name, path.c_str());
    }
  }
  return all_updated ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return UsageError(kNoCommand);
  const std::string command = args[0];
  args.erase(args.begin());
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (command == "check") return Check(args, args.empty());
  if (command == "load") return args.empty() ? Load() : UsageError(kLoadTakesNoArguments);
  if (command == "hashes")
    return args.size() == 1 ? Hashes(args[0]) : UsageError(kHashesTakesOneUrl);
  if (command == "update") return args.empty() ? Update() : UsageError(kUpdateTakesNoArguments);
  return UsageError((kUnknownCommand + command).c_str());
}
