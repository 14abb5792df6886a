// SPDX-License-Identifier: Apache-2.0
#include "lookup_expressions.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace {

constexpr size_t kMaxShorterForms = 4;

bool HasHttpScheme(std::string_view url) {
  static const char kScheme[] = "http://";
  if (url.size() < 7) return false;
  for (size_t i = 0; i < 7; ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

/// Room for the forms and expressions of one URL, reserved at once so that views into it stay
/// valid; on the stack unless the URL is long.
class Arena {
 public:
  explicit Arena(size_t bound) {
    if (bound > sizeof inline_) {
      heap_.resize(bound);
      data_ = heap_.data();
    }
    capacity_ = std::max(bound, sizeof inline_);
  }
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  /// The pieces one after another, as one view.
  std::string_view Join(std::initializer_list<std::string_view> pieces) {
    char* start = data_ + used_;
    for (std::string_view piece : pieces) {
      assert(used_ + piece.size() <= capacity_);
      if (!piece.empty()) std::memcpy(data_ + used_, piece.data(), piece.size());
      used_ += piece.size();
    }
    return std::string_view(start, static_cast<size_t>(data_ + used_ - start));
  }

 private:
  char inline_[8192];
  std::string heap_;
  char* data_ = inline_;
  size_t capacity_;
  size_t used_ = 0;
};

/// Bytes the host suffixes of a host can take (at most kMaxShorterForms, each no longer than
/// the host).
size_t HostSuffixBound(std::string_view host) {
  return kMaxShorterForms * (host.size() + 1);
}

/// Bytes the path prefixes can take: each at most the path and one "/".
size_t PathPrefixBound(std::string_view path) {
  return kMaxShorterForms * (path.size() + 1);
}

/// Calls f(suffix) for the suffixes of host of 2 to 5 dot-separated non-empty labels, shortest
/// first, leaving out one equal to host; the suffixes are made in arena.
template <class F>
void ForEachHostSuffix(std::string_view host, Arena& arena, F f) {
  // The last kMaxShorterForms + 1 non-empty labels, the last first.
  std::string_view labels[kMaxShorterForms + 1];
  size_t count = 0;
  size_t end = host.size();
  while (end > 0 && count < kMaxShorterForms + 1) {
    size_t dot = host.rfind('.', end - 1);
    size_t start = dot == std::string_view::npos ? 0 : dot + 1;
    if (end > start) labels[count++] = host.substr(start, end - start);
    if (dot == std::string_view::npos) break;
    end = dot;
  }
  if (count < 2) return;
  std::string_view suffix = labels[0];
  for (size_t i = 1; i < count; ++i) {
    suffix = arena.Join({labels[i], ".", suffix});
    if (suffix != host) f(suffix);
  }
}

/// Calls f(prefix) for the prefixes of path made of its first 1 to 4 non-empty components,
/// each followed by "/" unless it is the path's last, leaving out one equal to path; the
/// prefixes are made in arena.
template <class F>
void ForEachPathPrefix(std::string_view path, Arena& arena, F f) {
  // The first kMaxShorterForms + 1 non-empty components: one more tells whether the last
  // prefix ends the path.
  std::string_view components[kMaxShorterForms + 1];
  size_t count = 0;
  size_t start = 0;
  while (start <= path.size() && count < kMaxShorterForms + 1) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) components[count++] = path.substr(start, slash - start);
    start = slash + 1;
  }
  std::string_view prefix = arena.Join({"/"});
  for (size_t j = 0; j < count && j < kMaxShorterForms; ++j) {
    const bool last = j + 1 == count;
    prefix = arena.Join({prefix, components[j], last ? "" : "/"});
    if (prefix != path) f(prefix);
  }
}

// At most kMaxShorterForms host suffixes and path prefixes, each no longer than the URL and one
// byte, and kMaxLookupExpressions expressions, each a host form, a path form and the query, or
// a host form and "/".
size_t ExpressionBound(std::string_view url) {
  return (2 * kMaxShorterForms + kMaxLookupExpressions) * (url.size() + 2) + 1;
}

/// Calls f(expression) for each lookup expression of an "http://" URL, in lookup order; the
/// expressions are made in arena (made with room for ExpressionBound(url)) and stay valid as
/// long as it. Returns false, calling nothing, for any other URL.
template <class F>
bool ForEachLookupExpression(std::string_view url, Arena& arena, F f) {
  if (!HasHttpScheme(url)) return false;
  const std::string_view rest = url.substr(7);

  std::string_view host = rest;
  std::string_view path;
  std::string_view query;
  const size_t slash = rest.find('/');
  if (slash != std::string_view::npos) {
    host = rest.substr(0, slash);
    const std::string_view after_host = rest.substr(slash);
    const size_t question = after_host.find('?');
    if (question != std::string_view::npos) query = after_host.substr(question);
    path = after_host.substr(0, question);
  }

  std::string_view host_forms[kMaxShorterForms + 1] = {host};
  size_t host_count = 1;
  ForEachHostSuffix(host, arena, [&](std::string_view form) { host_forms[host_count++] = form; });
  std::string_view path_forms[kMaxShorterForms + 1];
  size_t path_count = 0;
  if (slash != std::string_view::npos) {
    path_forms[path_count++] = path;
    ForEachPathPrefix(path, arena, [&](std::string_view form) { path_forms[path_count++] = form; });
  }

  for (size_t h = 0; h < host_count; ++h) {
    f(arena.Join({host_forms[h], "/"}));
    if (path_count > 0 && !query.empty()) f(arena.Join({host_forms[h], path_forms[0], query}));
    for (size_t p = 0; p < path_count; ++p) f(arena.Join({host_forms[h], path_forms[p]}));
  }
  return true;
}

}  // namespace

std::string_view TrimSpace(std::string_view text, const std::ctype<char>& ctype) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && ctype.is(std::ctype_base::space, text[begin])) ++begin;
  while (end > begin && ctype.is(std::ctype_base::space, text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

void AddHostSuffixes(const std::string& host, std::vector<std::string>& host_forms) {
  Arena arena(HostSuffixBound(host));
  ForEachHostSuffix(host, arena, [&](std::string_view form) { host_forms.emplace_back(form); });
}

void AddPathPrefixes(const std::string& path, std::vector<std::string>& path_forms) {
  Arena arena(PathPrefixBound(path) + 1);
  ForEachPathPrefix(path, arena, [&](std::string_view form) { path_forms.emplace_back(form); });
}

bool BuildLookupExpressions(const std::string& url, std::vector<std::string>& expressions) {
  expressions.clear();
  Arena arena(ExpressionBound(url));
  return ForEachLookupExpression(url, arena, [&expressions](std::string_view expression) {
    expressions.emplace_back(expression);
  });
}

bool BuildUrlDigests(std::string_view url, UrlDigests& digests, md5::Lanes lanes) {
  digests.count = 0;
  std::string_view expressions[kMaxLookupExpressions];
  size_t count = 0;
  Arena arena(ExpressionBound(url));
  if (!ForEachLookupExpression(url, arena, [&](std::string_view expression) {
        if (count < kMaxLookupExpressions) expressions[count++] = expression;
      }))
    return false;
  md5::ComputeBatch(expressions, count, digests.digests, lanes);
  digests.count = count;
  return true;
}

bool BuildUrlHashes(const std::string& url, std::deque<std::string>& hash_texts) {
  hash_texts.clear();
  UrlDigests digests;
  if (!BuildUrlDigests(url, digests)) return false;
  for (size_t i = 0; i < digests.count; ++i) {
    hash_texts.emplace_back(32, '\0');
    md5::WriteText(digests.digests[i], hash_texts.back().data());
  }
  return true;
}
