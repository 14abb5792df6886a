// SPDX-License-Identifier: Apache-2.0
#include "update_settings.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "program_folder.h"
#include "temp_folder.h"

namespace {

// Checks how each update setting is found, by running the readers on values put in the process's
// environment and, for API keys, on files in a temporary folder. Tests of one setting go through
// its sources in order of precedence: a variable that is unset or empty gives way to the next
// source, and one with a value wins. The build's own settings arrive as macros, so expected values
// are worked out from them instead of being written down. The environment is shared by the whole
// process, which is why each test that sets a variable unsets it again at its end.
TEST(SplitServiceHostTest, TakesASchemeAndAPortWhenGiven) {
  constexpr ServiceScheme kHttp = ServiceScheme::kHttp, kHttps = ServiceScheme::kHttps;
  struct {
    const char* text;
    ServiceScheme scheme;
    const char* host;
    const char* service;
  } cases[] = {
      {"sb.example.test", kHttp, "sb.example.test", "http"},
      {"127.0.0.1:8123", kHttp, "127.0.0.1", "8123"},
      {"localhost:", kHttp, "localhost", "http"},
      {"[::1]:8123", kHttp, "::1", "8123"},
      {"[::1]", kHttp, "::1", "http"},
      {"::1", kHttp, "::1", "http"},
      {"", kHttp, "", "http"},
      {"http://sb.example.test", kHttp, "sb.example.test", "http"},
      {"http://127.0.0.1:8123/", kHttp, "127.0.0.1", "8123"},
      {"https://sb.example.test", kHttps, "sb.example.test", "https"},
      {"HTTPS://sb.example.test:8443", kHttps, "sb.example.test", "8443"},
      {"https://[::1]:8443", kHttps, "::1", "8443"},
      {"https://[::1]/", kHttps, "::1", "https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ServiceAddress address = SplitServiceHost(c.text);
    EXPECT_EQ(address.scheme, c.scheme);
    EXPECT_EQ(address.host, c.host);
    EXPECT_EQ(address.service, c.service);
    EXPECT_EQ(address.problem, "");
  }
  // Never guessed at: another scheme or a path makes the setting unusable.
  for (const char* text : {"ftp://sb.example.test", "https://sb.example.test/safebrowsing",
                           "httpx://sb.example.test:443"}) {
    // The problem has to quote the whole setting. "httpx" begins with "http", so a scheme matched
    // by prefix alone would be accepted here.
    EXPECT_NE(SplitServiceHost(text).problem.find(text), std::string::npos) << text;
  }
}

TEST(ServiceHostTest, EnvironmentOverridesTheBuildSetting) {
  ::unsetenv("VETRIN_SERVICE_HOST");
  // The expected address goes through the same splitter, so the test holds whether or not the
  // build's setting carries a scheme or a port.
  const ServiceAddress built_in = SplitServiceHost(VETRIN_SERVICE_HOST_DEFAULT);
  EXPECT_EQ(ServiceHost().host, built_in.host);
  ::setenv("VETRIN_SERVICE_HOST", "", 1);
  EXPECT_EQ(ServiceHost().host, built_in.host);
  ::setenv("VETRIN_SERVICE_HOST", "127.0.0.1:9", 1);
  EXPECT_EQ(ServiceHost().host, "127.0.0.1");
  EXPECT_EQ(ServiceHost().service, "9");
  ::unsetenv("VETRIN_SERVICE_HOST");
}

TEST(CaFileSettingTest, EnvironmentOverridesTheBuildSetting) {
  ::unsetenv("VETRIN_CA_FILE");
  EXPECT_EQ(CaFileSetting(), VETRIN_CA_FILE_DEFAULT);
  ::setenv("VETRIN_CA_FILE", "", 1);
  // Taken literally, an empty value would mean the system's store and silently drop a file that
  // the build names.
  EXPECT_EQ(CaFileSetting(), VETRIN_CA_FILE_DEFAULT);
  ::setenv("VETRIN_CA_FILE", "/etc/vetrin/ca.pem", 1);
  EXPECT_EQ(CaFileSetting(), "/etc/vetrin/ca.pem");
  ::unsetenv("VETRIN_CA_FILE");
}

TEST(UpdateTimeoutSettingTest, WholeSecondsFromTheEnvironmentElseTheFallback) {
  using std::chrono::seconds;
  // No row of the table sets 300, so that result can only have come from the fallback.
  const std::optional<seconds> kFallback = seconds(300);
  // "0" and "86401" lie just outside the accepted range, and "86400" is its last value. The
  // twenty-digit number does not fit in 64 bits: it must be refused, not wrapped into some
  // accepted number.
  struct {
    const char* value;  // nullptr: unset
    bool read;
    std::optional<seconds> timeout;
  } cases[] = {
      {nullptr, true, kFallback}, {"", true, kFallback},       {"7", true, seconds(7)},
      {" 60\n", true, seconds(60)}, {"86400", true, seconds(86400)}, {"0", false, {}},
      {"86401", false, {}},        {"-5", false, {}},           {"5m", false, {}},
      {"1.5", false, {}},          {"99999999999999999999", false, {}},
  };
  // A deadline set by the build comes before the fallback, so the unset and empty rows would not
  // give 300 seconds.
  if (*VETRIN_UPDATE_TIMEOUT_DEFAULT != '\0') GTEST_SKIP() << "the build sets a deadline";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      ::setenv("VETRIN_UPDATE_TIMEOUT", c.value, 1);
    } else {
      ::unsetenv("VETRIN_UPDATE_TIMEOUT");
    }
    std::optional<seconds> timeout;
    std::string problem;
    EXPECT_EQ(UpdateTimeoutSetting(kFallback, &timeout, &problem), c.read);
    if (c.read) {
      EXPECT_EQ(timeout, c.timeout);
    } else {
      EXPECT_NE(problem.find("VETRIN_UPDATE_TIMEOUT"), std::string::npos) << problem;
    }
  }
  ::unsetenv("VETRIN_UPDATE_TIMEOUT");
  // Starts with a value so that the nullopt expected below proves the call wrote its result.
  std::optional<seconds> timeout = seconds(1);
  std::string problem;
  EXPECT_TRUE(UpdateTimeoutSetting(std::nullopt, &timeout, &problem));
  EXPECT_EQ(timeout, std::nullopt);
}

TEST(ApiKeySettingTest, EnvironmentFirstThenTheKeyFile) {
  pelmo_testing::TempFolder folder = pelmo_testing::TempFolder::CreateOrDie();
  ::unsetenv("VETRIN_API_KEY");
  // The new folder holds no "apikey" yet. Leaving out the second argument also covers the null
  // `problem`.
  EXPECT_EQ(ApiKeySetting(folder.path()), "");

  // The first line is cut at the line feed, leaving "  file-key\r"; trimming then takes the two
  // spaces and the carriage return.
  ASSERT_TRUE(pelmo_testing::WriteFileBytes(folder.Path("apikey"), "  file-key\r\nsecond line\n"));
  EXPECT_EQ(ApiKeySetting(folder.path()), "file-key");
  ::setenv("VETRIN_API_KEY", "", 1);
  EXPECT_EQ(ApiKeySetting(folder.path()), "file-key");
  ::setenv("VETRIN_API_KEY", "env-key\n", 1);
  EXPECT_EQ(ApiKeySetting(folder.path()), "env-key");
  ::unsetenv("VETRIN_API_KEY");

  // Without a line feed the whole content counts as the first line.
  ASSERT_TRUE(pelmo_testing::WriteFileBytes(folder.Path("apikey"), "no-line-feed"));
  EXPECT_EQ(ApiKeySetting(folder.path()), "no-line-feed");
}

// VETRIN_API_KEY_FILE names the key's file (a service's credential) in place of the data
// folder's; the key in the environment still comes first. A named file that cannot be read
// gives no key, never the data folder's: the problem names the file, never a key.
TEST(ApiKeySettingTest, TheKeyFileSettingReplacesTheDataFoldersFile) {
  pelmo_testing::TempFolder folder = pelmo_testing::TempFolder::CreateOrDie();
  ASSERT_TRUE(pelmo_testing::WriteFileBytes(folder.Path("apikey"), "folder-key\n"));
  ASSERT_TRUE(pelmo_testing::WriteFileBytes(folder.Path("credential"), " named-key \nmore\n"));
  ::unsetenv("VETRIN_API_KEY");
  std::string problem;
  ::setenv("VETRIN_API_KEY_FILE", "", 1);
  EXPECT_EQ(ApiKeySetting(folder.path(), &problem), "folder-key");
  ::setenv("VETRIN_API_KEY_FILE", folder.Path("credential").c_str(), 1);
  EXPECT_EQ(ApiKeySetting(folder.path(), &problem), "named-key");
  ::setenv("VETRIN_API_KEY", "env-key", 1);
  EXPECT_EQ(ApiKeySetting(folder.path(), &problem), "env-key");
  ::unsetenv("VETRIN_API_KEY");

  ::setenv("VETRIN_API_KEY_FILE", folder.Path("missing").c_str(), 1);
  // The data folder still holds "folder-key", so an empty answer shows that a missing named file
  // does not fall back to it.
  EXPECT_EQ(ApiKeySetting(folder.path(), &problem), "");
  EXPECT_NE(problem.find(folder.Path("missing") + " does not exist"), std::string::npos) << problem;
  EXPECT_EQ(problem.find("folder-key"), std::string::npos);
  ::unsetenv("VETRIN_API_KEY_FILE");
}

// An administrator learns what is wrong with the key's file, and no key is made up from it.
TEST(ApiKeySettingTest, TheProblemSaysWhatIsWrongWithTheKeyFile) {
  pelmo_testing::TempFolder folder = pelmo_testing::TempFolder::CreateOrDie();
  // On Linux a folder can be opened for reading and fails only when read, so this row covers an
  // error after a successful open.
  ASSERT_EQ(::mkdir(folder.Path("a-folder").c_str(), 0755), 0);
  struct Case {
    const char* name;
    // An empty string differs from nullptr: it creates a file of zero bytes.
    const char* content;  // nullptr: no file is written
    const char* problem;
  };
  // In "blank" the first line is " \t\r", which trims to nothing, and the key on the second line
  // must not be used. "newline" holds one byte, so it is reported as lacking a key, not as empty.
  const Case cases[] = {
      {"missing", nullptr, " does not exist"},
      {"a-folder", nullptr, " cannot be read: Is a directory"},
      {"empty", "", " is empty"},
      {"newline", "\n", " holds no key on its first line"},
      {"blank", " \t\r\nkey-on-the-second-line\n", " holds no key on its first line"},
  };
  ::unsetenv("VETRIN_API_KEY");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.content != nullptr) {
      ASSERT_TRUE(pelmo_testing::WriteFileBytes(folder.Path(c.name), c.content));
    }
    ::setenv("VETRIN_API_KEY_FILE", folder.Path(c.name).c_str(), 1);
    std::string problem;
    EXPECT_EQ(ApiKeySetting(folder.path(), &problem), "");
    // Comparing the whole message also shows that no file content leaks into it. The row "empty"
    // expects the folder's path followed by "/empty is empty".
    EXPECT_EQ(problem, "no API key: VETRIN_API_KEY is not set and " + folder.Path(c.name) + c.problem);
  }
  ::unsetenv("VETRIN_API_KEY_FILE");
}

TEST(DataFolderTest, TheEnvironmentOverridesTheFolderBesideTheProgram) {
  ::unsetenv("VETRIN_DATA_FOLDER");
  // Unset or empty: the build's folder, which is gsb/ beside the executable unless the build
  // names one (the Debian packages' /var/lib/vetrin).
  const std::string built = *VETRIN_DATA_FOLDER_DEFAULT != '\0'
                                ? std::string(VETRIN_DATA_FOLDER_DEFAULT)
                                : ProgramFolder() + "/gsb";
  EXPECT_EQ(DataFolder(), built);
  ::setenv("VETRIN_DATA_FOLDER", "", 1);
  EXPECT_EQ(DataFolder(), built);
  ::setenv("VETRIN_DATA_FOLDER", "/var/lib/lists", 1);
  // The test never creates this folder: the setting is returned as text, whether or not it exists.
  EXPECT_EQ(DataFolder(), "/var/lib/lists");
  EXPECT_EQ(DataFilePath(DataFolder(), "black.dat"), "/var/lib/lists/black.dat");
  ::unsetenv("VETRIN_DATA_FOLDER");
}

}  // namespace
