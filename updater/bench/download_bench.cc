// SPDX-License-Identifier: Apache-2.0
// Downloads one URL with DownloadFile and prints "<seconds> <bytes> <peak resident KiB>", so
// that scripts/bench.d can set it beside `curl -o` on the same file in the same run.
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "download.h"
#include "settings.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s URL DESTINATION\n", argv[0]);
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  std::string error;
  bool downloaded =
      DownloadFile(argv[1], argv[2], kDownloadTimeoutSeconds, MaxPackageBytes(), {}, &error);
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (!downloaded) {
    std::fprintf(stderr, "download failed: %s\n", error.c_str());
    return 1;
  }
  struct stat status;
  struct rusage usage;
  if (stat(argv[2], &status) != 0 || getrusage(RUSAGE_SELF, &usage) != 0) return 1;
  std::printf("%.6f %lld %ld\n", elapsed.count(), static_cast<long long>(status.st_size),
              usage.ru_maxrss);
  return 0;
}
