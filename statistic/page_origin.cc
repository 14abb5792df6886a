// SPDX-License-Identifier: Apache-2.0
#include "page_origin.h"

#include <webkit2/webkit2.h>

#include <cstring>

std::optional<PageOrigin> PageOriginOf(const std::string& url) {
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(url.c_str());
  if (origin == nullptr) return std::nullopt;
  const char* scheme = webkit_security_origin_get_protocol(origin);
  const char* host = webkit_security_origin_get_host(origin);
  std::optional<PageOrigin> result;
  if (scheme != nullptr && host != nullptr && host[0] != '\0' &&
      (std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0)) {
    result = PageOrigin{scheme, host, webkit_security_origin_get_port(origin)};
  }
  webkit_security_origin_unref(origin);
  return result;
}

namespace {

// A character of a canonical host or scheme, written so that WebKit's URL filter (a regular
// expression) matches it literally, inside a JSON string.
std::string LiteralInFilter(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (std::strchr(".[]()*+?^$|{}\\", c) != nullptr) escaped += "\\\\";
    escaped += c;
  }
  return escaped;
}

}  // namespace

std::string ContentRulesForOrigin(const PageOrigin& origin) {
  // A canonical URL has "/" right after the authority, so the filter ends there: a longer
  // port, a user name ("host:port@elsewhere") or a host that merely begins the same way never
  // matches.
  std::string own = "^" + LiteralInFilter(origin.scheme) + "://" + LiteralInFilter(origin.host) +
                    (origin.port != 0 ? ":" + std::to_string(origin.port) : std::string()) + "/";
  return "[{\"trigger\":{\"url-filter\":\".*\"},\"action\":{\"type\":\"block\"}},"
         "{\"trigger\":{\"url-filter\":\"" +
         own + "\"},\"action\":{\"type\":\"ignore-previous-rules\"}}]";
}
