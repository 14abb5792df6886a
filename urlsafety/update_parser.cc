#include "update_parser.h"

#include <exception>
#include <limits>

#include <boost/regex.hpp>

std::string UpdateRequestTarget(const HashData2& record, const std::string& api_key) {
  std::string target = "/safebrowsing/update?client=api&apikey=";
  target += api_key;
  target += "&version=";
  target += record.name;
  target += ':';
  target += std::to_string(record.majorVersion);
  target += ':';
  target += std::to_string(record.minorVersion);
  return target;
}

bool ParseInt32(const std::string& text, int32_t* value) {
  size_t position = 0;
  bool negative = false;
  if (position < text.size() && (text[position] == '+' || text[position] == '-')) {
    negative = text[position] == '-';
    ++position;
  }
  if (position == text.size()) return false;
  const int64_t limit = negative ? -static_cast<int64_t>(std::numeric_limits<int32_t>::min())
                                 : std::numeric_limits<int32_t>::max();
  int64_t magnitude = 0;
  for (; position < text.size(); ++position) {
    const char c = text[position];
    if (c < '0' || c > '9') return false;
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > limit) return false;
  }
  *value = static_cast<int32_t>(negative ? -magnitude : magnitude);
  return true;
}

std::string_view TrimSpace(std::string_view text, const std::ctype<char>& ctype) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && ctype.is(std::ctype_base::space, text[begin])) ++begin;
  while (end > begin && ctype.is(std::ctype_base::space, text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

bool ParseUpdateResponse(std::istream& body, HashData2& record) {
  static const boost::regex kHeader(R"(\[(\S+) (\d)\.(\d+)( update)?\])", boost::regex::perl);
  std::string line;
  std::getline(body, line);
  boost::smatch header;
  if (!boost::regex_search(line, header, kHeader)) return false;
  if (header[1].str() != record.name) return false;
  // Converted before anything changes, so that a refused answer leaves the record whole.
  int32_t minor_version = 0;
  if (!ParseInt32(header[3].str(), &minor_version)) return false;
  if (!header[4].matched) record.hashes.clear();
  record.majorVersion = *header[2].first - '0';
  record.minorVersion = minor_version;

  const auto& ctype = std::use_facet<std::ctype<char>>(std::locale());
  while (true) {
    std::getline(body, line);
    // A last line that the input ends without a line feed after is not applied.
    if (body.eof() || body.fail()) break;
    const std::string_view text = TrimSpace(line, ctype);
    if (text.empty()) break;
    try {
      if (text[0] == '+') {
        record.hashes.insert(text.substr(1));
      } else if (text[0] == '-') {
        record.hashes.erase(text.substr(1));
      }
    } catch (const std::exception&) {
      // A line that cannot be applied (memory exhausted) is skipped; the others still count.
    }
  }
  return true;
}
