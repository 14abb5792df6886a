// SPDX-License-Identifier: Apache-2.0
#include "browser_url.h"

#include <gtest/gtest.h>

#include <string>

namespace vetrin_lists {
namespace {

TEST(BrowserUrlTest, TheFormABrowserHandsOver) {
  struct Case {
    const char* input;
    const char* url;
  } cases[] = {
      {"HTTP://WWW.Example.COM/Path", "http://www.example.com/Path"},
      {"http://example.com", "http://example.com/"},
      {"http://example.com?q=1", "http://example.com/?q=1"},
      {"https://example.com:443/a", "https://example.com/a"},
      {"http://example.com:80/a", "http://example.com/a"},
      {"http://example.com:0080/a", "http://example.com/a"},
      {"https://example.com:80/a", "https://example.com:80/a"},
      {"http://example.com:8080/a", "http://example.com:8080/a"},
      {"http://example.com:/a", "http://example.com/a"},
      {"http://b\xC3\xBC" "cher.example/x", "http://xn--bcher-kva.example/x"},
      {"http://B\xC3\x9C" "CHER.example/x", "http://xn--bcher-kva.example/x"},
      {"http://xn--bcher-kva.example/x", "http://xn--bcher-kva.example/x"},
      {"http://%62%C3%BCcher.example/", "http://xn--bcher-kva.example/"},
      {"http://Ex%41mple.com/", "http://example.com/"},
      {"http://example.com/a b\"c<d>e`f{g}h|i^j'k",
       "http://example.com/a%20b%22c%3Cd%3Ee%60f%7Bg%7Dh|i^j'k"},
      {"http://example.com/?a b\"c<d>e'f`g{h}", "http://example.com/?a%20b%22c%3Cd%3Ee%27f`g{h}"},
      {"http://example.com/\xC3\xBC?\xC3\xA4", "http://example.com/%C3%BC?%C3%A4"},
      {"http://example.com/%7e%zz", "http://example.com/%7e%zz"},
      {"http://example.com/a/./b/../c", "http://example.com/a/c"},
      {"http://example.com/a/%2e%2E/b/.", "http://example.com/b/"},
      {"http://example.com/a/..", "http://example.com/"},
      {"http://example.com\\a\\b", "http://example.com/a/b"},
      {"http:example.com/a", "http://example.com/a"},
      {"http:///example.com/a", "http://example.com/a"},
      {"http://example.com/login.html#victim@mail.example", "http://example.com/login.html"},
      {"http://example.com/p?q=1#frag", "http://example.com/p?q=1"},
      {"http://user:pa ss@example.com/", "http://user:pa%20ss@example.com/"},
      {"http://paypal.com@evil.example/login", "http://paypal.com@evil.example/login"},
      {"http://a@b@evil.example/", "http://a%40b@evil.example/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://3232235777/", "http://192.168.1.1/"},
      {"http://0300.0250.0.1/", "http://192.168.0.1/"},
      {"http://1.2.3.4./x", "http://1.2.3.4/x"},
      {"http://[2001:DB8:0:0:0:0:0:1]/", "http://[2001:db8::1]/"},
      {"http://[::ffff:192.168.0.1]:80/", "http://[::ffff:c0a8:1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://example.com./x", "http://example.com./x"},
      {"   http://example.com/trim \r", "http://example.com/trim"},
      {"http://example.com/a\tb", "http://example.com/ab"},
  };
  for (const Case& c : cases) {
    std::string url, reason;
    EXPECT_TRUE(BrowserUrl(c.input, &url, &reason)) << c.input << ": " << reason;
    EXPECT_EQ(url, c.url) << c.input;
  }
}

TEST(BrowserUrlTest, WhatABrowserWouldNotOpenHasAReason) {
  struct Case {
    const char* input;
    const char* reason;
  } cases[] = {
      {"http://exa mple.com/", "forbidden byte in the host"},
      {"http://ex<ample.com/", "forbidden byte in the host"},
      {"http://exa%00mple.com/", "forbidden byte in the host"},
      {"http://example.com:99999/", "bad port"},
      {"http://example.com:8o/", "bad port"},
      {"http://1.2.3.256/", "bad IPv4 address"},
      {"http://[1::2::3]/", "bad IPv6 address"},
      {"http://[1:2]/", "bad IPv6 address"},
      {"http://", "no host"},
      {"http://user@/", "no host"},
      {"ftp://example.com/", "not an http:// or https:// URL"},
      {"javascript:alert(1)", "not an http:// or https:// URL"},
      {"example.com/a", "not an http:// or https:// URL"},
      {"http://example.com/\xFF", "not UTF-8"},
      {"http://\xE2\x80\x8B\xE2\x80\x8B.-/", "international host name not valid"},
  };
  for (const Case& c : cases) {
    std::string url, reason;
    EXPECT_FALSE(BrowserUrl(c.input, &url, &reason)) << c.input << " gave " << url;
    EXPECT_EQ(reason, c.reason) << c.input;
  }
}

TEST(BrowserUrlTest, QueriesThatCarryAUrl) {
  for (const char* url : {"http://r.example/url?q=http://evil.example/",
                          "http://r.example/url?q=https%3A%2F%2Fevil.example%2F",
                          "http://r.example/url?a=1&u=HTTPS%253A%252F%252Fevil.example",
                          "http://r.example/go?http://evil.example/"}) {
    EXPECT_TRUE(QueryCarriesUrl(url)) << url;
  }
  for (const char* url : {"http://r.example/url?q=evil.example", "http://r.example/http://x/",
                          "http://r.example/login?session=http", "http://r.example/"}) {
    EXPECT_FALSE(QueryCarriesUrl(url)) << url;
  }
}

}  // namespace
}  // namespace vetrin_lists
