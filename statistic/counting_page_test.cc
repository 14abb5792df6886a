// SPDX-License-Identifier: Apache-2.0
#include "counting_page.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "scoped_environment.h"
#include "settings.h"

namespace {

// Near misses matter as much as the two hits: a changed case, a blank, a newline or a second
// argument, even an empty one, must all give no page.
TEST(CountingPageTest, CommandTailChoosesThePage) {
  struct Case {
    std::vector<std::string> tail;
    std::optional<std::string> page;
  };
  const Case cases[] = {
      {{"install_mode"}, "/tj.html"},
      {{"login_mode"}, "/tj1.html"},
      {{}, std::nullopt},
      {{""}, std::nullopt},
      {{"install_mode "}, std::nullopt},
      {{" install_mode"}, std::nullopt},
      {{"INSTALL_MODE"}, std::nullopt},
      {{"Login_mode"}, std::nullopt},
      {{"install_mode", "login_mode"}, std::nullopt},
      {{"login_mode", ""}, std::nullopt},
      {{"install_mode login_mode"}, std::nullopt},
      {{"install"}, std::nullopt},
      {{"install_mode\n"}, std::nullopt},
      {{"auto_mode"}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::string shown;
    // Brackets keep the failure text telling: an empty tail shows as nothing, one empty word as
    // "[]".
    for (const std::string& word : c.tail) shown += "[" + word + "]";
    EXPECT_EQ(CountingPagePath(c.tail), c.page) << shown;
  }
}

// The slash between host and page comes from the page path alone.
TEST(CountingPageTest, UrlIsTheBaseFollowedByThePage) {
  EXPECT_EQ(CountingPageUrl("http://127.0.0.1:8080", "/tj.html"), "http://127.0.0.1:8080/tj.html");
  EXPECT_EQ(CountingPageUrl("http://update.pelmo.example", "/tj1.html"),
            "http://update.pelmo.example/tj1.html");
}

// Unset and empty must both fall back to the built-in value. Trailing slashes are dropped from the
// base address, however many, because CountingPagePath supplies the leading one.
TEST(CountingPageTest, EnvironmentOverridesTheBuiltInSettings) {
  struct Case {
    const char* variable;
    const char* environment;  // nullptr: not set
    std::string expected;
    // A pointer to the getter lets one table cover both settings.
    std::string (*setting)();
  };
  const Case cases[] = {
      {"PELMO_BASE_URL", nullptr, PELMO_DEFAULT_BASE_URL, MakerBaseUrl},
      {"PELMO_BASE_URL", "", PELMO_DEFAULT_BASE_URL, MakerBaseUrl},
      {"PELMO_BASE_URL", "http://127.0.0.1:5000", "http://127.0.0.1:5000", MakerBaseUrl},
      {"PELMO_BASE_URL", "https://127.0.0.1:5000", "https://127.0.0.1:5000", MakerBaseUrl},
      {"PELMO_BASE_URL", "http://127.0.0.1:5000/", "http://127.0.0.1:5000", MakerBaseUrl},
      {"PELMO_BASE_URL", "https://127.0.0.1:5000//", "https://127.0.0.1:5000", MakerBaseUrl},
      {"PELMO_CA_FILE", nullptr, PELMO_DEFAULT_CA_FILE, CaFilePath},
      {"PELMO_CA_FILE", "", PELMO_DEFAULT_CA_FILE, CaFilePath},
      {"PELMO_CA_FILE", "/etc/pelmo/ca.pem", "/etc/pelmo/ca.pem", CaFilePath},
  };
  for (const Case& c : cases) {
    // Scoped to one pass of the loop, so it is still alive when the getter runs and gone before
    // the next case sets its variable.
    pelmo_testing::ScopedEnvironment variable(c.variable, c.environment);
    EXPECT_EQ(c.setting(), c.expected)
        << c.variable << "=" << (c.environment ? c.environment : "(unset)");
  }
}

}  // namespace
