#include "lookup_expressions.h"

#include "md5.h"

namespace {

constexpr size_t kMaxShorterForms = 4;

/// The non-empty pieces of text between separators, in order.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

bool HasHttpScheme(const std::string& url) {
  static const char kScheme[] = "http://";
  if (url.size() < 7) return false;
  for (size_t i = 0; i < 7; ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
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

void AddHostSuffixes(const std::string& host, std::vector<std::string>& hostForms) {
  std::vector<std::string_view> labels = Split(host, '.');
  if (labels.size() < 2) return;
  std::string suffix(labels.back());
  for (size_t added = 0, i = labels.size() - 1; added < kMaxShorterForms && i > 0; ++added) {
    --i;
    suffix.insert(0, ".");
    suffix.insert(0, labels[i]);
    if (suffix != host) hostForms.push_back(suffix);
  }
}

void AddPathPrefixes(const std::string& path, std::vector<std::string>& pathForms) {
  std::vector<std::string_view> components = Split(path, '/');
  std::string prefix = "/";
  for (size_t j = 0; j < components.size() && j < kMaxShorterForms; ++j) {
    prefix += components[j];
    if (j != components.size() - 1) prefix += '/';
    if (prefix != path) pathForms.push_back(prefix);
  }
}

namespace {

/// Calls f(expression) for each lookup expression of an "http://" URL, in lookup order, reusing
/// one buffer. Returns false, calling nothing, for any other URL.
template <class F>
bool ForEachLookupExpression(const std::string& url, F f) {
  if (!HasHttpScheme(url)) return false;
  const std::string_view rest = std::string_view(url).substr(7);

  std::string host(rest);
  std::string path;
  std::string_view query;
  std::vector<std::string> pathForms;
  size_t slash = rest.find('/');
  if (slash != std::string_view::npos) {
    host.resize(slash);
    std::string_view afterHost = rest.substr(slash);
    size_t question = afterHost.find('?');
    if (question != std::string_view::npos) query = afterHost.substr(question);
    path = std::string(afterHost.substr(0, question));
    pathForms.push_back(path);
  }

  std::vector<std::string> hostForms{host};
  AddHostSuffixes(host, hostForms);
  AddPathPrefixes(path, pathForms);

  std::string expression;
  for (const std::string& h : hostForms) {
    expression.assign(h).append("/");
    f(expression);
    if (!pathForms.empty() && !query.empty()) {
      expression.assign(h).append(pathForms.front()).append(query);
      f(expression);
    }
    for (const std::string& p : pathForms) {
      expression.assign(h).append(p);
      f(expression);
    }
  }
  return true;
}

}  // namespace

bool BuildLookupExpressions(const std::string& url, std::vector<std::string>& expressions) {
  expressions.clear();
  return ForEachLookupExpression(
      url, [&expressions](const std::string& expression) { expressions.push_back(expression); });
}

bool BuildUrlHashes(const std::string& url, std::deque<std::string>& hashTexts) {
  hashTexts.clear();
  md5 digest;
  return ForEachLookupExpression(url, [&](const std::string& expression) {
    digest.compute(expression.data(), static_cast<uint32_t>(expression.size()));
    hashTexts.emplace_back(32, '\0');
    digest.WriteText(hashTexts.back().data());
  });
}
