#include "feed.h"

#include <algorithm>
#include <cstring>

#include "browser_url.h"
#include "md5.h"

namespace vetrin_lists {

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n';
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (LowerAscii(text[i]) != prefix[i]) return false;
  }
  return true;
}

Digest DigestOf(std::string_view text) {
  md5 digester;
  digester.compute(text.data(), static_cast<uint32_t>(text.size()));
  Digest digest;
  std::memcpy(digest.data(), digester.digest(), digest.size());
  return digest;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = LowerAscii(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

/// Whether a line is a CSV header that names a "url" column; stores its index. A line that
/// holds a URL is never taken for a header, whatever its commas.
bool FindUrlColumn(std::string_view line, size_t* column) {
  if (line.find("://") != std::string_view::npos) return false;
  size_t index = 0;
  std::string field;
  bool in_quotes = false;
  auto end_field = [&]() {
    std::string_view name = Trim(field);
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
      name = name.substr(1, name.size() - 2);
    }
    const bool found = name.size() == 3 && StartsWithNoCase(name, "url");
    field.clear();
    return found;
  };
  for (char c : line) {
    if (c == '"') in_quotes = !in_quotes;
    if (c == ',' && !in_quotes) {
      if (end_field()) {
        *column = index;
        return true;
      }
      ++index;
    } else if (field.size() < 16) {
      field.push_back(c);
    }
  }
  if (end_field()) {
    *column = index;
    return true;
  }
  return false;
}

}  // namespace

bool UrlExpression(std::string_view url, Expression kind, std::string* expression,
                   std::string* reason, bool* redirector, std::string* browser_url) {
  std::string own;
  std::string& canonical = browser_url != nullptr ? *browser_url : own;
  if (!BrowserUrl(url, &canonical, reason)) return false;
  if (redirector != nullptr) *redirector = false;
  if (kind == Expression::kPage && redirector != nullptr && QueryCarriesUrl(canonical)) {
    kind = Expression::kExact;
    *redirector = true;
  }
  // The browser's form has its host up to the first "/", a path that starts there and no
  // fragment: the library's cuts find exactly these pieces.
  const std::string_view rest =
      std::string_view(canonical).substr(canonical.compare(0, 8, "https://") == 0 ? 8 : 7);
  const size_t slash = rest.find('/');
  expression->assign(rest.substr(0, slash));
  if (kind == Expression::kWholeSite) {
    expression->push_back('/');
    return true;
  }
  std::string_view path = rest.substr(slash);
  if (kind == Expression::kPage) path = path.substr(0, path.find('?'));
  expression->append(path);
  return true;
}

bool ParseHashText(std::string_view text, Digest* digest) {
  if (text.size() != 32) return false;
  for (size_t i = 0; i < 16; ++i) {
    const int high = HexValue(text[2 * i]);
    const int low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    (*digest)[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return true;
}

std::string HashText(const Digest& digest) {
  std::string text(32, '0');
  md5::WriteText(digest.data(), text.data());
  return text;
}

namespace {
constexpr size_t kMinimumRoom = 4096;
}  // namespace

void DigestCollector::Add(const Digest& digest) {
  if (digests_.size() >= std::max<size_t>(2 * compacted_size_, kMinimumRoom)) {
    Compact();
    // Room for as many again before the next compaction, and no more: duplicates never make
    // the vector grow past twice the distinct digests.
    digests_.reserve(std::max<size_t>(2 * compacted_size_, kMinimumRoom));
  }
  digests_.push_back(digest);
}

void DigestCollector::Compact() {
  std::sort(digests_.begin(), digests_.end());
  digests_.erase(std::unique(digests_.begin(), digests_.end()), digests_.end());
  compacted_size_ = digests_.size();
}

std::vector<Digest> DigestCollector::Take() {
  Compact();
  std::vector<Digest> result = std::move(digests_);
  result.shrink_to_fit();
  digests_.clear();
  compacted_size_ = 0;
  return result;
}

FeedReader::FeedReader(bool hash_texts, Expression expression, DigestCollector* collector)
    : hash_texts_(hash_texts), expression_(expression), collector_(collector) {
  line_number_ = 1;
}

void FeedReader::Add(std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    if (!line_too_long_) {
      if (line_.size() + piece.size() > kMaxLineBytes) {
        line_too_long_ = true;
        line_.clear();
      } else {
        line_.append(piece);
      }
    }
    if (end == std::string_view::npos) return;
    EndLine();
    bytes.remove_prefix(end + 1);
  }
}

void FeedReader::Finish() {
  if (!line_.empty() || line_too_long_) EndLine();
  if (mode_ == Mode::kCsv && in_record_) {
    in_record_ = false;
    ++malformed_;
    Report(record_line_, "quoted field not closed at the end of the feed");
  }
}

void FeedReader::EndLine() {
  if (line_too_long_) {
    Report(line_number_, "line longer than 64 KiB");
    // A long line may have opened or closed quotes: CSV starts afresh at the next line.
    in_record_ = false;
  } else {
    HandleLine(line_);
  }
  line_.clear();
  line_too_long_ = false;
  ++line_number_;
}

void FeedReader::HandleLine(std::string_view line) {
  // A byte order mark, as spreadsheets write at the start of a CSV file, is no part of it.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (line_number_ == 1 && line.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    line.remove_prefix(kByteOrderMark.size());
  }
  if (mode_ == Mode::kCsv) {
    HandleCsvLine(line);
    return;
  }
  const std::string_view text = Trim(line);
  if (text.empty() || text.front() == '#') return;
  if (mode_ == Mode::kUndecided) {
    mode_ = Mode::kLines;
    if (!hash_texts_ && FindUrlColumn(text, &url_column_)) {
      mode_ = Mode::kCsv;
      return;
    }
  }
  HandleEntry(text, line_number_);
}

void FeedReader::HandleCsvLine(std::string_view line) {
  if (!in_record_) {
    const std::string_view text = Trim(line);
    if (text.empty() || text.front() == '#') return;
    in_record_ = true;
    in_quotes_ = false;
    field_started_ = false;
    url_too_long_ = false;
    after_quote_ = false;
    stray_text_ = false;
    column_ = 0;
    record_line_ = line_number_;
    url_field_.clear();
  } else if (column_ == url_column_) {
    url_field_.push_back('\n');  // the line break inside a quoted field belongs to it
  }
  auto append = [this](char c) {
    field_started_ = true;
    if (column_ != url_column_) return;
    if (url_field_.size() < kMaxLineBytes) {
      url_field_.push_back(c);
    } else {
      url_too_long_ = true;
    }
  };
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (in_quotes_) {
      if (c != '"') {
        append(c);
      } else if (i + 1 < line.size() && line[i + 1] == '"') {
        append('"');
        ++i;
      } else {
        in_quotes_ = false;
        after_quote_ = true;
      }
    } else if (c == ',') {
      ++column_;
      field_started_ = false;
      after_quote_ = false;
    } else if (c == '"' && !field_started_) {
      in_quotes_ = true;
      field_started_ = true;
    } else {
      if (after_quote_ && c != ' ' && c != '\t' && c != '\r') stray_text_ = true;
      append(c);
    }
  }
  if (!in_quotes_) EndCsvRecord();
}

void FeedReader::EndCsvRecord() {
  in_record_ = false;
  if (column_ < url_column_) {
    Report(record_line_, "no url field in this record");
  } else if (url_too_long_) {
    Report(record_line_, "url field longer than 64 KiB");
  } else if (stray_text_) {
    ++malformed_;
    Report(record_line_, "text after a closing quote");
  } else if (url_field_.find('\n') != std::string::npos) {
    // A URL holds no line break: a quote left open has swallowed the lines after it.
    ++malformed_;
    Report(record_line_, "line break inside the url field (a quote left open?)");
  } else {
    HandleEntry(Trim(url_field_), record_line_);
  }
}

void FeedReader::HandleEntry(std::string_view text, uint64_t line) {
  text = Trim(text);
  Digest digest;
  if (hash_texts_) {
    if (!ParseHashText(text, &digest)) {
      Report(line, "not a hash text (32 hex digits)");
      return;
    }
  } else {
    bool redirector = false;
    if (!UrlExpression(text, expression_, &expression_text_, &reason_, &redirector,
                       &browser_url_)) {
      Report(line, reason_.c_str());
      return;
    }
    digest = DigestOf(expression_text_);
    if (redirector) {
      ++redirectors_;
      if (notice_) notice_(Problem{line, "redirector"});
    } else if (expression_ == Expression::kPage) {
      NotePage(digest);
    }
  }
  collector_->Add(digest);
  ++entries_;
}

void FeedReader::NotePage(const Digest& page) {
  // Only a URL with a query has a page text shorter than itself (the fragment is gone).
  const size_t question = browser_url_.find('?');
  if (question == std::string::npos) return;
  page_urls_.emplace_back(page, DigestOf(browser_url_));
  if (page_names_.size() < kNamedPages) page_names_.emplace(page, expression_text_);
}

std::vector<FeedReader::SharedPage> FeedReader::SharedPages(size_t limit, size_t* total) const {
  std::vector<std::pair<Digest, Digest>> pairs = page_urls_;
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  std::vector<std::pair<uint64_t, Digest>> counts;
  for (size_t i = 0; i < pairs.size();) {
    size_t end = i;
    while (end < pairs.size() && pairs[end].first == pairs[i].first) ++end;
    if (end - i > 1) counts.emplace_back(end - i, pairs[i].first);
    i = end;
  }
  std::sort(counts.begin(), counts.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  *total = counts.size();
  std::vector<SharedPage> shared;
  for (const auto& [count, page] : counts) {
    if (shared.size() >= limit) break;
    const auto name = page_names_.find(page);
    shared.push_back(
        SharedPage{name != page_names_.end() ? name->second : HashText(page), count});
  }
  return shared;
}

void FeedReader::Report(uint64_t line, const char* reason) {
  ++problem_count_;
  ++reasons_[reason];
  if (problems_.size() < kKeptProblems) problems_.push_back(Problem{line, reason});
  if (notice_) notice_(Problem{line, reason});
}

}  // namespace vetrin_lists
