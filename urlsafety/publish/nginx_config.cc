#include "nginx_config.h"

#include <algorithm>
#include <cstdlib>

#include "files.h"

namespace vetrin_lists {

namespace {

bool IsKeyByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '_' || c == '~' || c == '-';
}

/// An absolute path whose bytes have no meaning to nginx's parser or its variables inside a
/// quoted string: no quotes, backslash, "$", ";", braces, "#", white space or control bytes.
bool SafePath(const std::string& path) {
  if (path.empty() || path.front() != '/' || path.size() > 1024) return false;
  return std::all_of(path.begin(), path.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7f && std::string_view("\"'\\$;{}#").find(c) == std::string_view::npos;
  });
}

bool ValidPort(const std::string& text) {
  if (text.empty() || text.size() > 5) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const long port = std::strtol(text.c_str(), nullptr, 10);
  return port >= 1 && port <= 65535;
}

/// ADDR:PORT with ADDR a host name or IPv4 address (letters, digits, "." and "-") or an IPv6
/// address in brackets.
bool ValidListen(const std::string& listen) {
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos || colon == 0 || !ValidPort(listen.substr(colon + 1))) {
    return false;
  }
  const std::string address = listen.substr(0, colon);
  if (address.front() == '[') {
    if (address.size() < 3 || address.back() != ']') return false;
    return std::all_of(address.begin() + 1, address.end() - 1, [](char c) {
      return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
    });
  }
  return address.size() <= 253 && std::all_of(address.begin(), address.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
         });
}

}  // namespace

bool ReadKeys(const std::string& path, std::vector<std::string>* keys, std::string* error) {
  keys->clear();
  std::string content;
  if (!ReadWholeFile(path, &content, error)) return false;
  size_t start = 0;
  for (size_t line = 1; start < content.size(); ++line) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string_view text(content.data() + start, end - start);
    start = end + 1;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
      text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
      text.remove_suffix(1);
    }
    if (text.empty() || text.front() == '#') continue;
    if (text.size() > 256 || !std::all_of(text.begin(), text.end(), IsKeyByte)) {
      *error = path + ":" + std::to_string(line) +
               ": not a key (1 to 256 of A-Z a-z 0-9 . _ ~ -); no configuration written";
      return false;
    }
    keys->emplace_back(text);
  }
  if (keys->empty()) {
    *error = path + ": no keys; no configuration written";
    return false;
  }
  std::sort(keys->begin(), keys->end());
  keys->erase(std::unique(keys->begin(), keys->end()), keys->end());
  return true;
}

bool NginxConfig(const NginxOptions& options, std::string* config, std::string* error) {
  if (!SafePath(options.root)) {
    *error = "the root must be an absolute path without quotes, \\ $ ; { } # or white space";
    return false;
  }
  if (!options.access_log.empty() && !SafePath(options.access_log)) {
    *error = "the access log must be an absolute path without quotes, \\ $ ; { } # or white space";
    return false;
  }
  if (!options.standalone.empty() && !SafePath(options.standalone)) {
    *error = "the standalone folder must be an absolute path without quotes, \\ $ ; { } # or white space";
    return false;
  }
  if (!ValidListen(options.listen)) {
    *error = "--listen takes ADDR:PORT (a name or IPv4 address, or [IPv6]; port 1-65535)";
    return false;
  }
  for (const std::string& key : options.keys) {
    if (key.empty() || key.size() > 256 || !std::all_of(key.begin(), key.end(), IsKeyByte)) {
      *error = "a key holds bytes other than A-Z a-z 0-9 . _ ~ -";
      return false;
    }
  }

  std::string out;
  const std::string& dir = options.standalone;
  const std::string access_log = !options.access_log.empty() ? options.access_log
                                 : !dir.empty()              ? dir + "/access.log"
                                                             : std::string();
  std::string indent;
  if (!dir.empty()) {
    out += "# A whole nginx.conf for a process of its own, run as\n"
           "#   nginx -p " + dir + "/ -e " + dir + "/error.log -c CONFIG\n"
           "daemon off;\n"
           "master_process off;\n"
           "worker_processes 1;\n"
           "pid \"" + dir + "/nginx.pid\";\n"
           "error_log \"" + dir + "/error.log\" warn;\n"
           "events {\n  worker_connections 1024;\n}\n"
           "http {\n";
    indent = "  ";
    for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      out += indent + kind + "_temp_path \"" + dir + "/" + kind + "_temp\";\n";
    }
  } else {
    out += "# Goes inside nginx's http block (a file in conf.d).\n";
  }
  const std::string& i = indent;
  out += i + "# Answers of the Vetrin list update protocol, made by vetrin-lists render.\n";
  if (!options.keys.empty()) {
    out += i + "# It names the accepted API keys: keep it as private as the keys file.\n";
  }
  // The log shows the list and version asked for and the file that answered ($uri after
  // try_files), never the request line with its key.
  out += i + "log_format vetrin_lists '$remote_addr [$time_local] \"$request_method $uri "
             "version=$arg_version\" $status $body_bytes_sent';\n";
  // A map's hash bucket must hold its longest key (nginx's default: 64 bytes), set before the
  // first map of the http block.
  size_t longest = 0;
  for (const std::string& key : options.keys) longest = std::max(longest, key.size());
  size_t bucket = 64;
  while (bucket < longest + 32) bucket *= 2;
  if (bucket > 64) out += i + "map_hash_bucket_size " + std::to_string(bucket) + ";\n";
  // The version names the file: a list name and two numbers, nothing that could climb out
  // of the folder.
  out += i + "map $arg_version $vetrin_lists_file {\n" +
         i + "  default \"\";\n" +
         i + "  \"~^([A-Za-z0-9_-]{1,64}):([0-9]{1,10}):(-?[0-9]{1,10})$\" \"$1/$2.$3\";\n" +
         i + "}\n";
  out += i + "map $arg_version $vetrin_lists_name {\n" +
         i + "  default \"\";\n" +
         i + "  \"~^([A-Za-z0-9_-]{1,64}):[0-9]{1,10}:-?[0-9]{1,10}$\" \"$1\";\n" +
         i + "}\n";
  if (!options.keys.empty()) {
    // Prefixed, so that no key can be one of map's own words or a regular expression.
    out += i + "map \"key:$arg_apikey\" $vetrin_lists_key_ok {\n" + i + "  default 0;\n";
    for (const std::string& key : options.keys) out += i + "  \"key:" + key + "\" 1;\n";
    out += i + "}\n";
  }
  out += i + "server {\n" +
         i + "  listen " + options.listen + ";\n" +
         i + "  root \"" + options.root + "/current\";\n" +
         i + "  types { }\n" +
         i + "  default_type text/plain;\n" +
         i + "  charset off;\n" +
         i + "  log_not_found off;\n" +
         i + "  server_tokens off;\n" +
         i + "  etag off;\n";
  out += access_log.empty() ? i + "  access_log off;\n"
                            : i + "  access_log \"" + access_log + "\" vetrin_lists;\n";
  out += i + "  location = /safebrowsing/update {\n" +
         i + "    if ($arg_client != \"api\") { return 400; }\n";
  if (!options.keys.empty()) {
    out += i + "    if ($vetrin_lists_key_ok != 1) { return 403; }\n";
  }
  out += i + "    if ($vetrin_lists_file = \"\") { return 400; }\n" +
         i + "    try_files /$vetrin_lists_file /$vetrin_lists_name/whole =400;\n" +
         i + "  }\n" +
         i + "  location / {\n" +
         i + "    return 404;\n" +
         i + "  }\n" +
         i + "}\n";
  if (!dir.empty()) out += "}\n";
  *config = std::move(out);
  return true;
}

}  // namespace vetrin_lists
