// SPDX-License-Identifier: Apache-2.0
// Benchmarks of the URL check against two lists of 1,000,000 random 32-hex hash texts, with
// Boost's text_iarchive into std::set<std::string> as the baseline for loading a data file.
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <boost/archive/text_iarchive.hpp>
#include <boost/serialization/set.hpp>
#include <boost/serialization/string.hpp>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <locale>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "boost_reference_record.h"
#include "hash_list.h"
#include "list_file.h"
#include "list_index.h"
#include "list_lookup.h"
#include "list_slot.h"
#include "lookup_expressions.h"
#include "md5.h"

namespace {

constexpr size_t kListSize = 1000000;

std::string RandomHex(std::mt19937_64& random) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text(32, '0');
  uint64_t bits = random(), more = random();
  for (int i = 0; i < 16; ++i) text[i] = kDigits[(bits >> (4 * i)) & 0xf];
  for (int i = 0; i < 16; ++i) text[16 + i] = kDigits[(more >> (4 * i)) & 0xf];
  return text;
}

std::string g_folder;
std::string BlackPath() {
  return g_folder + "/black.dat";
}
std::string MalwarePath() {
  return g_folder + "/malware.dat";
}

void WriteList(const std::string& path, const char* name, uint64_t seed) {
  std::mt19937_64 random(seed);
  HashData2 record;
  record.minorVersion = 1;
  record.name = name;
  while (record.hashes.size() < kListSize) {
    for (size_t i = record.hashes.size(); i < kListSize; ++i)
      record.hashes.insert(RandomHex(random));
  }
  if (!SaveListFile(path, record)) std::abort();
}

long ResidentBytes() {
  long pages = 0, resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr || std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) std::abort();
  std::fclose(statm);
  return resident * sysconf(_SC_PAGESIZE);
}

// URLs with 35 lookup expressions each whose hash texts are on neither list; many of them so
// that the lookups do not find the same cache lines warm each time.
std::vector<std::string> MissUrls() {
  std::vector<std::string> urls;
  for (int i = 0; i < 4096; ++i)
    urls.push_back(" http://www" + std::to_string(i) +
                   ".a.example.b.c.d/1/2/3/4/index.html?session=" + std::to_string(i * 7) + "\n");
  return urls;
}

void BM_Md5_55Bytes(benchmark::State& state) {
  const std::string message(55, 'm');
  md5 digest;
  for (auto _ : state) {
    digest.compute(message.data(), static_cast<uint32_t>(message.size()));
    benchmark::DoNotOptimize(digest.digest()[0]);
  }
}
BENCHMARK(BM_Md5_55Bytes);

// MD5 of the 35 lookup expressions of a miss URL, per URL, in each form the CPU runs (the
// argument is md5::Lanes): 1 the scalar compute() (the baseline), 2 SSE2, 3 AVX2, 4 AVX2 with
// AVX-512VL.
void BM_Md5Batch35(benchmark::State& state) {
  const auto lanes = static_cast<md5::Lanes>(state.range(0));
  if (!md5::Supported(lanes)) return state.SkipWithError("this CPU lacks the form");
  std::vector<std::string> expressions;
  BuildLookupExpressions(MissUrls()[0].substr(1, MissUrls()[0].size() - 2), expressions);
  std::vector<std::string_view> messages(expressions.begin(), expressions.end());
  uint8_t digests[kMaxLookupExpressions][16];
  for (auto _ : state) {
    md5::ComputeBatch(messages.data(), messages.size(), digests, lanes);
    benchmark::DoNotOptimize(digests[0][0]);
  }
  if (messages.size() != 35) state.SkipWithError("not 35 lookup expressions");
}
BENCHMARK(BM_Md5Batch35)->Arg(1)->Arg(2)->Arg(3)->Arg(4);

// The lists as they were held before the index: parsed from the data files into memory.
const HashData2& ParsedList(bool black) {
  static HashData2 records[2];
  if (!records[0].HasData()) {
    LoadListFile(BlackPath(), records[0]);
    LoadListFile(MalwarePath(), records[1]);
    if (records[0].hashes.MemoryBytes() == 0) std::abort();  // must not be a mapping
  }
  return records[black ? 0 : 1];
}

// The lists as a load finds them: mapped from their indexes.
const ListSlot& LoadedSlot(bool black) {
  static ListSlot slots[2];
  if (slots[0].loaded_time == 0) {
    slots[0].data_path = BlackPath();
    slots[1].data_path = MalwarePath();
    ReloadIfNewer(slots[0]);
    ReloadIfNewer(slots[1]);
  }
  return slots[black ? 0 : 1];
}

// A URL check with both lists loaded, allocating nothing: trim, the 35 digests side by side,
// lookups of the digests in both lists. Argument 0: what Vetrin_CheckUrl does (the widest MD5
// form this CPU runs, both lists in one pass); 1: the same with the scalar MD5 (a baseline);
// 2: the widest form, the lists one after the other (the baseline of the one-pass lookups);
// 3: as 0, with the lists parsed into memory instead of mapped from their indexes (the form
// before the index).
void BM_CheckUrlMiss35(benchmark::State& state) {
  const auto lanes = state.range(0) == 1 ? md5::Lanes::kScalar : md5::Lanes::kAuto;
  const bool one_pass = state.range(0) != 2;
  const bool parsed = state.range(0) == 3;
  const HashData2& black = parsed ? ParsedList(true) : LoadedSlot(true).record;
  const HashData2& malware = parsed ? ParsedList(false) : LoadedSlot(false).record;
  if (!parsed && black.hashes.MemoryBytes() != 0) state.SkipWithError("the lists are not mapped");
  const std::vector<std::string> urls = MissUrls();
  size_t next = 0, listed = 0;
  UrlDigests digests;
  const std::locale locale;
  const auto& ctype = std::use_facet<std::ctype<char>>(locale);
  for (auto _ : state) {
    const std::string_view url = TrimSpace(urls[next++ % urls.size()], ctype);
    if (BuildUrlDigests(url, digests, lanes) &&
        (one_pass ? ContainsAnyDigestInEither(black, malware, digests)
                  : ContainsAnyDigest(black, digests) || ContainsAnyDigest(malware, digests)))
      ++listed;
    if (digests.count != 35) state.SkipWithError("not 35 lookup expressions");
  }
  if (listed) state.SkipWithError("a miss URL was listed");
}
BENCHMARK(BM_CheckUrlMiss35)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

// What Vetrin_CheckUrl does today: the URL trimmed into a string, the 35 digests as texts in a
// deque, each list parsing them back (the texts' allocations are the difference).
void BM_CheckUrlMiss35Texts(benchmark::State& state) {
  const ListSlot& black = LoadedSlot(true);
  const ListSlot& malware = LoadedSlot(false);
  const std::vector<std::string> urls = MissUrls();
  size_t next = 0, listed = 0;
  for (auto _ : state) {
    const std::locale locale;
    const std::string trimmed(
        TrimSpace(urls[next++ % urls.size()], std::use_facet<std::ctype<char>>(locale)));
    std::deque<std::string> hash_texts;
    if (BuildUrlHashes(trimmed, hash_texts) &&
        (ContainsAnyHash(black.record, hash_texts) || ContainsAnyHash(malware.record, hash_texts)))
      ++listed;
    if (hash_texts.size() != 35) state.SkipWithError("not 35 lookup expressions");
  }
  if (listed) state.SkipWithError("a miss URL was listed");
}
BENCHMARK(BM_CheckUrlMiss35Texts)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_LoadListFile(benchmark::State& state) {
  for (auto _ : state) {
    HashData2 record;
    LoadListFile(BlackPath(), record);
    if (record.hashes.size() != kListSize) state.SkipWithError("short load");
  }
}
BENCHMARK(BM_LoadListFile)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// What a load costs with the index: open, map, the header's and the bucket index's checksum.
void BM_MapListIndex(benchmark::State& state) {
  struct stat data;
  if (stat(BlackPath().c_str(), &data) != 0) std::abort();
  for (auto _ : state) {
    HashData2 record;
    if (MapListIndex(ListIndexPath(BlackPath()), data, &record) != ListIndexLoad::kMapped ||
        record.hashes.size() != kListSize)
      state.SkipWithError("the index was not mapped");
  }
}
BENCHMARK(BM_MapListIndex)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

void BM_BaselineBoostTextIarchive(benchmark::State& state) {
  for (auto _ : state) {
    BoostRecord record;
    std::ifstream in(BlackPath(), std::ios::binary);
    boost::archive::text_iarchive archive(in);
    archive >> record;
    if (record.hashes.size() != kListSize) state.SkipWithError("short load");
  }
}
BENCHMARK(BM_BaselineBoostTextIarchive)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// A whole list in service order (not sorted) through insert(), then the first lookup.
void BM_HashSetInsertShuffled1M(benchmark::State& state) {
  std::mt19937_64 random(3);
  std::vector<std::string> texts;
  for (size_t i = 0; i < kListSize; ++i) texts.push_back(RandomHex(random));
  for (auto _ : state) {
    HashSet set;
    for (const std::string& text : texts) set.insert(text);
    benchmark::DoNotOptimize(set.contains(texts[0]));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kListSize));
}
BENCHMARK(BM_HashSetInsertShuffled1M)->Unit(benchmark::kMillisecond);

// A change set of 1,000 additions and 1,000 removals applied to a 1M list, then a lookup.
void BM_HashSetSmallChangeSet(benchmark::State& state) {
  HashData2 record;
  LoadListFile(BlackPath(), record);
  std::vector<std::string> present;
  record.hashes.ForEach([&](std::string_view text) {
    if (present.size() < 1000) present.emplace_back(text);
  });
  std::mt19937_64 random(11);
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      record.hashes.insert(RandomHex(random));
      record.hashes.erase(present[static_cast<size_t>(i)]);
    }
    benchmark::DoNotOptimize(record.hashes.contains(present[0]));
  }
}
BENCHMARK(BM_HashSetSmallChangeSet)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  g_folder =
      std::filesystem::temp_directory_path().string() + "/vetrin_bench." + std::to_string(getpid());
  std::filesystem::create_directories(g_folder);
  WriteList(BlackPath(), "goog-black-hash", 1);
  WriteList(MalwarePath(), "goog-malware-hash", 2);

  // Resident memory of two loaded slots, before anything else stays allocated.
  {
    const long before = ResidentBytes();
    ListSlot black, malware;
    black.data_path = BlackPath();
    malware.data_path = MalwarePath();
    ReloadIfNewer(black);
    ReloadIfNewer(malware);
    const long after = ResidentBytes();
    std::printf(
        "memory: %zu + %zu hash texts loaded, resident memory grew by %ld bytes: %.2f bytes "
        "per text (set's own count: %.2f)\n",
        black.record.hashes.size(), malware.record.hashes.size(), after - before,
        static_cast<double>(after - before) / (2.0 * kListSize),
        static_cast<double>(black.record.hashes.MemoryBytes() +
                            malware.record.hashes.MemoryBytes()) /
            (2.0 * kListSize));
    std::fflush(stdout);
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(g_folder);
  return 0;
}
