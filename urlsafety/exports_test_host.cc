// SPDX-License-Identifier: Apache-2.0
// A host of libvetrin.so for the tests: loads the library from its own folder (or from the
// path after a leading --library) and runs the steps given as arguments in one process,
// printing one line per call of an export.
//   [--library PATH], then steps:
//   load | check URL | check-null | update | install SOURCE NAME MTIME | remove NAME
//   | overlap URL | peak-memory
// install copies SOURCE to gsb/NAME beside this program and sets its last-write time. overlap
// runs Vetrin_Update on a second thread while this one checks URL again and again until the
// update has returned, then prints "overlap" with how often the check gave 0 and gave 1 (a
// browser's use: checks go on while the lists update). peak-memory prints "peak-memory KB", the
// most memory the process has held resident so far (VmHWM).
#include <dlfcn.h>
#include <utime.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "program_folder.h"

int main(int argc, char** argv) {
  std::string library = ProgramFolder() + "/libvetrin.so";
  int first = 1;
  if (argc > 2 && std::string(argv[1]) == "--library") {
    library = argv[2];
    first = 3;
  }
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  auto* load_data = reinterpret_cast<unsigned char (*)()>(dlsym(handle, "Vetrin_LoadData"));
  auto* check_url =
      reinterpret_cast<unsigned char (*)(const char*)>(dlsym(handle, "Vetrin_CheckUrl"));
  auto* update = reinterpret_cast<void (*)()>(dlsym(handle, "Vetrin_Update"));
  if (load_data == nullptr || check_url == nullptr || update == nullptr) return 1;

  for (int i = first; i < argc; ++i) {
    const std::string step = argv[i];
    auto argument = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (step == "load") {
      std::printf("load %d\n", load_data());
    } else if (step == "check") {
      std::printf("check %d\n", check_url(argument().c_str()));
    } else if (step == "check-null") {
      std::printf("check-null %d\n", check_url(nullptr));
    } else if (step == "update") {
      update();
      std::printf("update\n");
    } else if (step == "install") {
      const std::string source = argument();
      const std::string target = DataFolder() + "/" + argument();
      const long seconds = std::stol(argument());
      std::ifstream in(source, std::ios::binary);
      std::ofstream out(target, std::ios::binary | std::ios::trunc);
      out << in.rdbuf();
      out.close();
      struct utimbuf times = {seconds, seconds};
      if (!in || !out || utime(target.c_str(), &times) != 0) return 1;
    } else if (step == "overlap") {
      const std::string url = argument();
      std::atomic<bool> updating{true};
      std::thread updater([&] {
        update();
        updating = false;
      });
      long results[2] = {0, 0};
      while (updating) ++results[check_url(url.c_str()) ? 1 : 0];
      updater.join();
      std::printf("overlap %ld %ld\n", results[0], results[1]);
    } else if (step == "peak-memory") {
      std::ifstream status("/proc/self/status");
      std::string line;
      while (std::getline(status, line) && line.rfind("VmHWM:", 0) != 0) {
      }
      std::printf("peak-memory %ld\n", line.empty() ? -1L : std::atol(line.c_str() + 6));
    } else if (step == "remove") {
      std::remove((DataFolder() + "/" + argument()).c_str());
    } else {
      std::fprintf(stderr, "unknown step %s\n", step.c_str());
      return 2;
    }
    std::fflush(stdout);
  }
  dlclose(handle);
  return 0;
}
