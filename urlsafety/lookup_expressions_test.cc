// SPDX-License-Identifier: Apache-2.0
#include "lookup_expressions.h"

#include <gtest/gtest.h>

#include <deque>
#include <locale>
#include <string>
#include <vector>

#include "md5.h"

namespace {

using Texts = std::vector<std::string>;

// Digests one message at a time through the scalar compute(), so the batch results below are
// checked against a separate path. The cast is needed because compute() takes a 32-bit length.
std::string Md5Text(const std::string& expression) {
  md5 digest;
  digest.compute(expression.data(), static_cast<uint32_t>(expression.size()));
  return digest.text();
}

// Expressions for every host form h: h/, h<path>?<query>, h<path>, h/1/.
Texts ForEachHost(const Texts& hosts, const Texts& tails) {
  // Hosts are the outer loop because lookup order finishes every form of one host before the next,
  // and comparing vectors checks order as well as content.
  Texts out;
  for (const auto& h : hosts)
    for (const auto& t : tails) out.push_back(h + t);
  return out;
}

TEST(LookupExpressionsTest, TableOfUrls) {
  // Duplicates stay in the expected lists: "x.y/" comes once from the host plus "/" and once from
  // the path "/". Without a slash after the host nothing is split off, so "x.y?q=1" is a host as a
  // whole and gives just "x.y?q=1/". Empty labels and components vanish from the shortened forms
  // but stay in the full ones, as "..x..y../" and "x.y/a//b/c/d/e/" show.
  const struct {
    std::string after_scheme;
    Texts expressions;
  } cases[] = {
      {"a.b.c.d.e.f/1/2.html?q=7",
       ForEachHost({"a.b.c.d.e.f", "e.f", "d.e.f", "c.d.e.f", "b.c.d.e.f"},
                   {"/", "/1/2.html?q=7", "/1/2.html", "/1/"})},
      {"1.2.3.4", {"1.2.3.4/", "3.4/", "2.3.4/"}},
      {"x.y/a/b/", {"x.y/", "x.y/a/b/", "x.y/a/", "x.y/a/b"}},
      {"x.y/a//b/c/d/e/",
       {"x.y/", "x.y/a//b/c/d/e/", "x.y/a/", "x.y/a/b/", "x.y/a/b/c/", "x.y/a/b/c/d/"}},
      {"x.y/1/2/3/4/5.html",
       {"x.y/", "x.y/1/2/3/4/5.html", "x.y/1/", "x.y/1/2/", "x.y/1/2/3/", "x.y/1/2/3/4/"}},
      {"a.b.c.d.e/x",
       {"a.b.c.d.e/", "a.b.c.d.e/x", "d.e/", "d.e/x", "c.d.e/", "c.d.e/x", "b.c.d.e/",
        "b.c.d.e/x"}},
      {"x.y/", {"x.y/", "x.y/"}},
      {"x.y/?q", {"x.y/", "x.y/?q", "x.y/"}},
      {"x.y?q=1", {"x.y?q=1/"}},
      {"", {"/"}},
      {"localhost/a", {"localhost/", "localhost/a"}},
      {"X.Y/%41", {"X.Y/", "X.Y/%41"}},
      {"x.y:81/", {"x.y:81/", "x.y:81/"}},
      {"x.y/a#f", {"x.y/", "x.y/a#f"}},
      {"x.y/a?b#c", {"x.y/", "x.y/a?b#c", "x.y/a"}},
      {"..x..y../", {"..x..y../", "..x..y../", "x.y/", "x.y/"}},
      {"x.y/a b/\xe4\xbd\xa0", {"x.y/", "x.y/a b/\xe4\xbd\xa0", "x.y/a b/"}},
  };
  // The scheme's seven characters are matched in any case and then cut off, so one table serves
  // all three spellings.
  for (const std::string scheme : {"http://", "HTTP://", "hTtP://"}) {
    for (const auto& c : cases) {
      const std::string url = scheme + c.after_scheme;
      Texts expressions;
      ASSERT_TRUE(BuildLookupExpressions(url, expressions)) << url;
      EXPECT_EQ(expressions, c.expressions) << url;
      EXPECT_LE(expressions.size(), 35u);

      // Starts filled to show that old contents are replaced, not appended to.
      std::deque<std::string> hashes{"stale"};
      ASSERT_TRUE(BuildUrlHashes(url, hashes)) << url;
      ASSERT_EQ(hashes.size(), c.expressions.size()) << url;
      for (size_t i = 0; i < hashes.size(); ++i) EXPECT_EQ(hashes[i], Md5Text(c.expressions[i]));

      // The digests in binary, in the scalar form too, give the same texts.
      for (md5::Lanes lanes : {md5::Lanes::kAuto, md5::Lanes::kScalar}) {
        // Entries from count on are never written, so the loop below stops at digests.count.
        UrlDigests digests;
        ASSERT_TRUE(BuildUrlDigests(url, digests, lanes)) << url;
        ASSERT_EQ(digests.count, c.expressions.size()) << url;
        for (size_t i = 0; i < digests.count; ++i) {
          // WriteText adds no terminating zero, hence the explicit length when the string is made.
          char text[32];
          md5::WriteText(digests.digests[i], text);
          EXPECT_EQ(std::string(text, 32), hashes[i]) << url;
        }
      }
    }
  }
}

// A URL far longer than the room kept on the stack for its expressions.
TEST(LookupExpressionsTest, LongUrlsGiveTheirWholeExpressions) {
  // The URL has 1227 bytes, so ExpressionBound gives 43 * 1229 + 1 = 52848, above the 8192 bytes
  // held inline, and the arena moves to the heap.
  const std::string label(300, 'h'), component(400, 'p'), query = "?" + std::string(500, 'q');
  const std::string host = "a." + label + ".b.c.d.e";
  const std::string path = "/" + component + "/2/3/4/5";
  Texts expressions;
  ASSERT_TRUE(BuildLookupExpressions("http://" + host + path + query, expressions));
  ASSERT_EQ(expressions.size(), 35u);
  EXPECT_EQ(expressions[1], host + path + query);
  // Index 34 is 4 * 7 + 6: the fifth host form, which has dropped "a.", with the fourth path
  // prefix.
  EXPECT_EQ(expressions[34], label + ".b.c.d.e/" + component + "/2/3/4/");
  std::deque<std::string> hashes;
  ASSERT_TRUE(BuildUrlHashes("http://" + host + path + query, hashes));
  // The lengths run from 4 bytes for "d.e/" to 1220 for the query form, which is 1 block against
  // 20, so vector lanes finish at different times and take up waiting messages.
  for (size_t i = 0; i < hashes.size(); ++i) EXPECT_EQ(hashes[i], Md5Text(expressions[i]));
}

TEST(LookupExpressionsTest, KnownHashTexts) {
  std::deque<std::string> hashes;
  ASSERT_TRUE(BuildUrlHashes("http://x.y/", hashes));
  // Fixed texts catch an error in md5 itself, which Md5Text would share.
  EXPECT_EQ(hashes, (std::deque<std::string>{"061254499e9208db28757fc8d7680dd5",
                                             "061254499e9208db28757fc8d7680dd5"}));
  ASSERT_TRUE(BuildUrlHashes("http://", hashes));
  // With nothing after the scheme the host is empty, leaving the single expression "/".
  EXPECT_EQ(hashes, std::deque<std::string>{"6666cd76f96956469e7be39d750cc7d9"});
}

TEST(LookupExpressionsTest, OtherSchemesGiveNothing) {
  // The leading space counts as another scheme because the builders don't trim; that is left to
  // TrimSpace.
  for (const std::string url : {"https://x.y/", "ftp://x.y/", "x.y/", "http:/", "",
                                "http:", " http://x.y/", "httpx://x.y/", "http:\\\\x.y"}) {
    std::deque<std::string> hashes{"stale"};
    Texts expressions{"stale"};
    EXPECT_FALSE(BuildUrlHashes(url, hashes)) << url;
    EXPECT_TRUE(hashes.empty()) << url;
    EXPECT_FALSE(BuildLookupExpressions(url, expressions)) << url;
    EXPECT_TRUE(expressions.empty()) << url;
    UrlDigests digests;
    // A nonzero start proves that the count is cleared even when the URL is refused.
    digests.count = 7;
    EXPECT_FALSE(BuildUrlDigests(url, digests)) << url;
    EXPECT_EQ(digests.count, 0u) << url;
  }
}

// The most expressions a URL can give: 5 host forms, each with "/", the query form and 5 paths.
TEST(LookupExpressionsTest, AtMostThirtyFiveExpressions) {
  Texts expressions;
  ASSERT_TRUE(BuildLookupExpressions("http://a.b.c.d.e.f.g/1/2/3/4/5/6.html?q", expressions));
  EXPECT_EQ(expressions.size(), 35u);
  EXPECT_EQ(expressions[0], "a.b.c.d.e.f.g/");
  // Seven expressions per host form put the second form, the shortest suffix, at index 7.
  EXPECT_EQ(expressions[7], "f.g/");
  EXPECT_EQ(expressions[34], "c.d.e.f.g/1/2/3/4/");
}

TEST(LookupExpressionsTest, SuffixesAndPrefixes) {
  // A suffix equal to the host is left out, so "a.b" adds nothing, while ".a.b." adds "a.b"
  // because its empty labels are skipped.
  const struct {
    std::string host;
    Texts added;
  } hosts[] = {
      {"a", {}},          {"", {}},
      {"a.b", {}},        {".a.b.", {"a.b"}},
      {"a.b.c", {"b.c"}}, {"a.b.c.d.e.f.g", {"f.g", "e.f.g", "d.e.f.g", "c.d.e.f.g"}},
  };
  for (const auto& c : hosts) {
    Texts forms;
    AddHostSuffixes(c.host, forms);
    EXPECT_EQ(forms, c.added) << c.host;
  }
  // The last component gets no slash, so "/a/" yields "/a"; a path without components yields
  // nothing, not even "/".
  const struct {
    std::string path;
    Texts added;
  } paths[] = {
      {"", {}},        {"/", {}},       {"/a", {}},
      {"//a", {"/a"}}, {"/a/", {"/a"}}, {"/a/b/c/d/e/f", {"/a/", "/a/b/", "/a/b/c/", "/a/b/c/d/"}},
  };
  for (const auto& c : paths) {
    Texts forms;
    AddPathPrefixes(c.path, forms);
    EXPECT_EQ(forms, c.added) << c.path;
  }
}

TEST(LookupExpressionsTest, TrimRemovesOnlyOuterWhiteSpace) {
  // The classic locale lasts for the whole program, so the facet reference stays valid.
  const auto& classic = std::use_facet<std::ctype<char>>(std::locale::classic());
  EXPECT_EQ(TrimSpace(" \t\r\n\v\fhttp://x.y/a b \n", classic), "http://x.y/a b");
  EXPECT_EQ(TrimSpace("http://x.y/", classic), "http://x.y/");
  EXPECT_EQ(TrimSpace(" \t ", classic), "");
  EXPECT_EQ(TrimSpace("", classic), "");
}

}  // namespace
