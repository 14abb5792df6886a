#include "update_settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifndef VETRIN_SERVICE_HOST_DEFAULT
#error "VETRIN_SERVICE_HOST_DEFAULT must be set by the build"
#endif

namespace {

std::string TrimAsciiSpace(const std::string& text) {
  const char* const kSpace = " \t\r\n\v\f";
  const size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string::npos) return std::string();
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

std::string EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

}  // namespace

ServiceAddress SplitServiceHost(const std::string& text) {
  ServiceAddress address{text, "http"};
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
  if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) {
    return address;
  }
  address.host = text.substr(0, colon);
  if (colon + 1 < text.size()) address.service = text.substr(colon + 1);
  return address;
}

ServiceAddress ServiceHost() {
  const std::string configured = EnvironmentValue("VETRIN_SERVICE_HOST");
  return SplitServiceHost(configured.empty() ? std::string(VETRIN_SERVICE_HOST_DEFAULT)
                                             : configured);
}

std::string ApiKeySetting(const std::string& data_folder, std::string* problem) {
  std::string key = TrimAsciiSpace(EnvironmentValue("VETRIN_API_KEY"));
  if (!key.empty()) return key;
  const std::string named_file = EnvironmentValue("VETRIN_API_KEY_FILE");
  const std::string path = named_file.empty() ? data_folder + "/apikey" : named_file;
  // What is wrong with the file, in the administrator's words: it is missing, cannot be read,
  // is empty, or its first line is blank. Only the first line is read.
  std::string wrong;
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
