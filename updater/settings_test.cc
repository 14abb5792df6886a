#include "settings.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "scoped_environment.h"

namespace {

using pelmo_testing::ScopedEnvironment;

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
    setenv("PELMO_MAX_PACKAGE_BYTES", c.text, 1);
    EXPECT_EQ(MaxPackageBytes(), c.bytes) << c.text;
  }
}

}  // namespace
