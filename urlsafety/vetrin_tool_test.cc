// The vetrin tool as a host process: answers to a reader that waits for each one.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <string>

#include "child_process.h"
#include "list_file.h"
#include "lookup_expressions.h"
#include "temp_folder.h"

namespace {

using pelmo_testing::ChildProcess;
using pelmo_testing::TempFolder;

// A reader that writes one URL and waits (up to 60 s) for its answer before writing the next:
// the tool gathers its answers in large pieces, but must write them out whenever its input has
// nothing more waiting. Without that, the first read times out and the output misses lines.
TEST(VetrinToolTest, AnswersAReaderThatWaitsForEachLine) {
  namespace fs = std::filesystem;
  TempFolder folder = TempFolder::CreateOrDie();
  for (const char* file : {VETRIN_LIBRARY_PATH, VETRIN_TOOL_PATH})
    fs::copy_file(file, folder.Path(fs::path(file).filename()));
  fs::create_directory(folder.Path("gsb"));
  const std::string listed = "http://listed.example/a.html";
  for (const char* name : {"black", "malware"}) {
    HashData2 record;
    record.minorVersion = 1;
    record.name = std::string("goog-") + name + "-hash";
    std::deque<std::string> hashes;
    ASSERT_TRUE(BuildUrlHashes(listed, hashes));
    record.hashes.insert(hashes.front());
    ASSERT_TRUE(SaveListFile(folder.Path("gsb/") + name + ".dat", record));
  }

  // bash's coprocess gives the script both ends of the tool: each answer is read before the
  // next URL is written, and the last URL has no line break. The answers are read through a
  // copy of the coprocess's output: bash closes its own once the tool has exited, which can
  // come before the last answer is read.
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
      "IFS= read -r -t 60 answer <&\"$answers\" || answer='no answer'\n"
      "printf '%s\\n' \"$answer\"\n"
      "wait\n";
  ChildProcess::Options options;
  options.capture_stdout = true;
  std::string error;
  auto bash = ChildProcess::Start({"/bin/bash", "-c", script}, options, &error);
  ASSERT_TRUE(bash) << error;
  EXPECT_EQ(bash->ReadAll(std::chrono::seconds(300)),
            "clean\thttp://clean.example/\nlisted\t " + listed +
                "\nclean\thttp://clean.example/b\nclean\thttp://last.example/\n");
  EXPECT_EQ(bash->Wait(std::chrono::seconds(60)), 0);
}

}  // namespace
