// SPDX-License-Identifier: Apache-2.0
#include "nginx_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "temp_folder.h"

namespace vetrin_lists {
namespace {

// Feeds ReadKeys small key files from a temporary folder, and NginxConfig options filled in by
// hand, then judges the return value, the error text and the produced configuration as plain
// strings; no nginx runs. The same keys and error variables serve call after call, which works
// because ReadKeys clears its list first. In the second test a single options object is changed
// step by step, so each case depends on the values left by the one before it.
TEST(NginxConfigTest, KeysThatCouldCarrySyntaxFailTheWholeFile) {
  pelmo_testing::TempFolder temp = pelmo_testing::TempFolder::CreateOrDie();
  const std::string path = temp.Path("keys");
  std::vector<std::string> keys;
  std::string error;
  ASSERT_TRUE(pelmo_testing::WriteFileBytes(path, "# keys\n  k-1.a_b~c  \n\ndefault\nK-1.a_b~c\n"));
  ASSERT_TRUE(ReadKeys(path, &keys, &error)) << error;
  // The result is sorted by byte value, not in file order: "K" (0x4B) comes before "d" (0x64) and
  // "k" (0x6B). The two keys that differ only in letter case are both kept.
  EXPECT_EQ(keys, (std::vector<std::string>{"K-1.a_b~c", "default", "k-1.a_b~c"}));
  ASSERT_TRUE(pelmo_testing::WriteFileBytes(path, "# keys\n  k-1.a_b~c  \n\ndefault\nk-1.a_b~c\n"));
  EXPECT_FALSE(ReadKeys(path, &keys, &error));
  EXPECT_NE(error.find(":5: the same key as line 2"), std::string::npos) << error;

  for (const char* bad : {"a\" 1; } server { listen 9", "a;b", "a b", "$host", "{", "a\\b", "a'b",
                          "caf\xc3\xa9", "a\x01"}) {
    ASSERT_TRUE(pelmo_testing::WriteFileBytes(path, std::string("good\n") + bad + "\n"));
    EXPECT_FALSE(ReadKeys(path, &keys, &error)) << bad;
    EXPECT_NE(error.find(":2:"), std::string::npos) << error;
    EXPECT_EQ(error.find(bad), std::string::npos) << "the key's text stays out of the message";
  }
  ASSERT_TRUE(pelmo_testing::WriteFileBytes(path, "# none\n"));
  EXPECT_FALSE(ReadKeys(path, &keys, &error));
  EXPECT_FALSE(ReadKeys(temp.Path("missing"), &keys, &error));
}

TEST(NginxConfigTest, RefusesPathsAndAddressesThatWouldNotStandSafely) {
  NginxOptions options;
  options.root = "/srv/lists";
  options.listen = "127.0.0.1:8080";
  std::string config, error;
  ASSERT_TRUE(NginxConfig(options, &config, &error)) << error;
  EXPECT_NE(config.find("root \"/srv/lists/current\";"), std::string::npos);
  EXPECT_EQ(config.find("apikey"), std::string::npos) << "no key check without keys";

  for (const char* listen : {"[::1]:80", "localhost:65535", "10.0.0.1:1"}) {
    options.listen = listen;
    EXPECT_TRUE(NginxConfig(options, &config, &error)) << listen;
  }
  for (const char* listen : {"8080", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:80; x", "a b:80",
                             "[::1;]:80", ":80", "127.0.0.1:"}) {
    options.listen = listen;
    EXPECT_FALSE(NginxConfig(options, &config, &error)) << listen;
  }
  options.listen = "127.0.0.1:8080";
  for (const char* root :
       {"relative", "/a b", "/a\"b", "/a;b", "/$document_root", "/a{b", "/a#b", "/a\nb"}) {
    options.root = root;
    EXPECT_FALSE(NginxConfig(options, &config, &error)) << root;
  }
  // The valid root returns before the TLS cases, since NginxConfig checks the root first and would
  // otherwise stop there.
  options.root = "/srv/lists";
  options.tls_certificate = "/etc/ssl/lists.pem";
  EXPECT_FALSE(NginxConfig(options, &config, &error)) << "a certificate without its key";
  // With both TLS paths set the pairing check passes, so the space in this path is what fails.
  options.tls_key = "/etc/ssl/private/lists key";
  EXPECT_FALSE(NginxConfig(options, &config, &error));
  options.tls_key = "/etc/ssl/private/lists.key";
  ASSERT_TRUE(NginxConfig(options, &config, &error)) << error;
  EXPECT_NE(config.find("listen 127.0.0.1:8080 ssl;"), std::string::npos);
  EXPECT_NE(config.find("ssl_certificate_key \"/etc/ssl/private/lists.key\";"), std::string::npos);
  options.keys = {"good", "bad\"key"};
  EXPECT_FALSE(NginxConfig(options, &config, &error));
}

}  // namespace
}  // namespace vetrin_lists
