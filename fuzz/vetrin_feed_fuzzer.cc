// SPDX-License-Identifier: Apache-2.0
// The feed reader of vetrin-lists. The first byte chooses the feed kind (URLs or hash texts),
// the expression, the size of the pieces the rest arrives in and the format (auto, CSV, JSON,
// lines, hosts). Properties: the result does
// not depend on how the feed is split; the digests are sorted and distinct; for a feed of
// plain lines it equals a line-by-line model built on the same URL rules, and the browser's
// form of every URL in it parses to itself.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "browser_url.h"
#include "feed.h"
#include "fuzz_check.h"
#include "md5.h"

namespace {

using vetrin_lists::Digest;
using vetrin_lists::DigestCollector;
using vetrin_lists::Expression;
using vetrin_lists::FeedReader;

constexpr char kHarness[] = "vetrin_feed";

struct Result {
  std::vector<Digest> digests;
  uint64_t entries = 0;
  uint64_t problems = 0;
  bool csv = false;
};

Result Read(std::string_view feed, bool hash_texts, Expression expression, size_t piece,
            const vetrin_lists::FeedFormat& format) {
  DigestCollector collector;
  FeedReader reader(hash_texts, expression, &collector, format);
  for (size_t start = 0; start < feed.size(); start += piece) {
    reader.Add(feed.substr(start, piece));
  }
  reader.Finish();
  FuzzCheck(reader.problems().size() <= FeedReader::kKeptProblems &&
                reader.problems().size() <= reader.problem_count(),
            kHarness, "kept more problems than it counted");
  Result result;
  result.digests = collector.Take();
  result.entries = reader.entries();
  result.problems = reader.problem_count();
  result.csv = reader.csv();
  return result;
}

bool Blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

/// Plain lines, one entry each, the long way.
Result Model(std::string_view feed, bool hash_texts, Expression expression) {
  Result result;
  size_t start = 0;
  while (start < feed.size()) {
    size_t end = feed.find('\n', start);
    if (end == std::string_view::npos) end = feed.size();
    std::string_view line = feed.substr(start, end - start);
    const bool first = start == 0;
    start = end + 1;
    if (line.size() > FeedReader::kMaxLineBytes) {
      ++result.problems;
      continue;
    }
    if (first && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
    while (!line.empty() && Blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && Blank(line.back())) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    Digest digest;
    if (hash_texts) {
      if (!vetrin_lists::ParseHashText(line, &digest)) {
        ++result.problems;
        continue;
      }
    } else {
      std::string text, reason, browser_url;
      bool redirector = false;
      if (!vetrin_lists::UrlExpression(vetrin_lists::RestoreDefanged(line), expression, &text,
                                       &reason, &redirector,
                                       &browser_url)) {
        ++result.problems;
        continue;
      }
      // The browser's form is a fixed point: parsed again, it stays as it is.
      std::string again;
      FuzzCheck(vetrin_lists::BrowserUrl(browser_url, &again, &reason) && again == browser_url,
                kHarness, "the browser's form of a URL changes when parsed again");
      md5 digester;
      digester.compute(text.data(), static_cast<uint32_t>(text.size()));
      std::copy(digester.digest(), digester.digest() + 16, digest.begin());
    }
    ++result.entries;
    result.digests.push_back(digest);
  }
  std::sort(result.digests.begin(), result.digests.end());
  result.digests.erase(std::unique(result.digests.begin(), result.digests.end()),
                       result.digests.end());
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const bool hash_texts = (mode & 1) != 0;
  const Expression expression = (mode >> 1) % 3 == 0   ? Expression::kPage
                                : (mode >> 1) % 3 == 1 ? Expression::kExact
                                                       : Expression::kWholeSite;
  const size_t piece = 1 + (mode >> 3);
  const std::string_view feed(reinterpret_cast<const char*>(data) + 1, size - 1);

  // The same bits choose the feed's format: the model below covers plain lines.
  using Kind = vetrin_lists::FeedFormat::Kind;
  vetrin_lists::FeedFormat format;
  static constexpr Kind kKinds[] = {Kind::kAuto, Kind::kCsv, Kind::kJson, Kind::kLines,
                                    Kind::kHosts};
  format.kind = kKinds[(mode >> 3) % 5];
  if ((mode >> 3) % 7 == 6) format.delimiter = ';';

  const Result whole = Read(feed, hash_texts, expression, feed.size() + 1, format);
  const Result pieces = Read(feed, hash_texts, expression, piece, format);
  FuzzCheck(whole.digests == pieces.digests && whole.entries == pieces.entries &&
                whole.problems == pieces.problems && whole.csv == pieces.csv,
            kHarness, "the result depends on how the feed is split");
  FuzzCheck(
      std::is_sorted(whole.digests.begin(), whole.digests.end()) &&
          std::adjacent_find(whole.digests.begin(), whole.digests.end()) == whole.digests.end() &&
          whole.digests.size() <= whole.entries,
      kHarness, "digests not sorted and distinct");
  if (!whole.csv && (hash_texts || format.kind == Kind::kAuto || format.kind == Kind::kLines)) {
    const Result model = Model(feed, hash_texts, expression);
    FuzzCheck(whole.digests == model.digests && whole.entries == model.entries &&
                  whole.problems == model.problems,
              kHarness, "a feed of lines differs from the model");
  }
  return 0;
}
