// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <vector>

namespace vetrin_lists {

struct NginxOptions {
  std::string root;               ///< the render's output folder (its `current` is served)
  std::string listen;             ///< ADDR:PORT
  std::vector<std::string> keys;  ///< accepted API keys; empty: any key
  std::string access_log;         ///< empty: no access log
  std::string standalone;         ///< not empty: a whole nginx.conf that keeps its files here
  std::string tls_certificate;    ///< with tls_key: the server speaks TLS on `listen`
  std::string tls_key;
};

/// Reads API keys, one a line (blank lines and "#" comments skipped). A key is 1 to 256 of
/// A-Z a-z 0-9 . _ ~ -; any other line fails the whole file (the error names its line, never
/// its text), so no key can carry nginx syntax into the configuration. A key given twice fails
/// the file too (a copy-and-paste slip, or two clients sharing a key unknowingly).
bool ReadKeys(const std::string& path, std::vector<std::string>* keys, std::string* error);

/// The nginx configuration that answers the update protocol from the render's files:
/// GET /safebrowsing/update?client=api&apikey=KEY&version=NAME:MAJOR:MINOR gets
/// current/NAME/MAJOR.MINOR when that file exists, else current/NAME/whole; 403 for a key not
/// on the list, 400 for a request that is not of that form or names no list, 404 for any
/// other path. Without `standalone` the text goes inside nginx's http block (conf.d); with
/// it, it is a whole nginx.conf for a process of its own. The access log leaves the key out.
/// False for paths or an address that would not stand safely in the configuration.
bool NginxConfig(const NginxOptions& options, std::string* config, std::string* error);

}  // namespace vetrin_lists
