// SPDX-License-Identifier: Apache-2.0
#include "update_settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#if !defined(VETRIN_SERVICE_HOST_DEFAULT) || !defined(VETRIN_CA_FILE_DEFAULT) || \
    !defined(VETRIN_UPDATE_TIMEOUT_DEFAULT)
#error "the build sets VETRIN_SERVICE_HOST_DEFAULT, VETRIN_CA_FILE_DEFAULT, VETRIN_UPDATE_TIMEOUT_DEFAULT"
#endif

namespace {

// The set of characters is fixed, so the result does not depend on the locale. Text made only of
// spaces returns early, because substr would throw if it were given npos as its start.
std::string TrimAsciiSpace(const std::string& text) {
  const char* const kSpace = " \t\r\n\v\f";
  const size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string::npos) return std::string();
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

// An unset variable and one set to nothing both come back as an empty string, so callers cannot
// tell them apart.
std::string EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::string LowerCase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

/// The environment variable when it is set and not empty, else the build's value.
std::string SettingValue(const char* name, const char* build_default) {
  const std::string configured = EnvironmentValue(name);
  return configured.empty() ? std::string(build_default) : configured;
}

}  // namespace

ServiceAddress SplitServiceHost(const std::string& setting) {
  ServiceAddress address;
  std::string text = setting;
  const size_t scheme_end = text.find("://");
  if (scheme_end != std::string::npos) {
    const std::string scheme = LowerCase(text.substr(0, scheme_end));
    if (scheme == "https") {
      address.scheme = ServiceScheme::kHttps;
    } else if (scheme != "http") {
      address.problem = "the service setting \"" + setting + "\" names a scheme other than http "
                        "and https";
    }
    text.erase(0, scheme_end + 3);
    if (!text.empty() && text.back() == '/') text.pop_back();
    if (address.problem.empty() && text.find('/') != std::string::npos) {
      address.problem = "the service setting \"" + setting + "\" has a path; it takes "
                        "SCHEME://HOST[:PORT] only";
    }
  }
  const std::string scheme_name = address.scheme == ServiceScheme::kHttps ? "https" : "http";
  address.host = text;
  // The scheme's name serves as the port until an explicit one replaces it, so "a.example:" with
  // nothing after the colon keeps this value.
  address.service = scheme_name;
  // Brackets separate an IPv6 address from its port: "[::1]:8080" gives host "::1" and service
  // "8080". Without a closing bracket the whole text stays as the host.
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) return address;
    address.host = text.substr(1, close - 1);
    if (close + 1 < text.size() && text[close + 1] == ':' && close + 2 < text.size()) {
      address.service = text.substr(close + 2);
    }
    return address;
  }
  const size_t colon = text.find(':');
  // Two or more colons without brackets mean a bare IPv6 address, so "::1" is kept whole and no
  // port is taken from it.
  if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) {
    return address;
  }
  address.host = text.substr(0, colon);
  if (colon + 1 < text.size()) address.service = text.substr(colon + 1);
  return address;
}

// Puts back the brackets that SplitServiceHost removed from an IPv6 host. The port is left out
// when it is the scheme's own, whether held as a name or a number.
std::string HostHeaderValue(const ServiceAddress& address) {
  std::string value =
      address.host.find(':') == std::string::npos ? address.host : "[" + address.host + "]";
  const bool https = address.scheme == ServiceScheme::kHttps;
  const bool scheme_port = address.service == (https ? "https" : "http") ||
                           address.service == (https ? "443" : "80");
  if (!scheme_port) value += ":" + address.service;
  return value;
}

ServiceAddress ServiceHost() {
  return SplitServiceHost(SettingValue("VETRIN_SERVICE_HOST", VETRIN_SERVICE_HOST_DEFAULT));
}

std::string CaFileSetting() { return SettingValue("VETRIN_CA_FILE", VETRIN_CA_FILE_DEFAULT); }

// On failure *timeout holds the fallback and *problem is set; on success *problem is untouched. A
// variable holding only spaces still overrides the build's value, then trims to empty and selects
// the fallback.
bool UpdateTimeoutSetting(std::optional<std::chrono::seconds> fallback,
                          std::optional<std::chrono::seconds>* timeout, std::string* problem) {
  const std::string text =
      TrimAsciiSpace(SettingValue("VETRIN_UPDATE_TIMEOUT", VETRIN_UPDATE_TIMEOUT_DEFAULT));
  *timeout = fallback;
  if (text.empty()) return true;
  constexpr long kLongest = 24 * 60 * 60;
  long seconds = 0;
  for (const char c : text) {
    // Checking the size before multiplying keeps seconds at 864009 or less, so a long run of
    // digits cannot overflow. Zero then fails the range test below, which is how "90s" is
    // rejected.
    if (c < '0' || c > '9' || seconds > kLongest) {
      seconds = 0;
      break;
    }
    seconds = seconds * 10 + (c - '0');
  }
  if (seconds < 1 || seconds > kLongest) {
    *problem = "VETRIN_UPDATE_TIMEOUT \"" + text + "\" is not a whole number of seconds from 1 "
               "to 86400";
    return false;
  }
  *timeout = std::chrono::seconds(seconds);
  return true;
}

// A key in the environment wins and the file is never opened. An empty return means no key was
// found, and the reason goes to problem unless that is null.
std::string ApiKeySetting(const std::string& data_folder, std::string* problem) {
  std::string key = TrimAsciiSpace(EnvironmentValue("VETRIN_API_KEY"));
  if (!key.empty()) return key;
  const std::string named_file = EnvironmentValue("VETRIN_API_KEY_FILE");
  const std::string path = named_file.empty() ? data_folder + "/apikey" : named_file;
  // What is wrong with the file, in the administrator's words: it is missing, cannot be read,
  // is empty, or its first line is blank. Only the first line is read.
  std::string wrong;
  // O_NONBLOCK keeps the open from hanging when the path is a FIFO with no writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    wrong = errno == ENOENT ? "does not exist" : std::string("cannot be read: ") + std::strerror(errno);
  } else {
    std::string head;
    char buffer[4096];
    while (head.find('\n') == std::string::npos && head.size() < 65536) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        wrong = std::string("cannot be read: ") + std::strerror(errno);
        break;
      }
      if (got == 0) break;
      head.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    if (wrong.empty()) {
      // With no newline, find returns npos and substr takes everything read, so a file lacking a
      // final newline works. Trimming also removes the "\r" of a CRLF ending.
      key = TrimAsciiSpace(head.substr(0, head.find('\n')));
      if (head.empty()) {
        wrong = "is empty";
      } else if (key.empty()) {
        wrong = "holds no key on its first line";
      }
    }
  }
  if (!wrong.empty() && problem != nullptr) {
    *problem = "no API key: VETRIN_API_KEY is not set and " + path + " " + wrong;
  }
  return key;
}
