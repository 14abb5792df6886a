#include "settings.h"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace {

// Restores PELMO_BASE_URL as the test found it.
class BaseUrlEnvironment {
 public:
  BaseUrlEnvironment() {
    const char* value = getenv("PELMO_BASE_URL");
    had_value_ = value != nullptr;
    if (had_value_) saved_ = value;
  }
  ~BaseUrlEnvironment() {
    if (had_value_) {
      setenv("PELMO_BASE_URL", saved_.c_str(), 1);
    } else {
      unsetenv("PELMO_BASE_URL");
    }
  }

 private:
  bool had_value_ = false;
  std::string saved_;
};

TEST(MakerBaseUrlTest, BuildSettingUnlessTheEnvironmentOverridesIt) {
  BaseUrlEnvironment restore;
  unsetenv("PELMO_BASE_URL");
  EXPECT_EQ(MakerBaseUrl(), PELMO_TEST_DEFAULT_BASE_URL);
  setenv("PELMO_BASE_URL", "", 1);
  EXPECT_EQ(MakerBaseUrl(), PELMO_TEST_DEFAULT_BASE_URL);
  setenv("PELMO_BASE_URL", "http://127.0.0.1:8080", 1);
  EXPECT_EQ(MakerBaseUrl(), "http://127.0.0.1:8080");
  setenv("PELMO_BASE_URL", "http://127.0.0.1:8080//", 1);
  EXPECT_EQ(MakerBaseUrl(), "http://127.0.0.1:8080");
}

}  // namespace
