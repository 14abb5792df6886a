// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>

/// The origin of a web address as WebKit sees it: scheme, host and port, in WebKit's
/// canonical form (scheme and host in lower case). The counting page may load only from its
/// own origin.
struct PageOrigin {
  std::string scheme;  ///< "http" or "https"
  std::string host;    ///< as in the canonical URL ("example.org", "127.0.0.1", "[::1]")
  int port = 0;        ///< 0: the scheme's default port, which canonical URLs leave out

  bool operator==(const PageOrigin& other) const {
    return scheme == other.scheme && host == other.host && port == other.port;
  }
  bool operator!=(const PageOrigin& other) const { return !(*this == other); }
};

/// The origin of an http or https address with a host; nullopt for anything else (another
/// scheme, no host, not an address at all).
std::optional<PageOrigin> PageOriginOf(const std::string& url);

/// A WebKit content rule list (JSON) that blocks every load except those from the origin:
/// other hosts, other ports of the same host and other schemes are all refused.
std::string ContentRulesForOrigin(const PageOrigin& origin);
