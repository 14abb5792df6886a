// SPDX-License-Identifier: Apache-2.0
#include "profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <vector>

#include "write_all.h"

namespace {

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
constexpr size_t kMaxValueCharacters = 255;

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string Trim(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// What one line of an INI file is.
struct ParsedLine {
  enum Kind { kOther, kSection, kKey } kind = kOther;
  std::string name;   // section or key name, trimmed
  std::string value;  // raw value of a key line, trimmed
};

ParsedLine ParseLine(const std::string& line) {
  ParsedLine parsed;
  std::string text = Trim(line);
  if (text.empty() || text[0] == ';' || text[0] == '#') return parsed;
  if (text[0] == '[') {
    size_t close = text.find(']');
    parsed.kind = ParsedLine::kSection;
    parsed.name = Trim(text.substr(1, close == std::string::npos ? std::string::npos : close - 1));
    return parsed;
  }
  size_t equals = text.find('=');
  if (equals == std::string::npos) return parsed;
  parsed.kind = ParsedLine::kKey;
  parsed.name = Trim(text.substr(0, equals));
  parsed.value = Trim(text.substr(equals + 1));
  return parsed;
}

// Drops one pair of matching quotes and cuts the value to its first 255 characters, counting
// UTF-8 sequences as one character each.
std::string CleanValue(std::string value) {
  if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0]) {
    value = value.substr(1, value.size() - 2);
  }
  size_t characters = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    bool starts_character = (static_cast<unsigned char>(value[i]) & 0xC0) != 0x80;
    if (starts_character && ++characters > kMaxValueCharacters) {
      value.resize(i);
      break;
    }
  }
  return value;
}

void StripByteOrderMark(std::string* line) {
  if (line->compare(0, 3, kByteOrderMark) == 0) line->erase(0, 3);
}

bool HasLineBreak(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

// The lines of an existing file without their line feeds; a carriage return before one stays
// part of its line, so lines that are written back unchanged keep their bytes whatever mix of
// line ends the file has. *crlf tells whether the first line ends with a carriage return. A
// missing file gives no lines and true; a file that exists but cannot be read gives false.
bool ReadLines(const std::string& file, std::vector<std::string>* lines, bool* byte_order_mark,
               bool* crlf) {
  struct stat status;
  if (stat(file.c_str(), &status) != 0) return errno == ENOENT;
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  for (std::string line; std::getline(in, line);) {
    if (lines->empty()) {
      *byte_order_mark = line.compare(0, 3, kByteOrderMark) == 0;
      if (*byte_order_mark) line.erase(0, 3);
      *crlf = !line.empty() && line.back() == '\r';
    }
    lines->push_back(std::move(line));
  }
  return !in.bad();
}

// A name that reads back as a key: not empty, on one line, without "=", and not beginning like a
// section or a comment line (every write would then add another line that no read finds).
bool IsWritableKey(const std::string& key) {
  const std::string name = Trim(key);
  return !name.empty() && !HasLineBreak(key) && name.find('=') == std::string::npos &&
         name[0] != '[' && name[0] != ';' && name[0] != '#';
}

bool IsWritableSection(const std::string& section) {
  const std::string name = Trim(section);
  return !name.empty() && !HasLineBreak(section) && name.find(']') == std::string::npos;
}

}  // namespace

bool ReplaceFile(const std::string& path, const std::string& bytes) {
  // The new file takes the old one's permission bits; a write that cannot learn them fails.
  struct stat old_status;
  mode_t mode = 0644;
  if (stat(path.c_str(), &old_status) == 0) {
    mode = old_status.st_mode & 07777;
  } else if (errno != ENOENT) {
    return false;
  }
  std::string temp_path = path + ".XXXXXX";
  int fd = mkostemp(temp_path.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fchmod(fd, mode) == 0 && WriteAll(fd, bytes.data(), bytes.size());
  ok = ok && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temp_path.c_str(), path.c_str()) == 0;
  if (!ok) unlink(temp_path.c_str());
  return ok;
}

std::string ReadProfileText(const std::string& section, const std::string& key,
                            const std::string& default_value, const std::string& file) {
  if (file.empty()) return default_value;
  // Names are trimmed as the lines' names are, so that whatever a write accepted reads back.
  const std::string wanted_section = Trim(section), wanted_key = Trim(key);
  std::ifstream in(file, std::ios::binary);
  if (!in) return default_value;
  bool in_section = false;
  bool first_line = true;
  for (std::string line; std::getline(in, line);) {
    if (first_line) StripByteOrderMark(&line);
    first_line = false;
    ParsedLine parsed = ParseLine(line);
    if (parsed.kind == ParsedLine::kSection) {
      in_section = EqualsIgnoringCase(parsed.name, wanted_section);
    } else if (parsed.kind == ParsedLine::kKey && in_section &&
               EqualsIgnoringCase(parsed.name, wanted_key)) {
      return CleanValue(parsed.value);
    }
  }
  return default_value;
}

bool WriteProfileText(const std::string& section, const std::string& key, const std::string& value,
                      const std::string& file) {
  // A line break would split the entry and let a value add keys of its own.
  if (!IsWritableSection(section) || !IsWritableKey(key) || HasLineBreak(value)) return false;
  std::vector<std::string> lines;
  bool byte_order_mark = false, crlf = false;
  if (!ReadLines(file, &lines, &byte_order_mark, &crlf)) return false;

  const std::string wanted_section = Trim(section), wanted_key = Trim(key);
  bool in_section = false;
  size_t insert_at = std::string::npos;  // after the last entry of the first matching section
  bool replaced = false;
  for (size_t i = 0; i < lines.size() && !replaced; ++i) {
    ParsedLine parsed = ParseLine(lines[i]);
    if (parsed.kind == ParsedLine::kSection) {
      if (in_section) break;  // the key was not in the first matching section
      in_section = EqualsIgnoringCase(parsed.name, wanted_section);
      if (in_section) insert_at = i + 1;
    } else if (in_section && !Trim(lines[i]).empty()) {
      if (parsed.kind == ParsedLine::kKey && EqualsIgnoringCase(parsed.name, wanted_key)) {
        const bool had_return = lines[i].back() == '\r';
        lines[i] = parsed.name + "=" + value + (had_return ? "\r" : "");
        replaced = true;
      }
      insert_at = i + 1;
    }
  }
  // New lines end as the file's first line does.
  const std::string line_end = crlf ? "\r" : "";
  if (!replaced) {
    if (insert_at != std::string::npos) {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insert_at),
                   wanted_key + "=" + value + line_end);
    } else {
      if (!lines.empty() && !Trim(lines.back()).empty()) lines.push_back(line_end);
      lines.push_back("[" + wanted_section + "]" + line_end);
      lines.push_back(wanted_key + "=" + value + line_end);
    }
  }

  std::string bytes = byte_order_mark ? kByteOrderMark : "";
  for (const std::string& line : lines) bytes += line + "\n";
  return ReplaceFile(file, bytes);
}
