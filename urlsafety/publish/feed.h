// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vetrin_lists {

/// A hash text as its 16 digest bytes; a list is a sorted vector of them.
using Digest = std::array<uint8_t, 16>;

/// The byte order of digests (that of their hash texts), compared as two 64-bit words.
struct DigestLess {
  bool operator()(const Digest& a, const Digest& b) const {
    const uint64_t a_high = High(a), b_high = High(b);
    return a_high != b_high ? a_high < b_high : Low(a) < Low(b);
  }
  static uint64_t High(const Digest& d) { return Word(d.data()); }
  static uint64_t Low(const Digest& d) { return Word(d.data() + 8); }
  static uint64_t Word(const uint8_t* bytes) {
    uint64_t word = 0;
    for (int i = 0; i < 8; ++i) word = (word << 8) | bytes[i];
    return word;
  }
};

/// Which of Vetrin's lookup expressions of a URL stands for it on a list.
enum class Expression {
  kPage,       ///< host and path without the query: the page, whatever its query
  kExact,      ///< host, path and query: that one address
  kWholeSite,  ///< the host alone ("host/"): the host and every name under it
};

/// The expression of an "http://" or "https://" URL that Vetrin's check computes when a
/// browser hands it the URL: the URL is first brought to the browser's form (BrowserUrl: case,
/// punycode, port, path, escapes, no fragment); an https URL stands for its http form, since
/// the expressions carry no scheme. Returns false, with the reason in *reason, for a URL a
/// browser would not open. With `redirector`, a page whose query carries another URL is taken
/// in its exact form, since its page stands for every address it forwards to, and
/// *redirector says so.
bool UrlExpression(std::string_view url, Expression kind, std::string* expression,
                   std::string* reason, bool* redirector = nullptr,
                   std::string* browser_url = nullptr);

/// A defanged URL as threat feeds write them made whole again: "hxxp" at the start (any
/// case), and "[.]", "(.)", "{.}" and "[:]" in the host.
std::string RestoreDefanged(std::string_view url);

/// 32 hex digits (either case) as a digest; false for anything else.
bool ParseHashText(std::string_view text, Digest* digest);
/// The 32 lowercase hex digits of a digest, the form Vetrin computes.
std::string HashText(const Digest& digest);

/// Collects digests into a sorted set whose memory stays within a small multiple of the
/// number of distinct digests, however many duplicates arrive.
class DigestCollector {
 public:
  void Add(const Digest& digest);
  /// The distinct digests in ascending order; the collector is empty afterwards.
  std::vector<Digest> Take();
  /// The digests the collector has room for now.
  size_t held() const { return digests_.capacity(); }

 private:
  void Compact();
  std::vector<Digest> digests_;
  size_t compacted_size_ = 0;
};

/// How a feed is laid out.
struct FeedFormat {
  enum class Kind {
    kAuto,   ///< a CSV file when its header names the column, else URLs one a line
    kCsv,    ///< a CSV file with a header (which may stand in a leading "#" comment line)
    kJson,   ///< an array of strings or of objects, one object, or one object a line
    kLines,  ///< URLs one a line
    kHosts,  ///< host names, one or more a line, or a hosts file ("0.0.0.0 name ...")
  };
  Kind kind = Kind::kAuto;
  std::string column = "url";  ///< the CSV column, or the JSON objects' field, of the URL
  char delimiter = ',';
};

/// Reads a feed given in pieces split anywhere: URLs one a line (blank lines and lines that
/// start with "#" skipped), or a CSV file whose first line that is not a comment is a header
/// naming a "url" column (quoted fields, doubled quotes and line breaks inside quotes taken
/// as RFC 4180 has them), or hash texts one a line; a UTF-8 byte order mark at the start is
/// dropped. Each entry goes into the collector as a
/// digest; a line that is no entry is counted and the first few are kept with their line
/// numbers. Memory for a line stays bounded by the line limit, whatever the feed holds; the
/// count of page texts that stand for several URLs takes 32 bytes per URL with a query.
class FeedReader {
 public:
  struct Problem {
    uint64_t line;
    std::string reason;
  };
  /// Told of every skipped line as it is found, and of every redirector taken exact (reason
  /// "redirector").
  using Notice = std::function<void(const Problem&)>;
  /// A page text that stands for more than one feed URL.
  struct SharedPage {
    std::string expression;
    uint64_t urls;
  };
  static constexpr size_t kMaxLineBytes = 64 * 1024;
  static constexpr size_t kKeptProblems = 20;

  /// hash_texts: the feed holds hash texts instead of URLs.
  FeedReader(bool hash_texts, Expression expression, DigestCollector* collector,
             FeedFormat format = FeedFormat());

  void set_notice(Notice notice) { notice_ = std::move(notice); }
  /// Told of every URL entry taken: its text and the URL in the browser's form.
  using UrlSink = std::function<void(const Digest& text, std::string_view browser_url)>;
  void set_url_sink(UrlSink sink) { url_sink_ = std::move(sink); }

  void Add(std::string_view bytes);
  /// Ends the feed: takes a last line without a line feed.
  void Finish();

  uint64_t entries() const { return entries_; }
  uint64_t problem_count() const { return problem_count_; }
  const std::vector<Problem>& problems() const { return problems_; }
  /// How many lines were skipped for each reason.
  const std::map<std::string, uint64_t>& reasons() const { return reasons_; }
  uint64_t redirectors() const { return redirectors_; }
  /// Rows that show the feed itself is broken (a quote left open, text after a closing
  /// quote): a publish refuses such a feed unless forced.
  uint64_t malformed() const { return malformed_; }
  /// The page texts that stand for more than one distinct feed URL, most first (at most
  /// `limit`), and how many there are in all. Page form only; call after Finish.
  std::vector<SharedPage> SharedPages(size_t limit, size_t* total) const;
  bool csv() const { return mode_ == Mode::kCsv; }

 private:
  enum class Mode { kUndecided, kLines, kCsv, kJson, kHosts };

  void EndLine();
  void AddJson(std::string_view bytes);
  void JsonString();
  void JsonError(const char* reason);
  void HandleHostsLine(std::string_view line);
  bool FindColumn(std::string_view line, size_t* column) const;
  void HandleLine(std::string_view line);
  void HandleCsvLine(std::string_view line);
  void EndCsvRecord();
  void HandleEntry(std::string_view text, uint64_t line);
  void Report(uint64_t line, const char* reason);
  void NotePage(const Digest& page);

  const bool hash_texts_;
  const Expression expression_;
  DigestCollector* const collector_;
  const FeedFormat format_;

  // JSON state: the open containers, the string being read, the key it belongs to.
  std::string json_stack_;
  bool json_in_string_ = false;
  bool json_escape_ = false;
  int json_unicode_left_ = 0;  // hex digits of a \u escape still to come
  uint32_t json_unicode_ = 0;
  uint32_t json_high_surrogate_ = 0;
  bool json_expect_key_ = false;
  bool json_string_is_key_ = false;
  bool json_found_ = false;  // the object being read had the field
  bool json_failed_ = false;  // a syntax error: the rest up to the next line is skipped
  bool json_too_long_ = false;
  bool json_object_lines_ = false;  // the feed is objects one after another, not one array
  uint64_t json_object_line_ = 0;
  uint64_t json_string_line_ = 0;
  std::string json_string_;
  std::string json_key_;

  Mode mode_ = Mode::kUndecided;
  std::string line_;
  bool line_too_long_ = false;
  uint64_t line_number_ = 0;  // of the line being read, from 1

  // CSV state, carried across lines inside a quoted field.
  size_t url_column_ = 0;
  size_t column_ = 0;
  bool in_record_ = false;
  bool in_quotes_ = false;
  bool field_started_ = false;  // a byte of the current field has been seen
  bool url_too_long_ = false;
  bool after_quote_ = false;    // a quoted field has just closed
  bool stray_text_ = false;     // text followed a closing quote in this record
  uint64_t record_line_ = 0;
  std::string url_field_;

  static constexpr size_t kNamedPages = 100000;
  std::string expression_text_;
  std::string browser_url_;
  std::string reason_;
  uint64_t entries_ = 0;
  uint64_t problem_count_ = 0;
  std::vector<Problem> problems_;
  std::map<std::string, uint64_t> reasons_;
  uint64_t redirectors_ = 0;
  uint64_t malformed_ = 0;
  Notice notice_;
  UrlSink url_sink_;
  // Page form: for each feed URL whose page text is not the whole URL (it had a query), the
  // digests of the page text and of the URL; the page texts named, up to a bound.
  std::vector<std::pair<Digest, Digest>> page_urls_;
  std::map<Digest, std::string, DigestLess> page_names_;
};

}  // namespace vetrin_lists
