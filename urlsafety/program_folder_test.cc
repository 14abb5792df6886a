// SPDX-License-Identifier: Apache-2.0
#include "program_folder.h"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "temp_folder.h"

namespace {

// The executable's path is read whole, however long: the buffer grows until the path fits.
TEST(ProgramFolderTest, LinkTargetIsReadWholeHoweverLong) {
  const pelmo_testing::TempFolder folder = pelmo_testing::TempFolder::CreateOrDie();
  const std::string short_path = "/opt/pelmo/vetrin";
  // The longest path a link holds: 4095 bytes (/proc/self/exe gives no longer one).
  const std::string longest = "/" + std::string(4095 - 8, 'p') + "/vetrin";
  const struct {
    const std::string& target;
    size_t first_buffer;
  } cases[] = {
      {short_path, 4096},
      {short_path, 1},                  // grows from one byte
      {short_path, short_path.size()},  // a full buffer may hold a cut path: it grows
      {longest, 4096},
      {longest, longest.size()},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.target.size() << " bytes, buffer " << c.first_buffer);
    const std::string link = folder.Path("link" + std::to_string(number++));
    ASSERT_EQ(symlink(c.target.c_str(), link.c_str()), 0);
    EXPECT_EQ(LinkTarget(link.c_str(), c.first_buffer), c.target);
  }
  EXPECT_EQ(LinkTarget(folder.Path("missing").c_str()), "");
}

}  // namespace
