// SPDX-License-Identifier: Apache-2.0
#include "settings.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "scoped_environment.h"

namespace {

using pelmo_testing::ScopedEnvironment;

// Checks how each setting chooses between its build default and the environment variable that
// overrides it. The tests change the real environment of the process, and the functions read it
// anew on each call, so one test can step through many values. Each test first places a
// ScopedEnvironment on the variables it touches, before the first change. The expected defaults
// come from PELMO_TEST_DEFAULT macros, so the tests follow the build's configuration.
TEST(MakerBaseUrlTest, BuildSettingUnlessTheEnvironmentOverridesIt) {
  ScopedEnvironment restore("PELMO_BASE_URL");
  unsetenv("PELMO_BASE_URL");
  EXPECT_EQ(MakerBaseUrl(), PELMO_TEST_DEFAULT_BASE_URL);
  setenv("PELMO_BASE_URL", "", 1);
  EXPECT_EQ(MakerBaseUrl(), PELMO_TEST_DEFAULT_BASE_URL);
  setenv("PELMO_BASE_URL", "http://127.0.0.1:8080", 1);
  EXPECT_EQ(MakerBaseUrl(), "http://127.0.0.1:8080");
  setenv("PELMO_BASE_URL", "http://127.0.0.1:8080//", 1);
  EXPECT_EQ(MakerBaseUrl(), "http://127.0.0.1:8080");
}

TEST(MaxPackageBytesTest, BuildSettingUnlessTheEnvironmentOverridesIt) {
  ScopedEnvironment restore("PELMO_MAX_PACKAGE_BYTES");
  unsetenv("PELMO_MAX_PACKAGE_BYTES");
  EXPECT_EQ(MaxPackageBytes(), PELMO_TEST_DEFAULT_MAX_PACKAGE_BYTES);
  struct Case {
    const char* text;
    uint64_t bytes;
  };
  // The two long numbers are UINT64_MAX and one more: the first is taken, the second falls back. A
  // 0 is a valid limit here. Sign, exponent and leading space are each refused, since only digits
  // count.
  const Case cases[] = {
      {"", PELMO_TEST_DEFAULT_MAX_PACKAGE_BYTES},
      {"2048", 2048},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", PELMO_TEST_DEFAULT_MAX_PACKAGE_BYTES},
      {"-1", PELMO_TEST_DEFAULT_MAX_PACKAGE_BYTES},
      {"1e9", PELMO_TEST_DEFAULT_MAX_PACKAGE_BYTES},
      {" 10", PELMO_TEST_DEFAULT_MAX_PACKAGE_BYTES},
  };
  for (const Case& c : cases) {
    // The final 1 lets setenv replace the value left by the case before.
    setenv("PELMO_MAX_PACKAGE_BYTES", c.text, 1);
    EXPECT_EQ(MaxPackageBytes(), c.bytes) << c.text;
  }
}

// Both ends of every download: a value of 0 would mean no end, so only numbers above it count.
TEST(DownloadEndSettingsTest, BuildSettingsUnlessTheEnvironmentGivesANumberAboveZero) {
  ScopedEnvironment restore_rate("PELMO_MIN_DOWNLOAD_RATE");
  ScopedEnvironment restore_deadline("PELMO_VERSION_FILE_DEADLINE");
  unsetenv("PELMO_MIN_DOWNLOAD_RATE");
  unsetenv("PELMO_VERSION_FILE_DEADLINE");
  EXPECT_EQ(MinDownloadRate(), PELMO_TEST_DEFAULT_MIN_DOWNLOAD_RATE);
  EXPECT_EQ(VersionFileDeadlineSeconds(), PELMO_TEST_DEFAULT_VERSION_FILE_DEADLINE);
  struct Case {
    const char* text;
    bool taken;
  };
  // "12x" must not be read as 12: one wrong character discards the whole text.
  const Case cases[] = {{"", false}, {"0", false}, {"-5", false}, {"12x", false}, {"7", true}};
  for (const Case& c : cases) {
    setenv("PELMO_MIN_DOWNLOAD_RATE", c.text, 1);
    setenv("PELMO_VERSION_FILE_DEADLINE", c.text, 1);
    // The one accepted case is "7", hence the literal.
    EXPECT_EQ(MinDownloadRate(), c.taken ? 7 : PELMO_TEST_DEFAULT_MIN_DOWNLOAD_RATE) << c.text;
    EXPECT_EQ(VersionFileDeadlineSeconds(), c.taken ? 7 : PELMO_TEST_DEFAULT_VERSION_FILE_DEADLINE)
        << c.text;
  }
}

TEST(CaFileTest, SystemStoreUnlessAFileIsNamed) {
  ScopedEnvironment restore("PELMO_CA_FILE");
  unsetenv("PELMO_CA_FILE");
  // This holds only in a build whose PELMO_CA_FILE setting is empty.
  EXPECT_EQ(CaFile(), "");
  setenv("PELMO_CA_FILE", "/etc/pelmo/ca.pem", 1);
  EXPECT_EQ(CaFile(), "/etc/pelmo/ca.pem");
}

}  // namespace
