// SPDX-License-Identifier: Apache-2.0
// List update speed with two whole lists of 1,000,000 "+" lines each:
// - the update parser alone on a body in memory, read as the exchange reads it, against
//   reading the same lines without applying them (the baseline);
// - Vetrin_Update for both lists (exchange, parse, apply, save) through libvetrin.so against
//   the local list service over loopback, against fetching the same two answers without
//   parsing them, and against the previous build's libvetrin.so (the file that the environment
//   variable VETRIN_BASELINE_LIBRARY names; skipped without it). Vetrin_Update keeps its lists
//   in gsb/ beside this program, which is removed before each run so that both lists come
//   whole.
// - the same Vetrin_Update over https (the stand-in with a certificate of a CA made for the
//   run), against the plain one above in the same run; and the two exchanges alone (connect,
//   read, parse and apply both whole lists, no data file written), over https against http,
//   each with the stand-in's own CPU time (it shares the machine's cores with the client).
// Run with --benchmark_enable_random_interleaving=true (as scripts/bench.d does), so that the
// repetitions of every figure and of its baseline alternate and meet the same load.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "answer_lines.h"
#include "hash_list.h"
#include "http_exchange.h"
#include "list_file.h"
#include "program_folder.h"
#include "standin_server.h"
#include "tls_certificates.h"
#include "update_parser.h"

namespace {

constexpr int kListSize = 1000000;

/// A body in memory, handed to a LineReader in pieces of at most 16 KiB (a TLS record).
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(const std::string& text) : text_(text) {}
  size_t ReadSome(char* buffer, size_t size) override {
    const size_t count = std::min({size, text_.size() - at_, size_t{16384}});
    std::memcpy(buffer, text_.data() + at_, count);
    at_ += count;
    return count;
  }

 private:
  const std::string& text_;
  size_t at_ = 0;
};

/// A whole-list answer of kListSize random 32-hex texts, in random order or ascending.
std::string MakeWholeListBody(bool ascending) {
  std::mt19937_64 random(7);
  static const char kDigits[] = "0123456789abcdef";
  std::vector<std::string> texts(kListSize, std::string(32, '0'));
  for (std::string& text : texts) {
    uint64_t high = random(), low = random();
    for (int j = 0; j < 16; ++j) text[j] = kDigits[(high >> (4 * j)) & 0xf];
    for (int j = 0; j < 16; ++j) text[16 + j] = kDigits[(low >> (4 * j)) & 0xf];
  }
  if (ascending) std::sort(texts.begin(), texts.end());
  std::string body = "[goog-black-hash 1.1]\n";
  body.reserve(22 + 34u * kListSize + 1);
  for (const std::string& text : texts) body += "+" + text + "\n";
  return body + "\n";
}

std::string& WholeListBody() {
  static std::string body = MakeWholeListBody(false);
  return body;
}

std::string& AscendingWholeListBody() {
  static std::string body = MakeWholeListBody(true);
  return body;
}

void ParseWholeList(benchmark::State& state, std::string& body) {
  for (auto _ : state) {
    HashData2 record;
    record.name = "goog-black-hash";
    MemorySource source(body);
    LineReader lines(source);
    if (!ParseUpdateResponse(lines, record)) state.SkipWithError("answer refused");
    // The set merges logged inserts lazily; the count makes the merge part of the run.
    benchmark::DoNotOptimize(record.hashes.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
// The service's order is its own: random order is the case the figure is taken from.
void BM_ParseWholeList(benchmark::State& state) {
  ParseWholeList(state, WholeListBody());
}
BENCHMARK(BM_ParseWholeList)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

void BM_ParseWholeListAscending(benchmark::State& state) {
  ParseWholeList(state, AscendingWholeListBody());
}
BENCHMARK(BM_ParseWholeListAscending)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

void BM_BaselineReadLinesOnly(benchmark::State& state) {
  std::string& body = WholeListBody();
  for (auto _ : state) {
    MemorySource source(body);
    LineReader lines(source);
    size_t count = 0;
    std::string_view line;
    while (lines.Next(&line) == LineStatus::kLine) count += !line.empty();
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_BaselineReadLinesOnly)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

/// Asks for both whole lists once, so that the stand-in has built its answers before any run.
bool WarmUp(const std::string& host, const ExchangeOptions& options) {
  for (const char* name : {"goog-black-hash", "goog-malware-hash"}) {
    HashData2 record;
    record.name = name;
    std::string error;
    if (!ExchangeUpdate(record, SplitServiceHost(host), "bench", &error, options)) {
      std::cerr << "warming up " << host << ": " << error << "\n";
      return false;
    }
  }
  return true;
}

std::optional<pelmo_testing::StandinServer>& Service() {
  static std::optional<pelmo_testing::StandinServer> service =
      []() -> std::optional<pelmo_testing::StandinServer> {
    std::string error;
    auto started = pelmo_testing::StandinServer::Start(
        "list_service.py", {"--generate", std::to_string(kListSize)}, &error);
    if (!started) std::cerr << "list service: " << error << "\n";
    if (!started || !WarmUp(started->host_and_port(), {})) return std::nullopt;
    return started;
  }();
  return service;
}

/// The same lists served over https, and the CA file that its certificate chains to.
struct TlsService {
  pelmo_testing::TestCertificateAuthority authority;
  pelmo_testing::StandinServer server;
  std::string host() const { return "https://" + server.host_and_port(); }
  ExchangeOptions options() const { return {authority.certificate_path(), std::nullopt}; }
};

std::optional<TlsService>& HttpsService() {
  static std::optional<TlsService> service = []() -> std::optional<TlsService> {
    std::string error;
    auto authority = pelmo_testing::TestCertificateAuthority::Create("Vetrin bench CA", &error);
    auto issued = authority ? authority->Issue("localhost", "IP:127.0.0.1", &error) : std::nullopt;
    auto started = issued ? pelmo_testing::StandinServer::Start(
                                "list_service.py",
                                {"--generate", std::to_string(kListSize), "--tls-cert",
                                 issued->certificate_path, "--tls-key", issued->key_path},
                                &error)
                          : std::nullopt;
    if (!started) {
      std::cerr << "https list service: " << error << "\n";
      return std::nullopt;
    }
    TlsService tls{std::move(*authority), std::move(*started)};
    if (!WarmUp(tls.host(), tls.options())) return std::nullopt;
    return tls;
  }();
  return service;
}

/// User and system CPU time of a process, all its threads (those that ended included), in
/// seconds; the stand-in answers each request on a thread of its own.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t end_of_name = text.rfind(')');
  if (end_of_name == std::string::npos) return 0;
  std::istringstream fields(text.substr(end_of_name + 2));
  std::string field;
  double ticks = 0;
  // Fields 14 and 15 of the line (utime, stime), counted after the name as 12 and 13.
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i >= 12) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

/// Bytes of one whole answer (headers and body), read without parsing.
size_t FetchRaw(const std::string& list) {
  const std::string port = std::to_string(Service()->port());
  boost::asio::ip::tcp::iostream connection("127.0.0.1", port);
  connection << "GET /safebrowsing/update?client=api&apikey=bench&version=" << list
             << ":1:-1 HTTP/1.1\r\nHost: 127.0.0.1:" << port << "\r\n\r\n"
             << std::flush;
  // Read from the socket itself in 64 KiB pieces.
  const int socket = connection.socket().native_handle();
  static char buffer[1 << 16];
  size_t total = 0;
  while (true) {
    const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
    if (got > 0) {
      total += static_cast<size_t>(got);
    } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      pollfd ready{socket, POLLIN, 0};
      ::poll(&ready, 1, -1);
    } else {
      return total;
    }
  }
}

void BM_BaselineFetchBothListsRaw(benchmark::State& state) {
  if (!Service()) return state.SkipWithError("no list service");
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = FetchRaw("goog-black-hash") + FetchRaw("goog-malware-hash");
  }
  state.counters["answer_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_BaselineFetchBothListsRaw)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

/// Vetrin_Update of a libvetrin.so, loaded once per path and never unloaded.
using UpdateFunction = void (*)();
UpdateFunction LoadUpdate(const std::string& library, std::string* error) {
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  void* update = handle != nullptr ? ::dlsym(handle, "Vetrin_Update") : nullptr;
  if (update == nullptr) *error = library + ": " + ::dlerror();
  return reinterpret_cast<UpdateFunction>(update);
}

/// Vetrin_Update of `library` for both whole lists from the service at `host`, each run with
/// no lists.
void UpdateBothWholeLists(benchmark::State& state, const std::string& library,
                          const std::string& host) {
  std::string error;
  const UpdateFunction update = LoadUpdate(library, &error);
  if (update == nullptr) return state.SkipWithError(error.c_str());
  ::setenv("VETRIN_SERVICE_HOST", host.c_str(), 1);
  ::setenv("VETRIN_API_KEY", "bench", 1);
  const std::string folder = DataFolder();
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(folder);
    state.ResumeTiming();
    update();
  }
  HashData2 black, malware;
  LoadListFile(folder + "/black.dat", black);
  LoadListFile(folder + "/malware.dat", malware);
  if (black.hashes.size() != kListSize || malware.hashes.size() != kListSize) {
    state.SkipWithError("the lists were not stored whole");
  }
  std::filesystem::remove_all(folder);
}

void BM_VetrinUpdateBothWholeLists(benchmark::State& state) {
  if (!Service()) return state.SkipWithError("no list service");
  UpdateBothWholeLists(state, VETRIN_LIBRARY_PATH, Service()->host_and_port());
}
BENCHMARK(BM_VetrinUpdateBothWholeLists)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

void BM_VetrinUpdateBothWholeListsBaseline(benchmark::State& state) {
  const char* baseline = ::getenv("VETRIN_BASELINE_LIBRARY");
  if (baseline == nullptr || *baseline == '\0')
    return state.SkipWithError("VETRIN_BASELINE_LIBRARY names no previous build");
  if (!Service()) return state.SkipWithError("no list service");
  UpdateBothWholeLists(state, baseline, Service()->host_and_port());
}
BENCHMARK(BM_VetrinUpdateBothWholeListsBaseline)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

/// Both lists' exchanges into fresh records, nothing saved: what the transport changes. The
/// counter stand_in_cpu_s is the stand-in's CPU time over the same runs.
void ExchangeBothWholeLists(benchmark::State& state, const std::string& host,
                            const ExchangeOptions& options, pid_t stand_in) {
  const ServiceAddress address = SplitServiceHost(host);
  size_t texts = 0;
  const double stand_in_before = ProcessCpuSeconds(stand_in);
  for (auto _ : state) {
    texts = 0;
    for (const char* name : {"goog-black-hash", "goog-malware-hash"}) {
      HashData2 record;
      record.name = name;
      std::string error;
      if (!ExchangeUpdate(record, address, "bench", &error, options)) {
        return state.SkipWithError(error.c_str());
      }
      texts += record.hashes.size();
    }
  }
  state.counters["stand_in_cpu_s"] = benchmark::Counter(
      ProcessCpuSeconds(stand_in) - stand_in_before, benchmark::Counter::kAvgIterations);
  if (texts != 2 * kListSize) state.SkipWithError("the lists did not come whole");
}

void BM_ExchangeBothWholeLists(benchmark::State& state) {
  if (!Service()) return state.SkipWithError("no list service");
  ExchangeBothWholeLists(state, Service()->host_and_port(), {}, Service()->pid());
}
BENCHMARK(BM_ExchangeBothWholeLists)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

void BM_ExchangeBothWholeListsHttps(benchmark::State& state) {
  if (!HttpsService()) return state.SkipWithError("no https list service");
  ExchangeBothWholeLists(state, HttpsService()->host(), HttpsService()->options(),
                         HttpsService()->server.pid());
}
BENCHMARK(BM_ExchangeBothWholeListsHttps)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

void BM_VetrinUpdateBothWholeListsHttps(benchmark::State& state) {
  if (!HttpsService()) return state.SkipWithError("no https list service");
  ::setenv("VETRIN_CA_FILE", HttpsService()->authority.certificate_path().c_str(), 1);
  UpdateBothWholeLists(state, VETRIN_LIBRARY_PATH, HttpsService()->host());
  ::unsetenv("VETRIN_CA_FILE");
}
BENCHMARK(BM_VetrinUpdateBothWholeListsHttps)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

}  // namespace

BENCHMARK_MAIN();
