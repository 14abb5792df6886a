// SPDX-License-Identifier: Apache-2.0
#include "feed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lookup_expressions.h"
#include "md5.h"

namespace vetrin_lists {
namespace {

using namespace std::string_literals;

// Checks the URL-to-expression step, the feed reader and the digest collector against the MD5
// digests of the expressions they should yield. The reader tests go through Read, which pushes a
// feed into a FeedReader piece by piece, ends it and then takes the collector's digests. Digests
// builds the expected list in the same sorted form without duplicates, so the two vectors compare
// directly. Running one feed with several piece sizes shows that the result does not depend on
// where the input is split.
Digest DigestOf(const std::string& expression) {
  md5 digester;
  digester.compute(expression.data(), static_cast<uint32_t>(expression.size()));
  Digest digest;
  std::copy(digester.digest(), digester.digest() + 16, digest.begin());
  return digest;
}

TEST(UrlExpressionTest, PicksOneOfTheExpressionsVetrinChecksOnTheBrowsersForm) {
  struct Case {
    const char* url;
    Expression kind;
    const char* expression;
  } cases[] = {
      {"http://a.b.example/x/y.html?q=1#f", Expression::kPage, "a.b.example/x/y.html"},
      {"http://a.b.example/x/y.html?q=1#f", Expression::kExact, "a.b.example/x/y.html?q=1"},
      {"http://a.b.example/x/y.html?q=1", Expression::kWholeSite, "a.b.example/"},
      {"HTTPS://Evil.Example/login", Expression::kPage, "evil.example/login"},
      {"https://evil.example", Expression::kPage, "evil.example/"},
      {"https://evil.example:443/a", Expression::kExact, "evil.example/a"},
      {"http://x.y?q=1", Expression::kExact, "x.y/?q=1"},
      {"http://x.y/", Expression::kPage, "x.y/"},
      {"http://x.y/?q", Expression::kExact, "x.y/?q"},
      {"http://x.y:81/a#frag", Expression::kPage, "x.y:81/a"},
      {"http://X.Y/%41", Expression::kPage, "x.y/%41"},
      {"http://x.y/it's?a='b'", Expression::kExact, "x.y/it's?a=%27b%27"},
      {"http://b\xC3\xBC" "cher.example/", Expression::kWholeSite, "xn--bcher-kva.example/"},
  };
  for (const Case& c : cases) {
    std::string expression, reason, browser_url;
    ASSERT_TRUE(UrlExpression(c.url, c.kind, &expression, &reason, nullptr, &browser_url))
        << c.url << ": " << reason;
    EXPECT_EQ(expression, c.expression) << c.url;
    // Vetrin's check of the http form of what the browser hands over computes that expression.
    std::string http = browser_url;
    if (http.compare(0, 8, "https://") == 0) http = "http://" + http.substr(8);
    std::vector<std::string> expressions;
    // A URL has several lookup expressions. The published one must be among them, or a list entry
    // made from the URL would never match a lookup of that same URL.
    ASSERT_TRUE(BuildLookupExpressions(http, expressions));
    EXPECT_NE(std::find(expressions.begin(), expressions.end(), expression), expressions.end())
        << c.url;
  }
  // Each URL fails for its own cause: another scheme, no scheme, no host, a space in the host, a
  // port that is no number, and a script URL. A refusal must also fill in the reason.
  for (const char* url : {"ftp://x.y/", "x.y/a", "http://", "http://a b/", "http://a.b:x/",
                          "javascript:alert(1)"}) {
    std::string expression, reason;
    EXPECT_FALSE(UrlExpression(url, Expression::kPage, &expression, &reason)) << url;
    EXPECT_FALSE(reason.empty());
  }
}

TEST(UrlExpressionTest, ARedirectorIsPublishedExact) {
  std::string expression, reason;
  bool redirector = false;
  // Page form is asked for, but the query carries a whole URL, so the exact form comes back and
  // the flag tells the caller of the change.
  ASSERT_TRUE(UrlExpression("http://redirect.example/url?q=http://evil.example/",
                            Expression::kPage, &expression, &reason, &redirector));
  EXPECT_TRUE(redirector);
  EXPECT_EQ(expression, "redirect.example/url?q=http://evil.example/");
  ASSERT_TRUE(UrlExpression("http://kit.example/login?victim=a@b.example", Expression::kPage,
                            &expression, &reason, &redirector));
  // The flag still held true from the call before, so this also shows that a call resets it. An
  // "@" in the query does not make it a URL, and the page form stays.
  EXPECT_FALSE(redirector);
  EXPECT_EQ(expression, "kit.example/login");
  // Asked for the whole site, the whole site it is.
  ASSERT_TRUE(UrlExpression("http://redirect.example/url?q=http://evil.example/",
                            Expression::kWholeSite, &expression, &reason, &redirector));
  EXPECT_FALSE(redirector);
  EXPECT_EQ(expression, "redirect.example/");
}

struct ReadResult {
  std::vector<Digest> digests;
  std::vector<std::pair<uint64_t, std::string>> problems;
  uint64_t problem_count = 0;
  bool csv = false;
  uint64_t malformed = 0;
};

// Runs a whole feed through a fresh reader and collector and copies out what the tests compare,
// since both are gone when it returns.
ReadResult Read(const std::string& feed, bool hash_texts = false, size_t piece = 0,
                Expression kind = Expression::kPage, FeedFormat format = FeedFormat()) {
  DigestCollector collector;
  FeedReader reader(hash_texts, kind, &collector, format);
  // Zero stands for the whole feed at once. One more than the size gives a single round, and the
  // step is never zero, which would keep the loop from advancing.
  if (piece == 0) piece = feed.size() + 1;
  for (size_t start = 0; start < feed.size(); start += piece) {
    // substr cuts the last piece short by itself: 10 bytes in pieces of 3 start at 0, 3, 6 and 9,
    // the last holding one byte.
    reader.Add(std::string_view(feed).substr(start, piece));
  }
  // Must come before Take: a last line without a line feed reaches the collector only here.
  reader.Finish();
  ReadResult result;
  result.digests = collector.Take();
  for (const auto& problem : reader.problems()) {
    result.problems.emplace_back(problem.line, problem.reason);
  }
  result.problem_count = reader.problem_count();
  result.csv = reader.csv();
  result.malformed = reader.malformed();
  return result;
}

std::vector<Digest> Digests(std::vector<std::string> expressions) {
  std::vector<Digest> digests;
  for (const std::string& expression : expressions) digests.push_back(DigestOf(expression));
  // Arrays of unsigned bytes compare byte by byte from the first, which is the order DigestLess
  // gives. The sort also brings equal digests together, as std::unique needs.
  std::sort(digests.begin(), digests.end());
  digests.erase(std::unique(digests.begin(), digests.end()), digests.end());
  return digests;
}

// Covers only the problems the reader keeps, at most kKeptProblems of them, so a feed with more
// must be checked by problem_count.
std::vector<uint64_t> ProblemLines(const ReadResult& result) {
  std::vector<uint64_t> lines;
  for (const auto& problem : result.problems) lines.push_back(problem.first);
  return lines;
}

TEST(FeedReaderTest, LinesWithCommentsBadLinesAndAnySplit) {
  const std::string feed =
      "# a feed\r\n"
      "http://a.example/x?id=1\r\n"
      "\n"
      "   https://b.example/y  \n"
      "not a url\n"
      "ftp://c.example/\n"
      "http://a.example/x?id=2\n"  // the same page as line 2
      "\xff\xfe\x00garbage\n"
      "http://d.example"s;  // no line feed at the end
  for (size_t piece : {size_t{0}, size_t{1}, size_t{3}, size_t{7}}) {
    const ReadResult result = Read(feed, false, piece);
    EXPECT_FALSE(result.csv);
    EXPECT_EQ(result.digests, Digests({"a.example/x", "b.example/y", "d.example/"}))
        << "pieces of " << piece;
    EXPECT_EQ(ProblemLines(result), (std::vector<uint64_t>{5, 6, 8})) << "pieces of " << piece;
  }
}

TEST(FeedReaderTest, CsvWithQuotedFieldsAndLineBreaksInsideQuotes) {
  const std::string feed =
      "# exported feed\n"
      "id,\"date added\",URL,threat\n"
      "1,2026-01-01,http://a.example/p,\"phishing, bank\"\n"
      "2,2026-01-02,\"http://b.example/q?x=\"\"1\"\"\",\"two\n"
      "lines, \"\"quoted\"\"\"\n"
      "# a comment between records\n"
      "3,2026-01-03\n"  // no url field
      "4,2026-01-04,\"not a url\",x\n"
      "5,2026-01-05, http://c.example/r ,\"\"\n"
      "6,\"open quote, never closed,http://d.example/\n";
  for (size_t piece : {size_t{0}, size_t{1}, size_t{5}}) {
    // The exact form keeps the query, which shows that the doubled quotes were undone: x=""1"" is
    // read as x="1" and then escaped to x=%221%22.
    const ReadResult result = Read(feed, false, piece, Expression::kExact);
    EXPECT_TRUE(result.csv);
    EXPECT_EQ(result.digests, Digests({"a.example/p", "b.example/q?x=%221%22", "c.example/r"}))
        << "pieces of " << piece;
    EXPECT_EQ(ProblemLines(result), (std::vector<uint64_t>{7, 8, 10})) << "pieces of " << piece;
  }
}

TEST(FeedReaderTest, ByteOrderMarkBeforeACsvHeader) {
  const ReadResult result = Read("\xEF\xBB\xBFurl,n\nhttp://a.example/,1\n");
  // Were the mark kept, the first column name would be the mark plus "url" and no header would be
  // found.
  EXPECT_TRUE(result.csv);
  EXPECT_EQ(result.digests, Digests({"a.example/"}));
  EXPECT_EQ(result.problem_count, 0u);
}

TEST(FeedReaderTest, AUrlWithCommasIsNoCsvHeader) {
  // Split at its comma, the first line has a second field that is exactly "url". Taking it for a
  // header would lose that line's own URL.
  const ReadResult result = Read("http://a.example/?k=url,url\nhttp://b.example/\n");
  EXPECT_FALSE(result.csv);
  EXPECT_EQ(result.digests, Digests({"a.example/", "b.example/"}));
}

TEST(FeedReaderTest, HugeLinesAreSkippedWithoutBeingKept) {
  std::string feed = "http://a.example/\n";
  feed += "http://long.example/" + std::string(FeedReader::kMaxLineBytes * 3, 'x') + "\n";
  feed += "http://b.example/\n";
  // A CSV record that runs on without end inside quotes.
  std::string csv = "url,note\nhttp://c.example/,\"";
  // Fifty lines of about 32 KiB make one record of roughly 1.6 MB, far over the line limit in
  // total though no single line passes it.
  for (int i = 0; i < 50; ++i) csv += std::string(FeedReader::kMaxLineBytes / 2, 'y') + "\n";
  csv += "\"\nhttp://d.example/,ok\n";
  for (size_t piece : {size_t{0}, size_t{4096}}) {
    ReadResult result = Read(feed, false, piece);
    EXPECT_EQ(result.digests, Digests({"a.example/", "b.example/"}));
    EXPECT_EQ(ProblemLines(result), (std::vector<uint64_t>{2}));
    // The long note's lines each fit; the record is taken whole and the URL read.
    result = Read(csv, false, piece);
    EXPECT_EQ(result.digests, Digests({"c.example/", "d.example/"}));
    EXPECT_EQ(result.problem_count, 0u);
  }
  // A URL field that grows past the limit inside quotes is refused.
  std::string long_url = "url\n\"http://e.example/";
  // Three lines of 32 KiB add up to about 96 KiB in the URL field, over the 64 KiB limit, while
  // each line alone is within it.
  for (int i = 0; i < 3; ++i) long_url += std::string(FeedReader::kMaxLineBytes / 2, 'z') + "\n";
  long_url += "\"\nhttp://f.example/\n";
  const ReadResult result = Read(long_url);
  EXPECT_EQ(result.digests, Digests({"f.example/"}));
  // The record is reported at the line it starts on, and reading goes on with the next record.
  EXPECT_EQ(ProblemLines(result), (std::vector<uint64_t>{2}));
}

TEST(FeedReaderTest, HashTexts) {
  const std::string a(32, 'a');
  const ReadResult result =
      Read(a + "\n" + std::string(32, 'B') + "\n# c\n" + std::string(31, '0') + "\nxyz\n" +
               std::string(32, 'g') + "\n" + a + "\n",
           true);
  Digest da, db;
  ASSERT_TRUE(ParseHashText(a, &da));
  ASSERT_TRUE(ParseHashText(std::string(32, 'b'), &db));
  // The first text comes again in the last line and is held once. The upper-case B line gives the
  // same digest as its lower-case form.
  EXPECT_EQ(result.digests, (std::vector<Digest>{da, db}));
  EXPECT_EQ(HashText(db), std::string(32, 'b'));
  EXPECT_EQ(ProblemLines(result), (std::vector<uint64_t>{4, 5, 6}));
}

TEST(FeedReaderTest, FormatsAsFeedsComeInAnySplit) {
  using Kind = FeedFormat::Kind;
  struct Case {
    const char* name;
    FeedFormat format;
    std::string feed;
    std::vector<std::string> expressions;
    std::vector<uint64_t> problem_lines;
    uint64_t malformed;
  } cases[] = {
      {"csv header in a comment",
       {Kind::kAuto, "url", ','},
       "################\n# abuse feed\n# id,dateadded,url,url_status,threat\n"
       "\"1\",\"2026-01-01\",\"http://a.example/x.exe\",\"online\",\"malware\"\n"
       "\"2\",\"2026-01-01\",\"not a url\",\"online\",\"malware\"\n# end\n",
       {"a.example/x.exe"},
       {5},
       0},
      {"another column, another delimiter",
       {Kind::kCsv, "link", ';'},
       "id;Link;note\n1;hxxp://evil[.]example/a;x,y\n2;;\n",
       {"evil.example/a"},
       {3},
       0},
      {"tab-separated",
       {Kind::kCsv, "url", '\t'},
       "url\tscore\nhttp://t.example/\t9\n",
       {"t.example/"},
       {},
       0},
      {"csv without the column", {Kind::kCsv, "url", ','}, "id,link\n1,http://a.example/\n", {}, {1, 2}, 2},
      {"json array of objects",
       {Kind::kJson, "url", ','},
       "[\n {\"id\": 1, \"url\": \"http://j.example/a\\u0020b\", \"tags\": [\"x\", {\"url\": 1}]},\n"
       " {\"url\": \"hxxps://j2[.]example/\"},\n {\"id\": 3}\n]\n",
       {"j.example/a%20b", "j2.example/"},
       {4},
       0},
      {"json array of strings",
       {Kind::kJson, "url", ','},
       "[\"http://s.example/\", \"http://\\u00fc.example/\"]",
       {"s.example/", "xn--tda.example/"},
       {},
       0},
      {"json one object a line, a broken one",
       {Kind::kJson, "link", ','},
       "{\"link\": \"http://o1.example/\"}\n{\"link\": \"http://o2.exa\n{\"link\": \"http://o3.example/\"}\n",
       {"o1.example/", "o3.example/"},
       {2},
       1},
      {"json cut short", {Kind::kJson, "url", ','}, "[\"http://c.example/\", \"http://d.", {"c.example/"}, {1}, 1},
      {"hosts file and host list",
       {Kind::kHosts, "url", ','},
       "# blocked\n127.0.0.1 localhost\n0.0.0.0 ads.example tracker.example # two\n"
       "::1 ip6-localhost\nplain.example\nba<d.example\n",
       {"ads.example/", "tracker.example/", "plain.example/"},
       {6},
       0},
      {"lines, never csv", {Kind::kLines, "url", ','}, "url\nhttp://l.example/\n", {"l.example/"}, {1}, 0},
      {"a comment that names a url is no header",
       {Kind::kAuto, "url", ','},
       "# this feed, one url a line\n# url, then more\nhttp://p.example/\n",
       {"p.example/"},
       {},
       0},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{0}, size_t{1}, size_t{3}}) {
      const ReadResult result = Read(c.feed, false, piece, Expression::kPage, c.format);
      EXPECT_EQ(result.digests, Digests(c.expressions)) << c.name << ", pieces of " << piece;
      EXPECT_EQ(ProblemLines(result), c.problem_lines) << c.name << ", pieces of " << piece;
      // A bad URL is a problem but not malformed. A missing CSV column counts both the header and
      // the row after it, hence 2, and a JSON string broken by a line end counts 1.
      EXPECT_EQ(result.malformed, c.malformed) << c.name;
    }
  }
}

TEST(DigestCollectorTest, DuplicatesDoNotGrowItsMemory) {
  DigestCollector collector;
  const std::vector<Digest> distinct = Digests({"a/", "b/", "c/"});
  for (int i = 0; i < 200000; ++i) {
    collector.Add(distinct[static_cast<size_t>(i) % 3]);
    // Checked after every Add, since growth that a later compaction took back would not show at
    // the end. The bound counts digests, not bytes: 8192 against 200000 added.
    ASSERT_LE(collector.held(), size_t{8192});
  }
  EXPECT_EQ(collector.Take(), distinct);
}

}  // namespace
}  // namespace vetrin_lists
