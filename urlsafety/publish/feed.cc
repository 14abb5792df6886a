// SPDX-License-Identifier: Apache-2.0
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

/// Whether a line is a CSV header (fields split at `delimiter`) that names `column` (any
/// letter case); stores its index. A line that holds a URL is never taken for a header,
/// whatever its delimiters.
bool FindNamedColumn(std::string_view line, std::string_view column, char delimiter,
                     size_t* index_found) {
  if (line.find("://") != std::string_view::npos) return false;
  size_t index = 0;
  std::string field;
  bool in_quotes = false;
  auto end_field = [&]() {
    std::string_view name = Trim(field);
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
      name = name.substr(1, name.size() - 2);
    }
    bool found = name.size() == column.size();
    for (size_t i = 0; found && i < name.size(); ++i) {
      found = LowerAscii(name[i]) == LowerAscii(column[i]);
    }
    field.clear();
    return found;
  };
  for (char c : line) {
    if (c == '"') in_quotes = !in_quotes;
    if (c == delimiter && !in_quotes) {
      if (end_field()) {
        *index_found = index;
        return true;
      }
      ++index;
    } else if (field.size() < 256) {
      field.push_back(c);
    }
  }
  if (end_field()) {
    *index_found = index;
    return true;
  }
  return false;
}

}  // namespace

std::string RestoreDefanged(std::string_view text) {
  std::string out;
  // Most URLs are not defanged: they go through as they are.
  const bool hxxp = StartsWithNoCase(text, "hxxp");
  if (!hxxp && std::none_of(text.begin(), text.end(),
                            [](char c) { return c == '[' || c == '(' || c == '{'; })) {
    return std::string(text);
  }
  out.reserve(text.size());
  if (hxxp) {
    out = "http";
    text.remove_prefix(4);
  }
  // Only the host is defanged: a path or query keeps its brackets.
  const size_t slashes = text.find("//");
  const size_t host_start = slashes == std::string_view::npos ? 0 : slashes + 2;
  size_t host_end = text.find_first_of("/?#", host_start);
  if (host_end == std::string_view::npos) host_end = text.size();
  for (size_t i = 0; i < text.size(); ++i) {
    const std::string_view rest = text.substr(i, i < host_end ? host_end - i : 0);
    if (rest.substr(0, 3) == "[.]" || rest.substr(0, 3) == "(.)" || rest.substr(0, 3) == "{.}") {
      out.push_back('.');
      i += 2;
    } else if (rest.substr(0, 3) == "[:]") {
      out.push_back(':');
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

namespace {

void AppendUtf8(uint32_t code, std::string* out) {
  if (code < 0x80) {
    out->push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code >> 6)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (code >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (code >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

/// The names of a hosts file that name the machine itself, never a site.
bool OwnHostName(std::string_view name) {
  for (std::string_view own : {"localhost", "localhost.localdomain", "local", "broadcasthost",
                               "ip6-localhost", "ip6-loopback", "ip6-localnet",
                               "ip6-mcastprefix", "ip6-allnodes", "ip6-allrouters",
                               "ip6-allhosts", "0.0.0.0"}) {
    if (name == own) return true;
  }
  return false;
}

/// Whether a hosts file's first word is an address (the names follow it).
bool LooksLikeAddress(std::string_view word) {
  if (word.find(':') != std::string_view::npos) return true;  // IPv6
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '.';
  });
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
  std::sort(digests_.begin(), digests_.end(), DigestLess());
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

FeedReader::FeedReader(bool hash_texts, Expression expression, DigestCollector* collector,
                       FeedFormat format)
    : hash_texts_(hash_texts),
      expression_(expression),
      collector_(collector),
      format_(std::move(format)) {
  line_number_ = 1;
  if (!hash_texts_) {
    if (format_.kind == FeedFormat::Kind::kJson) mode_ = Mode::kJson;
    if (format_.kind == FeedFormat::Kind::kLines) mode_ = Mode::kLines;
    if (format_.kind == FeedFormat::Kind::kHosts) mode_ = Mode::kHosts;
  }
}

bool FeedReader::FindColumn(std::string_view line, size_t* column) const {
  return FindNamedColumn(line, format_.column, format_.delimiter, column);
}

void FeedReader::Add(std::string_view bytes) {
  if (mode_ == Mode::kJson) {
    AddJson(bytes);
    return;
  }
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
  if (mode_ == Mode::kJson) {
    if (json_in_string_ || !json_stack_.empty()) JsonError("JSON cut short");
    return;
  }
  if (!hash_texts_ && mode_ == Mode::kUndecided && format_.kind == FeedFormat::Kind::kCsv &&
      entries_ == 0 &&
      problem_count_ == 0) {
    Report(line_number_, "no header line naming the column");
  }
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
  if (mode_ == Mode::kHosts) {
    HandleHostsLine(line);
    return;
  }
  const std::string_view text = Trim(line);
  if (text.empty()) return;
  const bool csv_allowed = !hash_texts_ && (format_.kind == FeedFormat::Kind::kAuto ||
                                            format_.kind == FeedFormat::Kind::kCsv);
  if (text.front() == '#') {
    // A header may stand in a leading comment line ("# id,dateadded,url,..."), as some feeds
    // write it.
    if (mode_ == Mode::kUndecided && csv_allowed) {
      std::string_view header = text.substr(1);
      header = Trim(header);
      // Unless the format says CSV, a comment is a header only when it looks like one:
      // fields without spaces inside ("# id,dateadded,url"), not prose that names a url.
      bool header_like = header.find(format_.delimiter) != std::string_view::npos;
      for (size_t start = 0; header_like && start <= header.size();) {
        size_t end = header.find(format_.delimiter, start);
        if (end == std::string_view::npos) end = header.size();
        header_like = Trim(header.substr(start, end - start)).find(' ') == std::string_view::npos;
        start = end + 1;
      }
      if ((format_.kind == FeedFormat::Kind::kCsv || header_like) &&
          FindColumn(header, &url_column_)) {
        mode_ = Mode::kCsv;
      }
    }
    return;
  }
  if (mode_ == Mode::kUndecided) {
    mode_ = Mode::kLines;
    if (csv_allowed && FindColumn(text, &url_column_)) {
      mode_ = Mode::kCsv;
      return;
    }
    if (csv_allowed && format_.kind == FeedFormat::Kind::kCsv) {
      mode_ = Mode::kUndecided;
      Report(line_number_, "no header line naming the column");
      ++malformed_;
      return;
    }
  }
  HandleEntry(text, line_number_);
}

void FeedReader::HandleHostsLine(std::string_view line) {
  line = line.substr(0, line.find('#'));
  std::vector<std::string_view> words;
  for (size_t start = 0; start < line.size();) {
    while (start < line.size() && IsBlank(line[start])) ++start;
    size_t end = start;
    while (end < line.size() && !IsBlank(line[end])) ++end;
    if (end > start) words.push_back(line.substr(start, end - start));
    start = end;
  }
  if (words.empty()) return;
  size_t first = words.size() > 1 && LooksLikeAddress(words[0]) ? 1 : 0;
  for (size_t i = first; i < words.size(); ++i) {
    if (OwnHostName(words[i])) continue;
    HandleEntry("http://" + RestoreDefanged(words[i]) + "/", line_number_);
  }
}

void FeedReader::JsonError(const char* reason) {
  ++malformed_;
  Report(json_in_string_ ? json_string_line_ : line_number_, reason);
  json_failed_ = true;
  json_in_string_ = false;
  json_stack_.clear();
}

void FeedReader::JsonString() {
  if (json_string_is_key_) {
    json_key_ = json_string_;
    return;
  }
  const bool element = json_stack_ == "[";
  const bool field = (json_stack_ == "{" || json_stack_ == "[{") && json_key_ == format_.column;
  if (!element && !field) return;
  if (field) json_found_ = true;
  if (json_too_long_) {
    Report(json_string_line_, "url longer than 64 KiB");
  } else {
    HandleEntry(json_string_, json_string_line_);
  }
}

void FeedReader::AddJson(std::string_view bytes) {
  for (const char c : bytes) {
    if (c == '\n') ++line_number_;
    if (json_failed_) {
      // One object a line: the next line starts afresh; otherwise nothing more is read.
      if (c == '\n' && json_object_lines_) json_failed_ = false;
      continue;
    }
    if (json_in_string_) {
      if (json_unicode_left_ > 0) {
        const int digit = HexValue(c);
        if (digit < 0) {
          JsonError("bad \\u escape in a JSON string");
          continue;
        }
        json_unicode_ = json_unicode_ * 16 + static_cast<uint32_t>(digit);
        if (--json_unicode_left_ > 0) continue;
        if (json_unicode_ >= 0xD800 && json_unicode_ < 0xDC00) {
          json_high_surrogate_ = json_unicode_;
          continue;
        }
        uint32_t code = json_unicode_;
        if (code >= 0xDC00 && code < 0xE000 && json_high_surrogate_ != 0) {
          code = 0x10000 + ((json_high_surrogate_ - 0xD800) << 10) + (code - 0xDC00);
        }
        json_high_surrogate_ = 0;
        if (json_string_.size() < kMaxLineBytes) AppendUtf8(code, &json_string_);
        continue;
      }
      if (json_escape_) {
        json_escape_ = false;
        char plain = 0;
        switch (c) {
          case '"': plain = '"'; break;
          case '\\': plain = '\\'; break;
          case '/': plain = '/'; break;
          case 'b': plain = '\b'; break;
          case 'f': plain = '\f'; break;
          case 'n': plain = '\n'; break;
          case 'r': plain = '\r'; break;
          case 't': plain = '\t'; break;
          case 'u':
            json_unicode_left_ = 4;
            json_unicode_ = 0;
            continue;
          default:
            JsonError("bad escape in a JSON string");
            continue;
        }
        if (json_string_.size() < kMaxLineBytes) json_string_.push_back(plain);
        continue;
      }
      if (c == '\\') {
        json_escape_ = true;
      } else if (c == '"') {
        json_in_string_ = false;
        JsonString();
      } else if (c == '\n') {
        JsonError("line break inside a JSON string");
        json_failed_ = !json_object_lines_;  // this line break already starts the next line
      } else if (json_string_.size() < kMaxLineBytes) {
        json_string_.push_back(c);
      } else {
        json_too_long_ = true;
      }
      continue;
    }
    switch (c) {
      case '"':
        json_in_string_ = true;
        json_escape_ = false;
        json_unicode_left_ = 0;
        json_high_surrogate_ = 0;
        json_too_long_ = false;
        json_string_.clear();
        json_string_line_ = line_number_;
        json_string_is_key_ = !json_stack_.empty() && json_stack_.back() == '{' && json_expect_key_;
        break;
      case '{':
      case '[':
        if (json_stack_.size() >= 64) {
          JsonError("JSON nested too deep");
          break;
        }
        if (json_stack_.empty() && c == '{') json_object_lines_ = true;
        json_stack_.push_back(c);
        json_expect_key_ = c == '{';
        if (c == '{' && (json_stack_ == "{" || json_stack_ == "[{")) {
          json_found_ = false;
          json_key_.clear();
          json_object_line_ = line_number_;
        }
        break;
      case '}':
      case ']':
        if (json_stack_.empty() || json_stack_.back() != (c == '}' ? '{' : '[')) {
          JsonError("JSON brackets do not match");
          break;
        }
        if (c == '}' && (json_stack_ == "{" || json_stack_ == "[{") && !json_found_) {
          Report(json_object_line_, "no url field in this object");
        }
        json_stack_.pop_back();
        json_expect_key_ = false;
        break;
      case ',':
        json_expect_key_ = !json_stack_.empty() && json_stack_.back() == '{';
        if (json_stack_.size() >= 1 && json_stack_.back() == '{') json_key_.clear();
        break;
      case ':':
        json_expect_key_ = false;
        break;
      default:
        break;  // numbers, true, false, null and white space
    }
  }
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
    } else if (c == format_.delimiter) {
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
    const std::string refanged = RestoreDefanged(text);
    text = refanged;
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
    if (url_sink_) url_sink_(digest, browser_url_);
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
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    const DigestLess less;
    return less(a.first, b.first) || (!less(b.first, a.first) && less(a.second, b.second));
  });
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
