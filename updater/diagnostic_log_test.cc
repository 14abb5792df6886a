// SPDX-License-Identifier: Apache-2.0
#include "diagnostic_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "scoped_environment.h"
#include "temp_folder.h"

namespace {

using pelmo_testing::ReadFileBytes;
using pelmo_testing::TempFolder;
using pelmo_testing::WriteFileBytes;

// One outcome is one line, and only a regular file of the running user is written: never
// through a link, never into a FIFO (nor waiting for its reader).
TEST(DiagnosticLogTest, OneLineAndOnlyIntoTheUsersOwnFile) {
  enum class AtTheName { kNothing, kLink, kFifo };
  const struct {
    const char* name;
    AtTheName at_the_name;
    const char* text;
    const char* logged;  // nullptr: nothing is written
  } cases[] = {
      {"new file", AtTheName::kNothing, "package: HTTP 404", " auto_mode: package: HTTP 404\n"},
      {"line breaks", AtTheName::kNothing, "answer:\nline 2\r\nline 3\r",
       " auto_mode: answer: line 2  line 3 \n"},
      {"link", AtTheName::kLink, "package: HTTP 404", nullptr},
      {"fifo", AtTheName::kFifo, "package: HTTP 404", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempFolder folder = TempFolder::CreateOrDie();
    const std::string log = folder.Path("diagnostic.log");
    const std::string target = folder.Path("target");
    ASSERT_TRUE(WriteFileBytes(target, ""));
    if (c.at_the_name == AtTheName::kLink) {
      ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0);
    }
    if (c.at_the_name == AtTheName::kFifo) {
      ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
    }
    pelmo_testing::ScopedEnvironment variable("PELMO_UPDATE_DIAGNOSTIC_LOG", log.c_str());

    LogFailedRun("auto_mode", c.text);

    EXPECT_EQ(ReadFileBytes(target), "");
    if (c.logged == nullptr) continue;
    const std::string written = ReadFileBytes(log).value_or("");
    // "YYYY-MM-DDTHH:MM:SSZ PelmoUpdate[PID]" and then the word and the reason.
    const std::string head = " PelmoUpdate[" + std::to_string(getpid()) + "]";
    ASSERT_EQ(written.size(), 20 + head.size() + std::string(c.logged).size()) << written;
    EXPECT_EQ(written.substr(20), head + c.logged);
    struct stat status;
    ASSERT_EQ(stat(log.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
  }
}

}  // namespace
