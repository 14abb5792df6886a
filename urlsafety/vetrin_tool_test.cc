// SPDX-License-Identifier: Apache-2.0
// The vetrin tool as a host process: answers to a reader that waits for each one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "list_file.h"
#include "list_index.h"
#include "list_table.h"
#include "lookup_expressions.h"
#include "syscall_faults.h"
#include "temp_folder.h"
#include "vetrin_host_folder.h"

namespace {

using pelmo_testing::ChildProcess;
using pelmo_testing::TempFolder;

// A reader that writes one URL and waits (up to 60 s) for its answer before writing the next:
// the tool gathers its answers in large pieces, but must write them out whenever its input has
// nothing more waiting. Without that, the first read times out and the output misses lines.
TEST(VetrinToolTest, AnswersAReaderThatWaitsForEachLine) {
  TempFolder folder = pelmo_testing::MakeVetrinHostFolder({VETRIN_LIBRARY_PATH, VETRIN_TOOL_PATH});
  const std::string listed = "http://listed.example/a.html";
  for (const ListInfo& list : kLists) {
    HashData2 record;
    record.minorVersion = 1;
    record.name = list.name;
    std::deque<std::string> hashes;
    ASSERT_TRUE(BuildUrlHashes(listed, hashes));
    record.hashes.insert(hashes.front());
    ASSERT_TRUE(SaveListFile(folder.Path("gsb/") + list.file, record));
  }

  // bash's coprocess gives the script both ends of the tool: each answer is read before the
  // next URL is written, and the last URL has no line break. Answers are read from a copy of
  // the coprocess's output, since bash closes its own as soon as the tool has ended.
  const std::string script =
      "coproc '" + folder.Path("vetrin") +
      "' check\n"
      "exec {answers}<&\"${COPROC[0]}\"\n"
      "for url in http://clean.example/ ' " +
      listed +
      "' http://clean.example/b; do\n"
      "  printf '%s\\n' \"$url\" >&\"${COPROC[1]}\"\n"
      "  IFS= read -r -t 60 answer <&\"$answers\" || { echo timeout; exit 1; }\n"
      "  printf '%s\\n' \"$answer\"\n"
      "done\n"
      "printf 'http://last.example/' >&\"${COPROC[1]}\"\n"
      "exec {COPROC[1]}>&-\n"
      "IFS= read -r -t 60 answer <&\"$answers\"; printf '%s\\n' \"$answer\"\n"
      "wait\n";
  ChildProcess::Options options;
  options.environment = pelmo_testing::VetrinDataFolderEnvironment(folder.path());
  options.capture_stdout = true;
  std::string error;
  auto bash = ChildProcess::Start({"/bin/bash", "-c", script}, options, &error);
  ASSERT_TRUE(bash) << error;
  EXPECT_EQ(bash->ReadAll(std::chrono::seconds(300)),
            "clean\thttp://clean.example/\nlisted\t " + listed +
                "\nclean\thttp://clean.example/b\nclean\thttp://last.example/\n");
  EXPECT_EQ(bash->Wait(std::chrono::seconds(60)), 0);
}

// A check or load with a list that has no data says so on standard error, since that list's URLs
// are answered "clean"; standard output is the same as with no notice.
TEST(VetrinToolTest, ChecksAndLoadsNameTheListsWithoutData) {
  TempFolder folder = pelmo_testing::MakeVetrinHostFolder({VETRIN_LIBRARY_PATH, VETRIN_TOOL_PATH});
  const std::string listed = "http://listed.example/";
  auto run = [&](const std::vector<std::string>& arguments, std::string* errors) {
    ChildProcess::Options options;
    options.environment = pelmo_testing::VetrinDataFolderEnvironment(folder.path());
    options.capture_stdout = true;
    options.stderr_path = folder.Path("stderr.txt");
    std::vector<std::string> argv = {folder.Path("vetrin")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::string error;
    auto child = ChildProcess::Start(argv, options, &error);
    EXPECT_TRUE(child) << error;
    if (!child) return std::string();
    std::string output = child->ReadAll(std::chrono::seconds(300));
    child->Wait(std::chrono::seconds(60));
    *errors = pelmo_testing::ReadFileBytes(folder.Path("stderr.txt")).value_or("");
    return output;
  };
  const std::string black = folder.Path("gsb/black.dat"), malware = folder.Path("gsb/malware.dat");
  std::string errors;
  EXPECT_EQ(run({"check", listed}, &errors), "clean\t" + listed + "\n");
  EXPECT_NE(errors.find("the black list has no data: " + black + ": No such file or directory"),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find("the malware list has no data: " + malware), std::string::npos) << errors;
  EXPECT_EQ(run({"load"}, &errors), "0\n");
  EXPECT_NE(errors.find("the malware list has no data"), std::string::npos) << errors;

  // Every list but the malware list, whose file is cut short, lists the URL.
  HashData2 record;
  record.minorVersion = 1;
  std::deque<std::string> hashes;
  ASSERT_TRUE(BuildUrlHashes(listed, hashes));
  record.hashes.insert(hashes.front());
  for (const ListInfo& list : kLists) {
    record.name = list.name;
    ASSERT_TRUE(SaveListFile(folder.Path("gsb/") + list.file, record));
  }
  ASSERT_TRUE(pelmo_testing::WriteFileBytes(malware, "22 serialization::archive 4 0 0 1 3"));
  EXPECT_EQ(run({"check", listed}, &errors), "listed\t" + listed + "\n");
  EXPECT_EQ(errors, "vetrin: the malware list has no data: " + malware +
                        ": damaged or cut-short record\n");

  record.name = "goog-malware-hash";
  ASSERT_TRUE(SaveListFile(malware, record));
  EXPECT_EQ(run({"load"}, &errors), "1\n");
  EXPECT_EQ(errors, "");
}

// Naming the lists without data costs no second read: a check or a load opens each data file
// once without its index (and makes the index, the user owning the lists), and not at all with it.
TEST(VetrinToolTest, ALoadOpensEachDataFileOnceOrNotAtAll) {
  if (!pelmo_testing::StraceCanTrace()) GTEST_SKIP() << "strace is missing or may not trace here";
  TempFolder folder = pelmo_testing::MakeVetrinHostFolder({VETRIN_LIBRARY_PATH, VETRIN_TOOL_PATH});
  HashData2 record;
  record.minorVersion = 1;
  for (const char* list : {"black", "malware"}) {
    record.name = std::string("goog-") + list + "-hash";
    ASSERT_TRUE(SaveListFile(folder.Path(std::string("gsb/") + list + ".dat"), record));
  }
  const std::string trace = folder.Path("trace.txt");
  const struct {
    std::vector<std::string> arguments;
    bool with_index;
    int data_opens;
  } cases[] = {
      {{"check", "http://a.example/"}, true, 0},
      {{"load"}, true, 0},
      {{"check", "http://a.example/"}, false, 1},
      {{"load"}, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments[0] + (c.with_index ? " with indexes" : " without indexes"));
    if (!c.with_index) {
      for (const char* index : {"gsb/black.idx", "gsb/malware.idx"})
        unlink(folder.Path(index).c_str());
    }
    ChildProcess::Options options;
    options.environment = pelmo_testing::VetrinDataFolderEnvironment(folder.path());
    options.capture_stdout = true;
    std::vector<std::string> argv = {
        "strace", "-f", "-e", "trace=open,openat", "-o", trace, folder.Path("vetrin")};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    std::string error;
    auto child = ChildProcess::Start(argv, options, &error);
    ASSERT_TRUE(child) << error;
    child->ReadAll(std::chrono::seconds(60));
    child->Wait(std::chrono::seconds(60));
    std::istringstream lines(pelmo_testing::ReadFileBytes(trace).value_or(""));
    int black_opens = 0, malware_opens = 0;
    for (std::string line; std::getline(lines, line);) {
      black_opens += line.find("/gsb/black.dat\"") != std::string::npos;
      malware_opens += line.find("/gsb/malware.dat\"") != std::string::npos;
    }
    EXPECT_EQ(black_opens, c.data_opens);
    EXPECT_EQ(malware_opens, c.data_opens);
    for (const char* data : {"gsb/black.dat", "gsb/malware.dat"}) {
      struct stat status;
      ASSERT_EQ(stat(folder.Path(data).c_str(), &status), 0);
      HashData2 mapped;
      EXPECT_EQ(MapListIndex(ListIndexPath(folder.Path(data)), status, &mapped),
                ListIndexLoad::kMapped)
          << data << ": the load makes the index";
    }
  }
}

}  // namespace
