// SPDX-License-Identifier: Apache-2.0
// Installing a signed package (signature check, staging, syncing and backups included) against
// `unzip -o -q` of the same archive into a folder that already holds the previous release (so
// that every file is replaced), with and without a `sync` after it, each run as a child process
// so that its peak memory can be read. The same installation without syncing shows what
// syncing costs.
//
//   install_bench --public-key=HEX --package=ZIP [--package=ZIP...] [benchmark flags]
//   install_bench --public-key=HEX --package=ZIP --install-into=FOLDER
//
// The second form installs once, in this process, so that `strace -c -f` can count the
// installation's system calls against those of `unzip -o -q`.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "install_package.h"

extern char** environ;

namespace {

PackagePublicKey g_key;

struct ChildRun {
  bool ok = false;
  long peak_kib = 0;
};

ChildRun Reap(pid_t pid) {
  ChildRun run;
  int status = 0;
  struct rusage usage = {};
  if (wait4(pid, &status, 0, &usage) != pid) return run;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.peak_kib = usage.ru_maxrss;
  return run;
}

template <bool kSync>
ChildRun InstallInChild(const std::string& package, const std::string& folder) {
  pid_t pid = fork();
  if (pid == 0) {
    std::string error;
    InstallOptions options;
    options.sync = kSync;
    bool installed = InstallPackage(package, folder, g_key, options, nullptr, &error);
    if (!installed) fprintf(stderr, "install failed: %s\n", error.c_str());
    _exit(installed ? 0 : 1);
  }
  return pid > 0 ? Reap(pid) : ChildRun();
}

ChildRun UnzipInChild(const std::string& package, const std::string& folder) {
  std::vector<std::string> words = {"unzip", "-o", "-q", package, "-d", folder};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "unzip", nullptr, nullptr, argv.data(), environ) != 0) return {};
  return Reap(pid);
}

// unzip leaves its files in the page cache; the sync that follows makes them as durable as the
// installation makes its own.
ChildRun UnzipAndSyncInChild(const std::string& package, const std::string& folder) {
  ChildRun run = UnzipInChild(package, folder);
  sync();
  return run;
}

template <ChildRun (*Install)(const std::string&, const std::string&)>
void RunInstallations(benchmark::State& state, const std::string& package) {
  const std::string folder = std::filesystem::temp_directory_path() / "pelmo-install-bench";
  long peak_kib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The previous release: the same files, each of which the installation replaces.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directory(folder);
    if (!UnzipInChild(package, folder).ok) {
      state.SkipWithError("cannot lay out the previous release");
      break;
    }
    sync();
    state.ResumeTiming();
    ChildRun run = Install(package, folder);
    if (!run.ok) {
      state.SkipWithError("installation failed");
      break;
    }
    peak_kib = std::max(peak_kib, run.peak_kib);
  }
  std::filesystem::remove_all(folder);
  state.counters["package_MiB"] =
      static_cast<double>(std::filesystem::file_size(package)) / (1024.0 * 1024.0);
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_kib) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::vector<std::string> packages;
  std::string install_into;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument.rfind("--package=", 0) == 0) {
      packages.push_back(argument.substr(10));
    } else if (argument.rfind("--install-into=", 0) == 0) {
      install_into = argument.substr(15);
    } else if (argument.rfind("--public-key=", 0) == 0) {
      auto key = ParsePackagePublicKey(argument.substr(13));
      if (!key) {
        fprintf(stderr, "--public-key needs 64 hexadecimal characters\n");
        return 2;
      }
      g_key = *key;
    } else {
      fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (packages.empty()) {
    fprintf(stderr, "usage: install_bench --public-key=HEX --package=ZIP...\n");
    return 2;
  }
  if (!install_into.empty()) {
    std::string error;
    for (const std::string& package : packages) {
      if (!InstallPackage(package, install_into, g_key, InstallOptions(), nullptr, &error)) {
        fprintf(stderr, "install failed: %s\n", error.c_str());
        return 1;
      }
    }
    return 0;
  }
  for (const std::string& package : packages) {
    const std::string name = std::filesystem::path(package).filename();
    benchmark::RegisterBenchmark(("unzip/" + name).c_str(), RunInstallations<UnzipInChild>, package)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("unzip+sync/" + name).c_str(),
                                 RunInstallations<UnzipAndSyncInChild>, package)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("InstallPackage/" + name).c_str(),
                                 RunInstallations<InstallInChild<true>>, package)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("InstallPackageWithoutSync/" + name).c_str(),
                                 RunInstallations<InstallInChild<false>>, package)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
