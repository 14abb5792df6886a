#include "nginx_config.h"

#include <algorithm>
#include <cstdlib>

#include "files.h"

namespace vetrin_lists {

namespace {

bool IsKeyByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '~' || c == '-';
}

/// An absolute path whose bytes have no meaning to nginx's parser or its variables inside a
/// quoted string: no quotes, backslash, "$", ";", braces, "#", white space or control bytes.
bool SafePath(const std::string& path) {
  if (path.empty() || path.front() != '/' || path.size() > 1024) return false;
  return std::all_of(path.begin(), path.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7f &&
           std::string_view("\"'\\$;{}#").find(c) == std::string_view::npos;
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
    *error =
        "the standalone folder must be an absolute path without quotes, \\ $ ; { } # or white "
        "space";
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

  const std::string& dir = options.standalone;
  const std::string access_log = !options.access_log.empty() ? options.access_log
                                 : !dir.empty()              ? dir + "/access.log"
                                                             : std::string();
  std::string out;
  std::string indent;
  const auto line = [&out, &indent](const std::string& text) { out += indent + text + "\n"; };
  if (!dir.empty()) {
    line("# A whole nginx.conf for a process of its own, run as");
    line("#   nginx -p " + dir + "/ -e " + dir + "/error.log -c CONFIG");
    line("daemon off;");
    line("master_process off;");
    line("worker_processes 1;");
    line("pid \"" + dir + "/nginx.pid\";");
    line("error_log \"" + dir + "/error.log\" warn;");
    line("events {");
    line("  worker_connections 1024;");
    line("}");
    line("http {");
    indent = "  ";
    for (const std::string kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      line(kind + "_temp_path \"" + dir + "/" + kind + "_temp\";");
    }
  } else {
    line("# Goes inside nginx's http block (a file in conf.d).");
  }
  line("# Answers of the Vetrin list update protocol, made by vetrin-lists render.");
  if (!options.keys.empty()) {
    line("# It names the accepted API keys: keep it as private as the keys file.");
  }
  // The log shows the list and version asked for and the file that answered ($uri after
  // try_files), never the request line with its key.
  line(
      "log_format vetrin_lists '$remote_addr [$time_local] \"$request_method $uri "
      "version=$arg_version\" $status $body_bytes_sent';");
  // A map's hash bucket must hold its longest key (nginx's default: 64 bytes), set before the
  // first map of the http block.
  size_t longest = 0;
  for (const std::string& key : options.keys) longest = std::max(longest, key.size());
  size_t bucket = 64;
  while (bucket < longest + 32) bucket *= 2;
  if (bucket > 64) line("map_hash_bucket_size " + std::to_string(bucket) + ";");
  // The version names the file: a list name and two numbers, nothing that could climb out
  // of the folder.
  line("map $arg_version $vetrin_lists_file {");
  line("  default \"\";");
  line("  \"~^([A-Za-z0-9_-]{1,64}):([0-9]{1,10}):(-?[0-9]{1,10})$\" \"$1/$2.$3\";");
  line("}");
  line("map $arg_version $vetrin_lists_name {");
  line("  default \"\";");
  line("  \"~^([A-Za-z0-9_-]{1,64}):[0-9]{1,10}:-?[0-9]{1,10}$\" \"$1\";");
  line("}");
  if (!options.keys.empty()) {
    // Prefixed, so that no key can be one of map's own words or a regular expression.
    line("map \"key:$arg_apikey\" $vetrin_lists_key_ok {");
    line("  default 0;");
    for (const std::string& key : options.keys) line("  \"key:" + key + "\" 1;");
    line("}");
  }
  line("server {");
  line("  listen " + options.listen + ";");
  line("  root \"" + options.root + "/current\";");
  line("  types { }");
  line("  default_type text/plain;");
  line("  charset off;");
  line("  log_not_found off;");
  line("  server_tokens off;");
  line("  etag off;");
  line(access_log.empty() ? "  access_log off;"
                          : "  access_log \"" + access_log + "\" vetrin_lists;");
  line("  location = /safebrowsing/update {");
  line("    if ($arg_client != \"api\") { return 400; }");
  if (!options.keys.empty()) line("    if ($vetrin_lists_key_ok != 1) { return 403; }");
  line("    if ($vetrin_lists_file = \"\") { return 400; }");
  line("    try_files /$vetrin_lists_file /$vetrin_lists_name/whole =400;");
  line("  }");
  line("  location / {");
  line("    return 404;");
  line("  }");
  line("}");
  if (!dir.empty()) {
    indent.clear();
    line("}");
  }
  *config = std::move(out);
  return true;
}

}  // namespace vetrin_lists
