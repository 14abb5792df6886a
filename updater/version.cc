// SPDX-License-Identifier: Apache-2.0
#include "version.h"

#include <climits>
#include <cstdio>

#include "profile.h"
#include "settings.h"

namespace {

// A piece's number as wcstol reads it in base 10: leading blanks skipped, one sign, digits up
// to the first other character, 0 without digits, saturated at the 32-bit limits.
int32_t ParseVersionPiece(const std::string& piece) {
  size_t i = 0;
  while (i < piece.size() && (piece[i] == ' ' || (piece[i] >= '\t' && piece[i] <= '\r'))) {
    ++i;
  }
  bool negative = false;
  if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) {
    negative = piece[i] == '-';
    ++i;
  }
  int64_t value = 0;
  const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
  for (; i < piece.size() && piece[i] >= '0' && piece[i] <= '9'; ++i) {
    value = value * 10 + (piece[i] - '0');
    if (value > limit) value = limit;
  }
  return static_cast<int32_t>(negative ? -value : value);
}

}  // namespace

Version ParseVersionText(const std::string& text) {
  Version version{};
  size_t position = 0;
  for (int32_t& place : version) {
    size_t dot = position < text.size() ? text.find('.', position) : std::string::npos;
    if (dot != std::string::npos) {
      place = ParseVersionPiece(text.substr(position, dot - position));
      position = dot + 1;
    } else {
      // The position stays, so a short text repeats its last piece into the later places.
      place = ParseVersionPiece(position < text.size() ? text.substr(position) : std::string());
    }
  }
  return version;
}

std::string FormatVersionText(const Version& version) {
  char text[4 * 12 + 4];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", version[0], version[1], version[2], version[3]);
  return text;
}

bool IsNewerVersion(const Version& local, const Version& server) {
  for (size_t i = 0; i < local.size(); ++i) {
    if (local[i] != server[i]) return local[i] < server[i];
  }
  return false;
}

Version ReadLocalVersion(const std::string& config_file) {
  return ParseVersionText(
      ReadProfileText(kUpdateSection, kVersionKey, kDefaultVersionText, config_file));
}

bool ReadServerVersionFile(const std::string& file, Version* version, std::string* package_url,
                           std::string* info) {
  *version =
      ParseVersionText(ReadProfileText("UpdateInfo", kVersionKey, kDefaultVersionText, file));
  *package_url = ReadProfileText("UpdateInfo", "Url", MakerBaseUrl(), file);
  *info = ReadProfileText("UpdateInfo", "Info", "", file);
  return true;
}
