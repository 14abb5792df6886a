// SPDX-License-Identifier: Apache-2.0
// The exports and the vetrin tool, run as separate host processes from a folder of their own,
// as a browser would load the library.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "list_file.h"
#include "list_slot.h"
#include "list_table.h"
#include "lookup_expressions.h"
#include "temp_folder.h"
#include "vetrin_host_folder.h"

namespace {

using pelmo_testing::ChildProcess;
using pelmo_testing::TempFolder;

constexpr auto kTimeout = std::chrono::seconds(60);

struct ProgramRun {
  int status = -1;
  std::string output;
};

/// A folder holding the host programs and libvetrin.so, with a gsb/ folder and a few prepared
/// list files (in staging/) that the host can install into gsb/. The tests name the black and
/// the malware list; every further list of kLists has a data file without texts in gsb/ from the
/// start, so that it leaves their answers as they are.
class HostFolder {
 public:
  HostFolder()
      : folder_(pelmo_testing::MakeVetrinHostFolder(
            {VETRIN_LIBRARY_PATH, VETRIN_TOOL_PATH, VETRIN_HOST_PATH})) {
    std::filesystem::create_directory(folder_.Path("staging"));
    for (size_t i = 2; i < kListCount; ++i) {
      std::filesystem::copy_file(MakeList(kLists[i].name, {}),
                                 folder_.Path("gsb/") + kLists[i].file);
    }
  }

  /// Writes a list file that holds the first hash text of each URL (its host + "/").
  std::string MakeList(const std::string& name, const std::vector<std::string>& urls,
                       int minorVersion = 1) {
    HashData2 record;
    record.minorVersion = minorVersion;
    record.name = name;
    for (const std::string& url : urls) {
      std::deque<std::string> hashes;
      EXPECT_TRUE(BuildUrlHashes(url, hashes)) << url;
      record.hashes.insert(hashes.front());
    }
    const std::string path = folder_.Path("staging/" + std::to_string(++lists_) + ".dat");
    EXPECT_TRUE(SaveListFile(path, record));
    return path;
  }

  ProgramRun Start(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{folder_.Path(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess::Options options;
    options.environment = environment_;
    if (environment_.count("VETRIN_DATA_FOLDER") == 0) {
      options.unset_environment.push_back("VETRIN_DATA_FOLDER");
    }
    options.capture_stdout = true;
    std::string error;
    auto child = ChildProcess::Start(argv, options, &error);
    EXPECT_TRUE(child) << error;
    ProgramRun run;
    if (!child) return run;
    run.output = child->ReadAll(kTimeout);
    run.status = child->Wait(kTimeout).value_or(-1);
    return run;
  }

  /// Runs the test host with these steps and returns its output.
  std::string Host(const std::vector<std::string>& steps) {
    ProgramRun run = Start("exports_test_host", steps);
    EXPECT_EQ(run.status, 0) << run.output;
    return run.output;
  }

  const TempFolder& folder() const { return folder_; }
  /// The programs' environment: VETRIN_DATA_FOLDER names gsb/ here unless a test removes it.
  std::map<std::string, std::string>& environment() { return environment_; }

 private:
  TempFolder folder_;
  std::map<std::string, std::string> environment_ =
      pelmo_testing::VetrinDataFolderEnvironment(folder_.path());
  int lists_ = 0;
};

const std::string kBlackUrl = "http://black.example/login.html";
const std::string kMalwareUrl = "http://malware.example/";
const std::string kCleanUrl = "http://clean.example/";

TEST(ExportsTest, AnswersFromBothListsWithTrimmingAndNonHttpUrls) {
  HostFolder host;
  const std::string black = host.MakeList("goog-black-hash", {kBlackUrl});
  const std::string malware = host.MakeList("goog-malware-hash", {kMalwareUrl});
  EXPECT_EQ(host.Host({"install",     black,
                       "black.dat",   "1700000000",  //
                       "install",     malware,
                       "malware.dat", "1700000000",  //
                       "load",        "check",
                       kBlackUrl,     "check",
                       kMalwareUrl,  //
                       "check",       "http://sub.black.example/other?x",
                       "check",       kCleanUrl,  //
                       "check",       " \t" + kBlackUrl + "\r\n",
                       "check",       "HTTP://black.example/",
                       "check",       "https://black.example/",
                       "check",       "black.example/",
                       "check",       "",
                       "check-null"}),
            "load 1\ncheck 1\ncheck 1\ncheck 1\ncheck 0\ncheck 1\ncheck 1\ncheck 0\ncheck 0\n"
            "check 0\ncheck-null 0\n");
}

TEST(ExportsTest, WithoutDataFilesNothingIsListedUntilTheFilesAppear) {
  HostFolder host;
  const std::string black = host.MakeList("goog-black-hash", {kBlackUrl});
  const std::string malware = host.MakeList("goog-malware-hash", {kMalwareUrl});
  EXPECT_EQ(host.Host({"check", kBlackUrl, "load", "check", kBlackUrl,   //
                       "install", malware, "malware.dat", "1700000000",  //
                       "check", kMalwareUrl,                             //
                       "install", black, "black.dat", "1700000000",      //
                       "check", kBlackUrl}),
            "check 0\nload 0\ncheck 0\ncheck 1\ncheck 1\n");
}

// With only the black file present, loading refuses and loads nothing: a different black file
// of the same time is what the next check reads.
TEST(ExportsTest, OnlyOneFilePresentLoadsNothingButTheCheckLoadsIt) {
  HostFolder host;
  const std::string first = host.MakeList("goog-black-hash", {kMalwareUrl});
  const std::string second = host.MakeList("goog-black-hash", {kBlackUrl});
  EXPECT_EQ(host.Host({"install", first, "black.dat", "1700000000", "load",  //
                       "install", second, "black.dat", "1700000000",         //
                       "check", kBlackUrl, "check", kMalwareUrl, "load"}),
            "load 0\ncheck 1\ncheck 0\nload 0\n");
}

TEST(ExportsTest, LoadedListsAreReplacedOnlyByLoadAndOnlyWhenNewer) {
  HostFolder host;
  const std::string black = host.MakeList("goog-black-hash", {kBlackUrl});
  const std::string malware = host.MakeList("goog-malware-hash", {kMalwareUrl});
  const std::string new_black = host.MakeList("goog-black-hash", {kCleanUrl}, 2);
  const std::string other_black = host.MakeList("goog-black-hash", {kMalwareUrl}, 3);
  const std::string damaged = host.folder().Path("staging/damaged.dat");
  ASSERT_TRUE(pelmo_testing::WriteFileBytes(damaged, "22 serialization::archive 4 0 0 1 7 15 g"));
  EXPECT_EQ(
      host.Host({"install", black,         "black.dat",   "1700000000",  //
                 "install", malware,       "malware.dat", "1700000000", "load",
                 "load",    "check",       kBlackUrl,                    // loaded: listed
                 "install", new_black,      "black.dat",   "1700000005",  //
                 "check",   kBlackUrl,  // the check does not reload
                 "load",    "check",       kBlackUrl,     "check",      kCleanUrl,  // the load does
                 "install", other_black,    "black.dat",   "1700000005",  // same time: kept
                 "load",    "check",       kCleanUrl,                    //
                 "install", damaged,       "black.dat",   "1700000009",  // newer but damaged: kept
                 "load",    "check",       kCleanUrl,                    //
                 "remove",  "malware.dat", "load",        "check",      kMalwareUrl}),
      "load 1\nload 1\ncheck 1\ncheck 1\nload 1\ncheck 0\ncheck 1\nload 1\ncheck 1\nload 1\n"
      "check 1\nload 0\ncheck 1\n");
}

// The lists belong to the host program: they are read from gsb/ beside its executable, not from
// gsb/ beside the library.
TEST(ExportsTest, ListsLieBesideTheHostWhereverTheLibraryLies) {
  if (*VETRIN_DATA_FOLDER_DEFAULT != '\0') {
    GTEST_SKIP() << "this build keeps the lists in " << VETRIN_DATA_FOLDER_DEFAULT
                 << ", not beside the host";
  }
  HostFolder host;
  host.environment().erase("VETRIN_DATA_FOLDER");
  const std::string black = host.MakeList("goog-black-hash", {kBlackUrl});
  const std::string malware = host.MakeList("goog-malware-hash", {kMalwareUrl});
  const std::string other = host.MakeList("goog-black-hash", {kCleanUrl});
  namespace fs = std::filesystem;
  fs::create_directories(host.folder().Path("lib/gsb"));
  fs::rename(host.folder().Path("libvetrin.so"), host.folder().Path("lib/libvetrin.so"));
  for (const ListInfo& list : kLists)
    fs::copy_file(other, host.folder().Path(std::string("lib/gsb/") + list.file));
  EXPECT_EQ(host.Host({"--library", host.folder().Path("lib/libvetrin.so"),  //
                       "install", black, "black.dat", "1700000000",          //
                       "install", malware, "malware.dat", "1700000000",      //
                       "load", "check", kBlackUrl, "check", kMalwareUrl, "check", kCleanUrl}),
            "load 1\ncheck 1\ncheck 1\ncheck 0\n");
}

// A slot whose list holds no hash texts looks at its file again at every check.
TEST(ExportsTest, SlotWithoutHashesLoadsItsNewFileAtTheNextCheck) {
  HostFolder host;
  const std::string empty_black = host.MakeList("goog-black-hash", {});
  const std::string black = host.MakeList("goog-black-hash", {kBlackUrl}, 2);
  const std::string malware = host.MakeList("goog-malware-hash", {kMalwareUrl});
  EXPECT_EQ(host.Host({"install", empty_black, "black.dat", "1700000000",  //
                       "install", malware, "malware.dat", "1700000000",   //
                       "load", "check", kBlackUrl,                        //
                       "install", black, "black.dat", "1700000001",       //
                       "check", kBlackUrl}),
            "load 1\ncheck 0\ncheck 1\n");
}

// A damaged file beside a good one is read once, not at every check; repaired (here: replaced
// by a whole file of a later time) it is loaded by the next check.
TEST(ExportsTest, DamagedFileIsReadOnceAndItsRepairLoadsAtTheNextCheck) {
  HostFolder host;
  const std::string black = host.MakeList("goog-black-hash", {kBlackUrl});
  const std::string malware = host.MakeList("goog-malware-hash", {kMalwareUrl});
  const std::string damaged = host.folder().Path("staging/damaged.dat");
  const std::string whole = pelmo_testing::ReadFileBytes(malware).value_or("");
  ASSERT_TRUE(pelmo_testing::WriteFileBytes(damaged, whole.substr(0, whole.size() - 10)));
  EXPECT_EQ(host.Host({"install", black,       "black.dat",   "1700000000",  //
                       "install", damaged,     "malware.dat", "1700000000",  //
                       "check",   kBlackUrl,   "check",       kMalwareUrl,   //
                       "install", malware,     "malware.dat", "1700000001",  //
                       "check",   kMalwareUrl, "check",       kCleanUrl}),
            "check 1\ncheck 0\ncheck 1\ncheck 0\n");
}

// A FIFO in place of a data file counts as damaged: the tool neither blocks nor lists.
TEST(VetrinToolTest, FifoInPlaceOfADataFileDoesNotBlock) {
  HostFolder host;
  const std::string malware = host.MakeList("goog-malware-hash", {kMalwareUrl});
  std::filesystem::copy_file(malware, host.folder().Path("gsb/malware.dat"));
  ASSERT_EQ(mkfifo(host.folder().Path("gsb/black.dat").c_str(), 0644), 0);
  ProgramRun run = host.Start("vetrin", {"check", kBlackUrl, kMalwareUrl});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "clean\t" + kBlackUrl + "\nlisted\t" + kMalwareUrl + "\n");
  run = host.Start("vetrin", {"load"});
  EXPECT_EQ(run.output, "1\n");
}

TEST(ExportsTest, LibraryExportsOnlyTheVetrinFunctionsAndTheToolsListStates) {
  ChildProcess::Options options;
  options.capture_stdout = true;
  std::string error;
  auto nm =
      ChildProcess::Start({"nm", "-D", "--defined-only", VETRIN_LIBRARY_PATH}, options, &error);
  ASSERT_TRUE(nm) << error;
  std::istringstream lines(nm->ReadAll(kTimeout));
  ASSERT_EQ(nm->Wait(kTimeout), 0);
  std::vector<std::string> names;
  for (std::string line; std::getline(lines, line);)
    names.push_back(line.substr(line.rfind(' ') + 1));
  // Beside them only the list states that the vetrin tool reads, named in no public header.
  for (const std::string& name : names) {
    if (name != kListLoadStatesExport) {
      EXPECT_EQ(name.rfind("Vetrin_", 0), 0u) << name;
    }
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "Vetrin_LoadData"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Vetrin_CheckUrl"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Vetrin_Update"), names.end());
}

TEST(VetrinToolTest, ChecksUrlsFromArgumentsAndStandardInput) {
  HostFolder host;
  const std::string black = host.MakeList("goog-black-hash", {kBlackUrl});
  const std::string malware = host.MakeList("goog-malware-hash", {kMalwareUrl});
  std::filesystem::copy_file(black, host.folder().Path("gsb/black.dat"));
  std::filesystem::copy_file(malware, host.folder().Path("gsb/malware.dat"));

  ProgramRun run = host.Start("vetrin", {"check", kBlackUrl, kCleanUrl, kMalwareUrl});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output,
            "listed\t" + kBlackUrl + "\nclean\t" + kCleanUrl + "\nlisted\t" + kMalwareUrl + "\n");

  const std::string script = "printf '" + kCleanUrl + "\\n " + kMalwareUrl + "\\n' | '" +
                             host.folder().Path("vetrin") + "' check";
  ChildProcess::Options options;
  options.environment = host.environment();
  options.capture_stdout = true;
  std::string error;
  auto shell = ChildProcess::Start({"/bin/sh", "-c", script}, options, &error);
  ASSERT_TRUE(shell) << error;
  EXPECT_EQ(shell->ReadAll(kTimeout), "clean\t" + kCleanUrl + "\nlisted\t " + kMalwareUrl + "\n");
  EXPECT_EQ(shell->Wait(kTimeout), 0);

  run = host.Start("vetrin", {"load"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "1\n");
}

TEST(VetrinToolTest, PrintsHashesAndRefusesBadUsage) {
  HostFolder host;
  ProgramRun run = host.Start("vetrin", {"hashes", " http://x.y/?q\n"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output,
            "061254499e9208db28757fc8d7680dd5\tx.y/\n"
            "33ce0799b3b32176575a28cce38e81f2\tx.y/?q\n"
            "061254499e9208db28757fc8d7680dd5\tx.y/\n");
  run = host.Start("vetrin", {"hashes", "https://x.y/"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, "");

  const std::vector<std::vector<std::string>> usage_errors = {
      {}, {"frobnicate"}, {"hashes"}, {"hashes", "http://a/", "http://b/"}, {"load", "x"}};
  for (const auto& args : usage_errors) EXPECT_EQ(host.Start("vetrin", args).status, 2);
  run = host.Start("vetrin", {"--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.output.find("vetrin check"), std::string::npos);
}

}  // namespace
