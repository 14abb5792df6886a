#include "install_journal.h"

#include <string>

#include <gtest/gtest.h>

#include "temp_folder.h"

namespace {

using pelmo_testing::ReadFileBytes;
using pelmo_testing::TempFolder;
using pelmo_testing::WriteFileBytes;

// Names may hold any byte an entry name can (a line feed, spaces, digits first); a journal cut
// short or damaged reads as none.
TEST(InstallJournalTest, ReadsBackExactlyOrNotAtAll) {
  TempFolder folder = TempFolder::CreateOrDie();
  const std::string work = folder.path() + "/";
  InstallJournal journal;
  journal.version = "2.0.0.-1";
  journal.steps = {{true, "new folder"}, {false, "new folder/line\nfeed"}, {false, "12 x"}};
  ASSERT_TRUE(WriteInstallJournal(work, journal, true));
  auto read = ReadInstallJournal(work);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->version, journal.version);
  ASSERT_EQ(read->steps.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(read->steps[i].new_folder, journal.steps[i].new_folder);
    EXPECT_EQ(read->steps[i].name, journal.steps[i].name);
  }

  const std::string whole = *ReadFileBytes(work + "journal");
  const std::string damaged[] = {whole.substr(0, whole.size() - 1),
                                 whole.substr(0, 30),
                                 "",
                                 whole + "F 1 x\n",
                                 "X" + whole.substr(1),
                                 std::string(whole).replace(whole.find("F 20"), 4, "F 99")};
  for (const std::string& bytes : damaged) {
    ASSERT_TRUE(WriteFileBytes(work + "journal", bytes));
    EXPECT_FALSE(ReadInstallJournal(work)) << bytes;
  }
}

}  // namespace
