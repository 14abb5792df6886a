// SPDX-License-Identifier: Apache-2.0
// The vetrin tool as a host process: answers to a reader that waits for each one.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "list_file.h"
#include "list_table.h"
#include "lookup_expressions.h"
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

}  // namespace
