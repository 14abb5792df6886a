// SPDX-License-Identifier: Apache-2.0
// The update parser against a plain model of the answer grammar: the first line holds the
// leftmost "[NAME M.N]" or "[NAME M.N update]" (NAME without white space), then "+TEXT" and
// "-TEXT" lines, trimmed, up to an empty line or the last line feed. The first byte of the
// input chooses the record's state before the answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "update_parser.h"

namespace {

const std::string kName = "goog-black-hash";

struct Model {
  int32_t major = 1;
  int32_t minor = 4;
  std::set<std::string> texts;
};

bool Space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

bool Digit(char c) {
  return c >= '0' && c <= '9';
}

/// The header at exactly this "[", tried the long way.
bool HeaderAt(std::string_view line, size_t open, std::string* name, int* major, std::string* minor,
              bool* update) {
  size_t i = open + 1;
  while (i < line.size() && !Space(line[i])) ++i;
  if (i == open + 1) return false;
  *name = std::string(line.substr(open + 1, i - open - 1));
  if (line.substr(i, 1) != " " || i + 1 >= line.size() || !Digit(line[i + 1])) return false;
  *major = line[i + 1] - '0';
  if (line.substr(i + 2, 1) != ".") return false;
  size_t j = i + 3;
  while (j < line.size() && Digit(line[j])) ++j;
  if (j == i + 3) return false;
  *minor = std::string(line.substr(i + 3, j - i - 3));
  *update = line.substr(j, 8) == " update]";
  return *update || line.substr(j, 1) == "]";
}

/// Returns whether the model accepts the answer, applying it to *model.
bool ModelParse(const std::string& body, Model* model) {
  std::vector<std::string> lines;
  size_t start = 0;
  bool last_has_feed = true;
  while (start <= body.size()) {
    const size_t feed = body.find('\n', start);
    if (feed == std::string::npos) {
      lines.push_back(body.substr(start));
      last_has_feed = false;
      break;
    }
    lines.push_back(body.substr(start, feed - start));
    start = feed + 1;
    if (start == body.size()) break;
  }
  if (lines.empty() || lines[0].size() > kMaxLineBytes) return false;
  std::string name, minor;
  int major = 0;
  bool update = false, found = false;
  for (size_t open = 0; open < lines[0].size() && !found; ++open)
    found = lines[0][open] == '[' && HeaderAt(lines[0], open, &name, &major, &minor, &update);
  if (!found || name != kName) return false;
  // The minor version: optional sign, digits, within 32 bits.
  int64_t value = 0;
  for (char c : minor) {
    value = value * 10 + (c - '0');
    if (value > INT32_MAX) return false;
  }
  if (!update) model->texts.clear();
  model->major = major;
  model->minor = static_cast<int32_t>(value);
  for (size_t n = 1; n < lines.size(); ++n) {
    if (lines[n].size() > kMaxLineBytes) return false;
    if (n + 1 == lines.size() && !last_has_feed) break;
    std::string_view text = lines[n];
    while (!text.empty() && Space(text.front())) text.remove_prefix(1);
    while (!text.empty() && Space(text.back())) text.remove_suffix(1);
    if (text.empty()) break;
    if (text[0] == '+') model->texts.emplace(text.substr(1));
    if (text[0] == '-') model->texts.erase(std::string(text.substr(1)));
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  Model model;
  HashData2 record;
  record.name = kName;
  record.minorVersion = 4;
  if (data[0] & 1) {
    for (const char* text : {"0123456789abcdef0123456789abcdef", "a", ""}) {
      record.hashes.insert(text);
      model.texts.emplace(text);
    }
  }
  std::istringstream in(body);
  const bool accepted = ParseUpdateResponse(in, record);
  const bool expected = ModelParse(body, &model);
  if (accepted != expected) std::abort();
  if (!accepted) return 0;
  std::set<std::string> texts;
  record.hashes.ForEach([&texts](std::string_view text) { texts.emplace(text); });
  if (record.majorVersion != model.major || record.minorVersion != model.minor ||
      texts != model.texts)
    std::abort();
  return 0;
}
