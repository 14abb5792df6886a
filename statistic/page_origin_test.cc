// SPDX-License-Identifier: Apache-2.0
#include "page_origin.h"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <regex>

#include "content_filter.h"
#include "temp_folder.h"

namespace {

TEST(PageOriginTest, OriginOfAnAddressAsWebKitSeesIt) {
  struct Case {
    const char* url;
    std::optional<PageOrigin> origin;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/tj.html", PageOrigin{"http", "127.0.0.1", 8080}},
      {"https://update.pelmo.example/tj1.html", PageOrigin{"https", "update.pelmo.example", 0}},
      {"HTTPS://Update.Pelmo.Example:443/tj.html", PageOrigin{"https", "update.pelmo.example", 0}},
      {"http://update.pelmo.example:80/", PageOrigin{"http", "update.pelmo.example", 0}},
      {"http://update.pelmo.example:443/", PageOrigin{"http", "update.pelmo.example", 443}},
      {"http://user@127.0.0.1:8080/", PageOrigin{"http", "127.0.0.1", 8080}},
      {"http://[::1]:8080/tj.html", PageOrigin{"http", "[::1]", 8080}},
      {"ftp://update.pelmo.example/tj.html", std::nullopt},
      {"file:///tmp/tj.html", std::nullopt},
      {"about:blank", std::nullopt},
      {"data:text/html,counted", std::nullopt},
      {"update.pelmo.example/tj.html", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<PageOrigin> origin = PageOriginOf(c.url);
    EXPECT_EQ(origin.has_value(), c.origin.has_value()) << c.url;
    if (origin && c.origin) {
      EXPECT_EQ(origin->scheme, c.origin->scheme) << c.url;
      EXPECT_EQ(origin->host, c.origin->host) << c.url;
      EXPECT_EQ(origin->port, c.origin->port) << c.url;
    }
  }
}

// The rules' own-origin filter, read back from the JSON text (which escapes only "\"), as the
// regular expression WebKit is given.
std::regex OwnOriginFilter(const std::string& rules) {
  const std::string marker = "{\"url-filter\":\"";
  size_t start = rules.rfind(marker);
  EXPECT_NE(start, std::string::npos) << rules;
  start += marker.size();
  std::string filter;
  for (size_t i = start; i < rules.size() && rules[i] != '"'; ++i) {
    if (rules[i] == '\\') ++i;
    filter += rules[i];
  }
  return std::regex(filter, std::regex::icase);
}

TEST(PageOriginTest, RulesLetThroughTheOriginAlone) {
  struct Case {
    const char* page_url;
    std::vector<const char*> allowed;
    std::vector<const char*> blocked;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/tj.html",
       {"http://127.0.0.1:8080/count.gif?x=1", "http://127.0.0.1:8080/"},
       {"http://127.0.0.1:8081/", "http://127.0.0.1:80801/", "http://127.0.0.1/",
        "https://127.0.0.1:8080/", "ws://127.0.0.1:8080/", "http://127.0.0.1:8080@10.0.0.1/",
        "http://127.0.0.10:8080/", "http://127a0a0a1:8080/", "http://localhost:8080/",
        "http://192.168.1.1/?http://127.0.0.1:8080/"}},
      {"https://update.pelmo.example/tj.html",
       {"https://update.pelmo.example/counter.js"},
       {"http://update.pelmo.example/", "https://update.pelmo.example:8443/",
        "https://update.pelmo.example.attacker.example/", "https://updateapelmo.example/",
        "https://x.update.pelmo.example/"}},
      {"http://[::1]:8080/",
       {"http://[::1]:8080/tj.html"},
       {"http://[::2]:8080/", "http://127.0.0.1:8080/"}},
  };
  for (const Case& c : cases) {
    std::optional<PageOrigin> origin = PageOriginOf(c.page_url);
    ASSERT_TRUE(origin) << c.page_url;
    std::regex own = OwnOriginFilter(ContentRulesForOrigin(*origin));
    for (const char* url : c.allowed) EXPECT_TRUE(std::regex_search(url, own)) << url;
    for (const char* url : c.blocked) EXPECT_FALSE(std::regex_search(url, own)) << url;
  }
}

// The compilation's folders under the system's temporary folder.
std::vector<std::string> CompilationFolders() {
  std::vector<std::string> found;
  for (const std::string& name : pelmo_testing::ListFolder(g_get_tmp_dir())) {
    if (name.rfind("PelmoStatistic-", 0) == 0) found.push_back(name);
  }
  return found;
}

TEST(PageOriginTest, WebKitCompilesTheRulesAndNoFolderIsLeft) {
  std::vector<std::string> folders_before = CompilationFolders();
  for (const char* url :
       {"http://127.0.0.1:8080/tj.html", "https://update.pelmo.example/", "http://[::1]:8080/"}) {
    std::optional<PageOrigin> origin = PageOriginOf(url);
    ASSERT_TRUE(origin) << url;
    WebKitUserContentFilter* filter = CompileContentFilter(ContentRulesForOrigin(*origin));
    EXPECT_NE(filter, nullptr) << url;
    if (filter != nullptr) webkit_user_content_filter_unref(filter);
  }
  EXPECT_EQ(CompileContentFilter("[{\"trigger\":{}}]"), nullptr);
  EXPECT_EQ(CompilationFolders(), folders_before);
}

}  // namespace
