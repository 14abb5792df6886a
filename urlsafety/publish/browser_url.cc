// SPDX-License-Identifier: Apache-2.0
#include "browser_url.h"

#include <idn2.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace vetrin_lists {

namespace {

char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/// The first position at or after `from` of a byte for which `stop` is true, or npos.
template <class Stop>
size_t FindIf(std::string_view text, size_t from, Stop stop) {
  for (size_t i = from; i < text.size(); ++i) {
    if (stop(text[i])) return i;
  }
  return std::string_view::npos;
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  c = LowerAscii(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

/// Whether text is valid UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool ValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    uint32_t code = 0;
    if (byte < 0x80) {
      ++i;
      continue;
    } else if ((byte & 0xE0) == 0xC0) {
      length = 2;
      code = byte & 0x1F;
    } else if ((byte & 0xF0) == 0xE0) {
      length = 3;
      code = byte & 0x0F;
    } else if ((byte & 0xF8) == 0xF0) {
      length = 4;
      code = byte & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Indexed by sequence length, so the first two entries are never used. The bytes C0 80 decode
    // to 0, below 0x80, and are refused as overlong; F5 80 80 80 gives 0x140000 and fails the
    // upper bound.
    static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

enum class EncodeSet { kUserinfo, kPath, kSpecialQuery };

// '%' falls to the default case for each set, so escapes already in the input stay as they are and
// are not encoded twice. Control bytes and non-ASCII bytes are escaped whatever the set, before
// the switch is reached.
bool NeedsEncoding(char c, EncodeSet set) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte < 0x20 || byte > 0x7E) return true;
  switch (c) {
    case ' ':
    case '"':
    case '#':
    case '<':
    case '>':
      return true;
    case '\'':
      return set == EncodeSet::kSpecialQuery;
    case '?':
    case '`':
    case '{':
    case '}':
      return set != EncodeSet::kSpecialQuery;
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return set == EncodeSet::kUserinfo;
    default:
      return false;
  }
}

void AppendEncoded(std::string_view text, EncodeSet set, std::string* out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    if (NeedsEncoding(c, set)) {
      const auto byte = static_cast<unsigned char>(c);
      out->push_back('%');
      out->push_back(kHex[byte >> 4]);
      out->push_back(kHex[byte & 15]);
    } else {
      out->push_back(c);
    }
  }
}

// Decodes one level only, since the output is not scanned again: "%2541" gives "%41". A '%'
// without two hex digits after it is copied as it stands.
std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

/// One part of an IPv4 address: decimal, octal after a leading 0, hex after 0x.
bool ParseIpv4Number(std::string_view part, uint64_t* value) {
  if (part.empty()) return false;
  int radix = 10;
  // A lone "0" stays decimal. "0x" with nothing after it skips the loop below and counts as 0,
  // while "010" is 8 and "08" fails because 8 is no octal digit.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  *value = 0;
  for (char c : part) {
    const int digit = HexValue(c);
    if (digit < 0 || digit >= radix) return false;
    *value = *value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(digit);
    // Clamping keeps a long run of digits from wrapping round to a small, acceptable value; 2^32
    // fails the range checks in ParseIpv4 even when it is the only part.
    if (*value > 0xFFFFFFFFull) *value = 0x100000000ull;  // too large, whatever follows
  }
  return true;
}

/// Whether the host's last label (a trailing dot aside) is a number, so that the host must
/// be an IPv4 address.
bool EndsInNumber(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const size_t dot = host.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && IsDigit(c);
  if (digits) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (char c : last.substr(2)) {
      if (HexValue(c) < 0) return false;
    }
    return true;
  }
  return false;
}

bool ParseIpv4(std::string_view host, std::string* out) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return false;
  std::vector<uint64_t> numbers;
  for (std::string_view part : parts) {
    uint64_t value = 0;
    if (!ParseIpv4Number(part, &value)) return false;
    numbers.push_back(value);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return false;
  }
  // The limit is 2^32 for one part, 2^24 for two, 2^16 for three and 2^8 for four; the part count
  // is within 1 to 4 here.
  const uint64_t last_limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= last_limit) return false;
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  out->clear();
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out->empty()) out->push_back('.');
    *out += std::to_string((address >> shift) & 255);
  }
  return true;
}

/// An IPv6 address (the text inside the brackets), serialised compressed in lowercase.
bool ParseIpv6(std::string_view text, std::string* out) {
  uint16_t pieces[8] = {};
  // index is the next piece to fill; compress is the index at which "::" stood, or -1 while none
  // has been seen.
  int index = 0;
  int compress = -1;
  size_t i = 0;
  if (text.substr(0, 1) == ":") {
    if (text.substr(0, 2) != "::") return false;
    i = 2;
    compress = index = 0;
  }
  while (i < text.size()) {
    if (index == 8) return false;
    // The colon that ends a piece is consumed with that piece, so one met here is the second of a
    // "::". Another "::" is refused, as two would leave open how many zero pieces each stands for.
    if (text[i] == ':') {
      if (compress >= 0) return false;
      ++i;
      compress = index;
      continue;
    }
    uint32_t value = 0;
    size_t length = 0;
    while (length < 4 && i < text.size() && HexValue(text[i]) >= 0) {
      value = value * 16 + static_cast<uint32_t>(HexValue(text[i]));
      ++i;
      ++length;
    }
    if (i < text.size() && text[i] == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0 || index > 6) return false;
      // The digits just read as hex belong to the first decimal number, so step back and read them
      // again.
      i -= length;
      int seen = 0;
      while (i < text.size()) {
        if (seen > 0) {
          if (text[i] != '.' || seen >= 4) return false;
          ++i;
        }
        if (i >= text.size() || !IsDigit(text[i])) return false;
        int number = -1;
        while (i < text.size() && IsDigit(text[i])) {
          if (number == 0) return false;
          number = (number < 0 ? 0 : number * 10) + (text[i] - '0');
          if (number > 255) return false;
          ++i;
        }
        pieces[index] = static_cast<uint16_t>(pieces[index] * 256 + number);
        ++seen;
        if (seen == 2 || seen == 4) ++index;
      }
      if (seen != 4) return false;
      break;
    }
    if (i < text.size() && text[i] == ':') {
      ++i;
      if (i >= text.size()) return false;
    } else if (i < text.size()) {
      return false;
    }
    if (length == 0) return false;
    pieces[index++] = static_cast<uint16_t>(value);
  }
  if (compress >= 0) {
    // The pieces after the "::" move to the end, last one first, and the zeros they change places
    // with fill the gap. For "1::2:3" index is 3 and compress 1, so 3 goes to piece 7 and 2 to
    // piece 6.
    int swaps = index - compress;
    index = 7;
    while (index != 0 && swaps > 0) {
      std::swap(pieces[index], pieces[compress + swaps - 1]);
      --index;
      --swaps;
    }
  } else if (index != 8) {
    return false;
  }
  // The first longest run of two or more zero pieces becomes "::".
  int best = -1, best_length = 1;
  for (int start = 0; start < 8;) {
    int end = start;
    while (end < 8 && pieces[end] == 0) ++end;
    // The strict comparison keeps the first of equal runs, and starting from 1 leaves a lone zero
    // piece written as "0".
    if (end - start > best_length) {
      best = start;
      best_length = end - start;
    }
    start = end == start ? start + 1 : end;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out->assign("[");
  bool ignore = false;
  for (int k = 0; k < 8; ++k) {
    if (ignore && pieces[k] == 0) continue;
    ignore = false;
    if (k == best) {
      // The piece before has already written its ':', so one more completes the "::"; at the start
      // there is none and both are needed.
      out->append(k == 0 ? "::" : ":");
      ignore = true;
      continue;
    }
    std::string piece;
    uint16_t value = pieces[k];
    do {
      piece.insert(piece.begin(), kHex[value & 15]);
      value = static_cast<uint16_t>(value >> 4);
    } while (value != 0);
    out->append(piece);
    if (k != 7) out->push_back(':');
  }
  out->push_back(']');
  return true;
}

// Applied after percent-decoding, so "a%2Fb" is caught by the '/' it decodes to. '%' is in the
// list as well, which refuses "a%252Fb", where decoding leaves another escape.
bool ForbiddenDomainByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte <= 0x20 || byte == 0x7F) return true;
  switch (c) {
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool ParseHost(std::string_view input, std::string* host, std::string* reason) {
  if (input.empty()) {
    *reason = "no host";
    return false;
  }
  if (input.front() == '[') {
    if (input.back() != ']' || !ParseIpv6(input.substr(1, input.size() - 2), host)) {
      *reason = "bad IPv6 address";
      return false;
    }
    return true;
  }
  const std::string decoded =
      input.find('%') == std::string_view::npos ? std::string(input) : PercentDecode(input);
  if (!ValidUtf8(decoded)) {
    *reason = "host is not UTF-8";
    return false;
  }
  bool ascii = true;
  for (char c : decoded) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    host->clear();
    for (char c : decoded) host->push_back(LowerAscii(c));
  } else {
    char* converted = nullptr;
    const int status =
        idn2_to_ascii_8z(decoded.c_str(), &converted, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (status != IDN2_OK) {
      *reason = "international host name not valid";
      return false;
    }
    host->assign(converted);
    idn2_free(converted);
    for (char& c : *host) c = LowerAscii(c);
  }
  if (host->empty()) {
    *reason = "no host";
    return false;
  }
  for (char c : *host) {
    if (ForbiddenDomainByte(c)) {
      *reason = "forbidden byte in the host";
      return false;
    }
  }
  if (EndsInNumber(*host)) {
    std::string address;
    if (!ParseIpv4(*host, &address)) {
      *reason = "bad IPv4 address";
      return false;
    }
    *host = address;
  }
  return true;
}

/// Whether text at `at` is a dot: "." or "%2e" (any case); *length is its bytes.
bool DotAt(std::string_view text, size_t at, size_t* length) {
  if (at < text.size() && text[at] == '.') {
    *length = 1;
    return true;
  }
  if (at + 2 < text.size() && text[at] == '%' && text[at + 1] == '2' &&
      LowerAscii(text[at + 2]) == 'e') {
    *length = 3;
    return true;
  }
  return false;
}

/// The number of dots (1 or 2) a segment is made of, or 0 for any other segment.
int DotSegment(std::string_view segment) {
  // An empty segment has no dot and returns 0, so "a//b" keeps its empty segment. Mixed spellings
  // such as ".%2E" count as two dots.
  size_t first = 0, second = 0;
  if (!DotAt(segment, 0, &first)) return 0;
  if (first == segment.size()) return 1;
  if (DotAt(segment, first, &second) && first + second == segment.size()) return 2;
  return 0;
}

}  // namespace

// Takes the input apart in order: scheme, authority, path, query; the fragment is dropped. url is
// written only after scheme, host and port have passed, so a false return leaves it untouched and
// sets reason.
bool BrowserUrl(std::string_view input, std::string* url, std::string* reason) {
  // Spaces and control bytes at both ends go; tabs and line breaks go from anywhere.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) {
    input.remove_prefix(1);
  }
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) {
    input.remove_suffix(1);
  }
  std::string text;
  text.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }
  if (!ValidUtf8(text)) {
    *reason = "not UTF-8";
    return false;
  }

  // The scheme: a letter, then letters, digits, "+", "-", "."; only http and https are
  // checked by Vetrin.
  size_t colon = 0;
  while (colon < text.size() && (IsAlpha(text[colon]) || (colon > 0 && (IsDigit(text[colon]) ||
                                                                        text[colon] == '+' ||
                                                                        text[colon] == '-' ||
                                                                        text[colon] == '.')))) {
    ++colon;
  }
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) scheme.push_back(LowerAscii(text[i]));
  if (colon == 0 || colon >= text.size() || text[colon] != ':' ||
      (scheme != "http" && scheme != "https")) {
    *reason = "not an http:// or https:// URL";
    return false;
  }
  // rest and the views cut from it point into text, so text must not change from here on. Any
  // number of slashes, even none, may follow the colon: "http:h" names the host "h" too.
  std::string_view rest = std::string_view(text).substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);

  // The authority ends at the first "/", "\", "?" or "#".
  const size_t authority_end =
      FindIf(rest, 0, [](char c) { return c == '/' || c == '\\' || c == '?' || c == '#'; });
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  std::string userinfo;
  // The last '@' counts: in "a@b@c" the host is "c", and the earlier '@' is written as "%40".
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view credentials = authority.substr(0, at);
    const size_t split = credentials.find(':');
    const std::string_view user = credentials.substr(0, split);
    const std::string_view password =
        split == std::string_view::npos ? std::string_view() : credentials.substr(split + 1);
    AppendEncoded(user, EncodeSet::kUserinfo, &userinfo);
    // An empty password loses its ':' and empty credentials lose the '@' too: "u:@h" becomes "u@h"
    // and ":@h" becomes "h".
    if (!password.empty()) {
      userinfo.push_back(':');
      AppendEncoded(password, EncodeSet::kUserinfo, &userinfo);
    }
    if (!userinfo.empty()) userinfo.push_back('@');
    authority.remove_prefix(at + 1);
  }
  // The port follows the last ":" outside brackets.
  std::string_view host_text = authority;
  std::string_view port_text;
  bool has_port = false;
  const size_t bracket = authority.rfind(']');
  const size_t port_colon = authority.rfind(':');
  // In "[::1]" the last colon lies before the closing bracket and belongs to the address; in
  // "[::1]:8080" it follows the bracket and starts the port.
  if (port_colon != std::string_view::npos &&
      (bracket == std::string_view::npos || port_colon > bracket)) {
    host_text = authority.substr(0, port_colon);
    port_text = authority.substr(port_colon + 1);
    has_port = true;
  }
  std::string host;
  if (!ParseHost(host_text, &host, reason)) return false;
  long port = -1;
  if (has_port && !port_text.empty()) {
    for (char c : port_text) {
      if (!IsDigit(c)) {
        *reason = "bad port";
        return false;
      }
    }
    port = 0;
    for (char c : port_text) {
      port = port * 10 + (c - '0');
      // Checked after each digit, so a long run of digits cannot overflow port.
      if (port > 65535) {
        *reason = "bad port";
        return false;
      }
    }
    // The scheme's default port is dropped, so that both spellings give the same URL; -1 means no
    // port is written. Port 80 under https is kept.
    if ((scheme == "http" && port == 80) || (scheme == "https" && port == 443)) port = -1;
  }

  url->assign(scheme);
  url->append("://");
  url->append(userinfo);
  url->append(host);
  if (port >= 0) {
    url->push_back(':');
    url->append(std::to_string(port));
  }

  // The path: segments split at "/" or "\", dot segments resolved, written straight into the
  // URL; `path_start` is where the path begins there.
  const size_t path_end = FindIf(rest, 0, [](char c) { return c == '?' || c == '#'; });
  std::string_view path = rest.substr(0, path_end);
  rest = path_end == std::string_view::npos ? std::string_view() : rest.substr(path_end);
  if (!path.empty()) path.remove_prefix(1);  // the "/" or "\" that ended the authority
  const size_t path_start = url->size();
  // For "a/b/../c" the path grows to "/a" and "/a/b", shrinks to "/a" and ends as "/a/c". A kept
  // segment writes its own leading '/', which the step back relies on.
  for (size_t start = 0;;) {
    const size_t end = FindIf(path, start, [](char c) { return c == '/' || c == '\\'; });
    const std::string_view segment =
        path.substr(start, end == std::string_view::npos ? end : end - start);
    const bool last = end == std::string_view::npos;
    const int dots = DotSegment(segment);
    // At the root there is nothing to remove; without the size test rfind would find a '/' of
    // "://" and the resize would cut off the host.
    if (dots == 2 && url->size() > path_start) {
      url->resize(url->rfind('/'));  // the segment before goes
    }
    if (dots == 0) {
      url->push_back('/');
      AppendEncoded(segment, EncodeSet::kPath, url);
    } else if (last) {
      url->push_back('/');  // "a/.." and "a/." end in a folder
    }
    if (last) break;
    start = end + 1;
  }
  if (url->size() == path_start) url->push_back('/');
  if (!rest.empty() && rest.front() == '?') {
    const size_t fragment = rest.find('#');
    url->push_back('?');
    AppendEncoded(rest.substr(1, fragment == std::string_view::npos ? fragment : fragment - 1),
                  EncodeSet::kSpecialQuery, url);
  }
  return true;
}

// Tests each name and each value of the query for one that starts with an http or https URL, as
// written and after one and two rounds of decoding. A URL further inside a value does not count.
bool QueryCarriesUrl(std::string_view url) {
  const size_t question = url.find('?');
  if (question == std::string_view::npos) return false;
  const std::string_view query = url.substr(question + 1);
  // Most queries name no URL: without "http" in any case, or an escape, there is none.
  bool maybe = query.find('%') != std::string_view::npos;
  for (size_t i = 0; !maybe && i + 4 <= query.size(); ++i) {
    maybe = LowerAscii(query[i]) == 'h' && LowerAscii(query[i + 1]) == 't' &&
            LowerAscii(query[i + 2]) == 't' && LowerAscii(query[i + 3]) == 'p';
  }
  if (!maybe) return false;
  const auto is_url = [](std::string text) {
    // Up to two rounds of percent-decoding; "+" stands for a space in a form value.
    for (int round = 0; round < 3; ++round) {
      std::string lower;
      for (size_t i = 0; i < text.size() && i < 8; ++i) lower.push_back(LowerAscii(text[i]));
      if (lower.compare(0, 7, "http://") == 0 || lower.compare(0, 8, "https://") == 0) return true;
      text = PercentDecode(text);
    }
    return false;
  };
  // Splitting comes before decoding, so an escaped "%26" inside a value does not end it. For the
  // last pair end is query.size(), which puts start one past it and ends the loop.
  for (size_t start = 0; start <= query.size();) {
    size_t end = query.find_first_of("&;", start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(start, end - start);
    const size_t equals = pair.find('=');
    if (is_url(std::string(pair.substr(0, equals)))) return true;
    if (equals != std::string_view::npos && is_url(std::string(pair.substr(equals + 1)))) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace vetrin_lists
