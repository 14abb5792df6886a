// SPDX-License-Identifier: Apache-2.0
#include "version.h"

#include <gtest/gtest.h>

#include "settings.h"
#include "temp_folder.h"

namespace {

using pelmo_testing::TempFolder;
using pelmo_testing::WriteFileBytes;

// Pins how version texts are parsed, printed and compared, and what the local and server settings
// files yield. The comparison and file tests build on the parsing rules: Vesion=1.2 in a file
// comes out as 1.2.2.2. The file tests rewrite one file in a temporary folder, so the order of
// writes and reads matters.
TEST(ParseVersionTextTest, ReadsTextsAsTheUpdaterAlwaysHas) {
  struct Case {
    const char* text;
    Version expected;
  };
  const Case cases[] = {
      {"1.0.0.1", {1, 0, 0, 1}},
      {"", {0, 0, 0, 0}},
      {"5", {5, 5, 5, 5}},
      {"1.2", {1, 2, 2, 2}},
      {"1.2.", {1, 2, 0, 0}},
      {"1..2.3", {1, 0, 2, 3}},
      {"1.2.3.4.5", {1, 2, 3, 4}},
      {" 7.x8.9z.10", {7, 0, 9, 10}},
      {"99999999999.1.1.1", {2147483647, 1, 1, 1}},
      {"-99999999999.1.1.1", {-2147483647 - 1, 1, 1, 1}},
      {"-1.0.0.0", {-1, 0, 0, 0}},
      {"+3.\t4.-0.2147483647", {3, 4, 0, 2147483647}},
      {".", {0, 0, 0, 0}},
      {"1.2.3", {1, 2, 3, 3}},
      {"--1.2.3.4", {0, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseVersionText(c.text), c.expected) << '"' << c.text << '"';
  }
}

TEST(FormatVersionTextTest, WritesFourNumbersAndRoundTrips) {
  // The lowest int is written as a subtraction because 2147483648 alone does not fit an int.
  const Version versions[] = {{1, 2, 2, 2}, {-1, 0, 0, 0}, {2147483647, -2147483647 - 1, 0, 9}};
  EXPECT_EQ(FormatVersionText({1, 2, 2, 2}), "1.2.2.2");
  EXPECT_EQ(FormatVersionText({-1, 0, 0, 0}), "-1.0.0.0");
  for (const Version& version : versions) {
    EXPECT_EQ(ParseVersionText(FormatVersionText(version)), version);
  }
}

TEST(IsNewerVersionTest, FirstDifferingPositionDecides) {
  struct Case {
    const char* local;
    const char* server;
    bool newer;
  };
  const Case cases[] = {
      {"1.0.0.1", "1.0.0.1", false}, {"1.0.0.2", "1.0.0.1", false},
      {"1.9.0.0", "2.0.0.0", true},  {"2.0.0.0", "1.5.0.0", false},
      {"1.0.0.5", "1.0.1.0", true},  {"1.0.0.1", "1.2", true},
      {"-1.0.0.0", "0.0.0.0", true}, {"0.0.0.0", "-1.9.9.9", false},
      {"1.2.3.4", "1.2.3.5", true},  {"2147483647.0.0.0", "-2147483648.9.9.9", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsNewerVersion(ParseVersionText(c.local), ParseVersionText(c.server)), c.newer)
        << c.local << " -> " << c.server;
  }
}

TEST(ReadLocalVersionTest, UsesDefaultOnlyWhenTheKeyIsMissing) {
  TempFolder folder = TempFolder::CreateOrDie();
  const std::string file = folder.Path("Update.cfg");
  EXPECT_EQ(ReadLocalVersion(folder.Path("missing.cfg")), (Version{1, 0, 0, 1}));
  ASSERT_TRUE(WriteFileBytes(file, "[Update]\r\nUrl=http://x/\r\n"));
  EXPECT_EQ(ReadLocalVersion(file), (Version{1, 0, 0, 1}));
  // A key that is present but empty counts as an empty text and gives zeros, not the default.
  ASSERT_TRUE(WriteFileBytes(file, "[Update]\r\nVesion=\r\n"));
  EXPECT_EQ(ReadLocalVersion(file), (Version{0, 0, 0, 0}));
  ASSERT_TRUE(WriteFileBytes(file, "[update]\nvesion = 3.1.4.1\n"));
  EXPECT_EQ(ReadLocalVersion(file), (Version{3, 1, 4, 1}));
}

TEST(ReadServerVersionFileTest, ReadsKeysAndFallsBackToDefaults) {
  TempFolder folder = TempFolder::CreateOrDie();
  const std::string file = folder.Path("UpdateConfig.cfg");
  Version version{};
  std::string url = "unset", info = "unset";

  ASSERT_TRUE(
      WriteFileBytes(file, "[UpdateInfo]\r\nVesion=1.2\r\nUrl=http://h/p.zip\r\nInfo=Fixes\r\n"));
  EXPECT_TRUE(ReadServerVersionFile(file, &version, &url, &info));
  EXPECT_EQ(version, (Version{1, 2, 2, 2}));
  EXPECT_EQ(url, "http://h/p.zip");
  EXPECT_EQ(info, "Fixes");

  // An error page saved in place of the file holds none of the keys.
  ASSERT_TRUE(WriteFileBytes(file, "<html><body><h1>Error 404</h1></body></html>\n"));
  // The results still hold the first read's values, so this shows that missing keys overwrite them
  // with defaults.
  EXPECT_TRUE(ReadServerVersionFile(file, &version, &url, &info));
  EXPECT_EQ(version, (Version{1, 0, 0, 1}));
  EXPECT_EQ(url, MakerBaseUrl());
  EXPECT_EQ(info, "");

  // An empty Url stays empty; only a missing one becomes MakerBaseUrl().
  ASSERT_TRUE(WriteFileBytes(file, "[UpdateInfo]\nVesion=2.0.0.0\nUrl=\n"));
  EXPECT_TRUE(ReadServerVersionFile(file, &version, &url, &info));
  EXPECT_EQ(version, (Version{2, 0, 0, 0}));
  EXPECT_EQ(url, "");
}

}  // namespace
