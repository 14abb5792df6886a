// vetrin: a host of libvetrin.so for the command line. It loads the library from its own
// folder like any host, so its lists live in gsb/ beside this executable.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <locale>
#include <string>
#include <vector>

#include "list_file.h"
#include "lookup_expressions.h"
#include "md5.h"
#include "program_folder.h"

namespace {

constexpr char kUsage[] =
    "Usage: vetrin check [URL...]\n"
    "  or:  vetrin load\n"
    "  or:  vetrin hashes URL\n"
    "  or:  vetrin update\n"
    "  or:  vetrin --help\n"
    "Checks URLs against the Safe Browsing lists through libvetrin.so, loaded from this\n"
    "program's folder. The lists are gsb/black.dat and gsb/malware.dat beside this program.\n"
    "\n"
    "Commands:\n"
    "  check    prints listed<TAB>URL or clean<TAB>URL for each URL (URLs from standard\n"
    "           input, one a line, when none given)\n"
    "  load     loads both lists and prints the result (1 or 0)\n"
    "  hashes   prints HASH<TAB>EXPRESSION for each lookup expression of URL\n"
    "  update   updates both lists from the service and shows them\n";

int UsageError(const char* message) {
  std::fprintf(stderr, "vetrin: %s\n%s", message, kUsage);
  return 2;
}

/// The library beside this program; null (after saying why) when it cannot be loaded.
void* OpenLibrary() {
  std::string path = ProgramFolder() + "/libvetrin.so";
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr)
    std::fprintf(stderr, "vetrin: cannot load %s: %s\n", path.c_str(), dlerror());
  return library;
}

template <class Function>
Function* Find(void* library, const char* name) {
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) std::fprintf(stderr, "vetrin: libvetrin.so has no %s\n", name);
  return reinterpret_cast<Function*>(symbol);
}

int Check(const std::vector<std::string>& urls, bool fromInput) {
  void* library = OpenLibrary();
  if (library == nullptr) return 1;
  auto* checkUrl = Find<unsigned char(const char*)>(library, "Vetrin_CheckUrl");
  if (checkUrl == nullptr) return 1;
  auto check = [&](const std::string& url) {
    std::cout << (checkUrl(url.c_str()) ? "listed\t" : "clean\t") << url << '\n';
  };
  if (fromInput) {
    std::string line;
    while (std::getline(std::cin, line)) check(line);
  } else {
    for (const std::string& url : urls) check(url);
  }
  std::cout.flush();
  return 0;
}

int Load() {
  void* library = OpenLibrary();
  if (library == nullptr) return 1;
  auto* loadData = Find<unsigned char()>(library, "Vetrin_LoadData");
  if (loadData == nullptr) return 1;
  unsigned char loaded = loadData();
  std::printf("%d\n", loaded);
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

int Update() {
  void* library = OpenLibrary();
  if (library == nullptr) return 1;
  auto* update = Find<void()>(library, "Vetrin_Update");
  if (update == nullptr) return 1;
  update();
  for (const char* list : {"black", "malware"}) {
    std::string path = DataFolder() + "/" + list + ".dat";
    HashData2 record;
    LoadListFile(path, record);
    if (record.HasData()) {
      std::printf("%s\t%s\tversion %d.%d\t%zu hash texts\n", list, record.name.c_str(),
                  record.majorVersion, record.minorVersion, record.hashes.size());
    } else {
      std::printf("%s\tno data (%s)\n", list, path.c_str());
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return UsageError("no command given");
  const std::string command = args[0];
  args.erase(args.begin());
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (command == "check") return Check(args, args.empty());
  if (command == "load") return args.empty() ? Load() : UsageError("load takes no arguments");
  if (command == "hashes")
    return args.size() == 1 ? Hashes(args[0]) : UsageError("hashes takes one URL");
  if (command == "update") return args.empty() ? Update() : UsageError("update takes no arguments");
  return UsageError(("unknown command: " + command).c_str());
}
