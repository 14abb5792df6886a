// SPDX-License-Identifier: Apache-2.0
// Vetrin_CheckUrl through the real library in three states of the data files, in one run: both
// lists full (the baseline), one list empty (a version without texts), and one file damaged (a
// list of 1,000,000 texts cut short by 10 bytes). With one list empty or damaged every check
// looks at that list's file again; that look must stay cheap. The baseline's check followed by
// one status query of the file shows what that look cannot go below, and a call that does no
// work what any system call costs.
//
// Each state has a copy of libvetrin.so of its own (its own list slots); all copies read gsb/
// beside this program, whose files are set up for each state just before its benchmark.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "hash_list.h"
#include "list_file.h"
#include "md5.h"
#include "program_folder.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kListSize = 1000000;

using CheckUrl = unsigned char (*)(const char*);
using LoadData = unsigned char (*)();

std::string g_library_folder;

/// A list of `count` texts: the digests of "NAME i".
HashData2 MakeList(const char* name, size_t count) {
  HashData2 record;
  record.minorVersion = 1;
  record.name = name;
  md5 digest;
  char text[32];
  for (size_t i = 0; i < count; ++i) {
    const std::string message = record.name + " " + std::to_string(i);
    digest.compute(message.data(), static_cast<uint32_t>(message.size()));
    digest.WriteText(text);
    record.hashes.insert(std::string_view(text, sizeof text));
  }
  return record;
}

std::string DataPath(const char* file) {
  return DataFolder() + "/" + file;
}

/// Writes the list as the data file, dated `seconds` after the epoch; `cut` bytes short.
void WriteDataFile(const char* file, const HashData2& record, long seconds, size_t cut = 0) {
  std::string bytes = FormatListFile(record);
  bytes.resize(bytes.size() - cut);
  const std::string path = DataPath(file);
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() ||
      std::fclose(out) != 0)
    std::abort();
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) std::abort();
}

/// Loads a fresh copy of the library, runs its Vetrin_LoadData and returns its Vetrin_CheckUrl.
CheckUrl OpenLibraryCopy(const std::string& state) {
  const std::string copy = g_library_folder + "/libvetrin-" + state + ".so";
  fs::copy_file(VETRIN_LIBRARY_PATH, copy, fs::copy_options::overwrite_existing);
  void* handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) std::abort();
  auto load = reinterpret_cast<LoadData>(dlsym(handle, "Vetrin_LoadData"));
  auto check = reinterpret_cast<CheckUrl>(dlsym(handle, "Vetrin_CheckUrl"));
  if (load == nullptr || check == nullptr || load() != 1) std::abort();
  return check;
}

/// URLs with 35 lookup expressions each, on neither list.
const std::vector<std::string>& MissUrls() {
  static const std::vector<std::string> urls = [] {
    std::vector<std::string> list;
    for (int i = 0; i < 4096; ++i)
      list.push_back("http://www" + std::to_string(i) +
                     ".a.example.b.c.d/1/2/3/4/index.html?session=" + std::to_string(i * 7));
    return list;
  }();
  return urls;
}

/// Checks miss URLs one after another, each followed by after() inside the timing.
template <class After>
void RunChecks(benchmark::State& state, CheckUrl check, After after) {
  const std::vector<std::string>& urls = MissUrls();
  size_t next = 0, listed = 0;
  for (auto _ : state) {
    listed += check(urls[next++ % urls.size()].c_str());
    after();
  }
  if (listed) state.SkipWithError("a miss URL was listed");
}

void RunChecks(benchmark::State& state, CheckUrl check) {
  RunChecks(state, check, [] {});
}

const HashData2& FullBlack() {
  static const HashData2 list = MakeList("goog-black-hash", kListSize);
  return list;
}
const HashData2& FullMalware() {
  static const HashData2 list = MakeList("goog-malware-hash", kListSize);
  return list;
}

struct OpenFolder {
  explicit OpenFolder(const std::string& path) : fd(open(path.c_str(), O_PATH | O_DIRECTORY)) {
    if (fd < 0) std::abort();
  }
  ~OpenFolder() { close(fd); }
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  const int fd;
};

CheckUrl FullLibrary() {
  static CheckUrl check = [] {
    WriteDataFile("black.dat", FullBlack(), 1700000000);
    WriteDataFile("malware.dat", FullMalware(), 1700000000);
    return OpenLibraryCopy("full");
  }();
  return check;
}

void BM_CheckUrl_BothListsFull(benchmark::State& state) {
  RunChecks(state, FullLibrary());
}
BENCHMARK(BM_CheckUrl_BothListsFull)->Repetitions(9)->ReportAggregatesOnly(true);

/// The floor of a state that looks at a data file at every check: the baseline's check followed
/// by one system call, timed together. 0: a stat of the malware file by its path (the query
/// such a check makes); 1: fstatat of it in its folder, held open; 2: getppid, a call that
/// does no work.
void BM_CheckUrl_BothListsFullThenCall(benchmark::State& state) {
  const std::string path = DataPath("malware.dat");
  const OpenFolder folder(DataFolder());
  const int64_t call = state.range(0);
  struct stat info;
  RunChecks(state, FullLibrary(), [&] {
    if (call == 0)
      benchmark::DoNotOptimize(stat(path.c_str(), &info));
    else if (call == 1)
      benchmark::DoNotOptimize(fstatat(folder.fd, "malware.dat", &info, 0));
    else
      benchmark::DoNotOptimize(getppid());
  });
}
BENCHMARK(BM_CheckUrl_BothListsFullThenCall)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

void BM_CheckUrl_MalwareListEmpty(benchmark::State& state) {
  static CheckUrl check = [] {
    WriteDataFile("black.dat", FullBlack(), 1700000000);
    WriteDataFile("malware.dat", MakeList("goog-malware-hash", 0), 1700000001);
    return OpenLibraryCopy("empty");
  }();
  RunChecks(state, check);
}
BENCHMARK(BM_CheckUrl_MalwareListEmpty)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_CheckUrl_MalwareFileDamaged(benchmark::State& state) {
  static CheckUrl check = [] {
    WriteDataFile("black.dat", FullBlack(), 1700000000);
    WriteDataFile("malware.dat", FullMalware(), 1700000002, 10);
    return OpenLibraryCopy("damaged");
  }();
  RunChecks(state, check);
}
BENCHMARK(BM_CheckUrl_MalwareFileDamaged)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = DataFolder();
  if (folder.empty() || (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)) return 1;
  g_library_folder =
      fs::temp_directory_path().string() + "/vetrin_check_bench." + std::to_string(getpid());
  fs::create_directories(g_library_folder);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(g_library_folder);
  std::remove(DataPath("black.dat").c_str());
  std::remove(DataPath("malware.dat").c_str());
  return 0;
}
