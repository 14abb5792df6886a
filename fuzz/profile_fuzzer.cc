// SPDX-License-Identifier: Apache-2.0
// The INI reader and writer: whatever a write accepts reads back as the reader cleans values,
// writing the same entry again changes nothing, a refused write leaves the file as it was, and
// no other entry changes its value.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "fuzz_check.h"
#include "profile.h"

namespace {

constexpr char kMissing[] = "\x01missing";

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string Trim(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// What the reader gives for a stored value: blanks dropped, one pair of matching quotes
// dropped, at most 255 characters (UTF-8 sequences counting once).
std::string ReadForm(const std::string& value) {
  std::string text = Trim(value);
  if (text.size() >= 2 && (text[0] == '"' || text[0] == '\'') && text.back() == text[0]) {
    text = text.substr(1, text.size() - 2);
  }
  size_t characters = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && ++characters > 255) {
      text.resize(i);
      break;
    }
  }
  return text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The folder of the test file, removed with it when the run ends.
std::string folder_path;

void RemoveFolder() {
  unlink((folder_path + "/test.ini").c_str());
  rmdir(folder_path.c_str());
}

const std::string& FilePath() {
  static const std::string path = [] {
    // A memory file system where there is one: every write flushes its file to the disk.
    char in_memory[] = "/dev/shm/profile_fuzzer.XXXXXX";
    char on_disk[] = "/tmp/profile_fuzzer.XXXXXX";
    char* folder = mkdtemp(in_memory);
    if (folder == nullptr) folder = mkdtemp(on_disk);
    if (folder == nullptr) abort();
    folder_path = folder;
    atexit(RemoveFolder);
    return folder_path + "/test.ini";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string section = input.ConsumeRandomLengthString(40);
  const std::string key = input.ConsumeRandomLengthString(40);
  const std::string value = input.ConsumeRandomLengthString(300);
  const std::string content = input.ConsumeRemainingBytesAsString();
  const std::string& file = FilePath();
  WriteFile(file, content);

  // Names to look at: those of the file's lines (roughly as the reader sees them) and the
  // written ones.
  std::set<std::string> sections = {section}, keys = {key};
  std::istringstream lines(content);
  for (std::string line; std::getline(lines, line) && sections.size() + keys.size() < 24;) {
    std::string text = Trim(line);
    if (!text.empty() && text[0] == '[') {
      sections.insert(text.substr(
          1, text.find(']') == std::string::npos ? std::string::npos : text.find(']') - 1));
    } else if (text.find('=') != std::string::npos) {
      keys.insert(text.substr(0, text.find('=')));
    }
  }
  auto is_target = [&](const std::string& s, const std::string& k) {
    return Lower(Trim(s)) == Lower(Trim(section)) && Lower(Trim(k)) == Lower(Trim(key));
  };
  std::set<std::pair<std::string, std::string>> others;
  for (const std::string& s : sections) {
    for (const std::string& k : keys) {
      if (!is_target(s, k)) others.insert({s, k});
    }
  }
  std::set<std::pair<std::pair<std::string, std::string>, std::string>> before;
  for (const auto& entry : others) {
    before.insert({entry, ReadProfileText(entry.first, entry.second, kMissing, file)});
  }

  if (!WriteProfileText(section, key, value, file)) {
    FuzzCheck(ReadFile(file) == content, "profile_fuzzer", "a refused write changed the file");
    return 0;
  }
  FuzzCheck(ReadProfileText(section, key, kMissing, file) == ReadForm(value), "profile_fuzzer",
            "a written value does not read back");
  for (const auto& [entry, old_value] : before) {
    FuzzCheck(ReadProfileText(entry.first, entry.second, kMissing, file) == old_value,
              "profile_fuzzer", "another entry changed");
  }
  const std::string once = ReadFile(file);
  FuzzCheck(WriteProfileText(section, key, value, file), "profile_fuzzer",
            "the same write failed the second time");
  FuzzCheck(ReadFile(file) == once, "profile_fuzzer",
            "writing the same entry again changed the file");
  return 0;
}
