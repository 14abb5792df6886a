// SPDX-License-Identifier: Apache-2.0
#include "nginx_config.h"

#include <algorithm>
#include <cstdlib>

#include "files.h"
#include "md5.h"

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
  std::vector<size_t> lines;  // where each key stood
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
    const auto same = std::find(keys->begin(), keys->end(), text);
    if (same != keys->end()) {
      *error = path + ":" + std::to_string(line) + ": the same key as line " +
               std::to_string(lines[static_cast<size_t>(same - keys->begin())]) +
               "; no configuration written";
      return false;
    }
    keys->emplace_back(text);
    lines.push_back(line);
  }
  if (keys->empty()) {
    *error = path + ": no keys; no configuration written";
    return false;
  }
  std::sort(keys->begin(), keys->end());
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

  if (options.tls_certificate.empty() != options.tls_key.empty()) {
    *error = "TLS needs both a certificate and a key";
    return false;
  }
  if (!options.tls_certificate.empty() &&
      (!SafePath(options.tls_certificate) || !SafePath(options.tls_key))) {
    *error =
        "the TLS certificate and key must be absolute paths without quotes, \\ $ ; { } # or "
        "white space";
    return false;
  }

  // Every name this configuration defines at the http level carries a suffix of its own, so
  // that several configurations (several roots, or addresses) load in one nginx.
  md5 digester;
  const std::string identity = options.root + "\n" + options.listen;
  digester.compute(identity.data(), static_cast<uint32_t>(identity.size()));
  char digest_text[32];
  md5::WriteText(digester.digest(), digest_text);
  const std::string tag = "vetrin_lists_" + std::string(digest_text, 8);
  const std::string file_var = "$" + tag + "_file";
  const std::string name_var = "$" + tag + "_name";
  const std::string key_var = "$" + tag + "_key_ok";
  const std::string cache_var = "$" + tag + "_cache";
  const std::string answer_var = "$" + tag + "_answer";
  const std::string prefix = "/" + tag + "/";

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
  // The log shows the list and version asked for and the file that answered, never the
  // request line with its key.
  const std::string version_var = "$" + tag + "_version";
  line("log_format " + tag + " '$remote_addr [$time_local] \"$request_method $uri version=" +
       version_var + "\" $status $body_bytes_sent';");
  // The version names the file: a list name and two numbers, nothing that could climb out
  // of the folder.
  line("map $arg_version " + file_var + " {");
  line("  default \"\";");
  line("  \"~^([A-Za-z0-9_-]{1,64}):([0-9]{1,10}):(-?[0-9]{1,10})$\" \"$1/$2.$3\";");
  line("}");
  line("map $arg_version " + name_var + " {");
  line("  default \"\";");
  line("  \"~^([A-Za-z0-9_-]{1,64}):[0-9]{1,10}:-?[0-9]{1,10}$\" \"$1\";");
  line("}");
  if (!options.keys.empty()) {
    // Each key a case-sensitive regular expression that matches it alone ("." as "[.]"; no
    // other key byte means anything to it): the plain strings of a map would match in any
    // letter case. The "key:" prefix keeps a key from being one of map's own words.
    line("map \"key:$arg_apikey\" " + key_var + " {");
    line("  default 0;");
    for (const std::string& key : options.keys) {
      std::string pattern;
      for (char c : key) pattern += c == '.' ? std::string("[.]") : std::string(1, c);
      line("  \"~^key:" + pattern + "$\" 1;");
    }
    line("}");
  }
  // Short lifetimes: a new version comes every half hour or so; Last-Modified comes with the
  // file.
  line("map $uri " + cache_var + " {");
  line("  default \"max-age=60\";");
  line("  \"~/whole$\" \"max-age=300\";");
  line("}");
  line("server {");
  line("  listen " + options.listen + (options.tls_certificate.empty() ? ";" : " ssl;"));
  if (!options.tls_certificate.empty()) {
    line("  ssl_certificate \"" + options.tls_certificate + "\";");
    line("  ssl_certificate_key \"" + options.tls_key + "\";");
    line("  ssl_protocols TLSv1.2 TLSv1.3;");
  }
  line("  root \"" + options.root + "/current\";");
  // The version asked for, kept for the log before the answer's internal path replaces the
  // query.
  line("  set " + version_var + " $arg_version;");
  // nginx writes every error of a request with its request line, key included: errors of
  // this server's requests are not logged. The access log shows each one's file and status.
  line("  error_log /dev/null;");
  line("  types { }");
  line("  default_type text/plain;");
  line("  charset off;");
  line("  log_not_found off;");
  line("  server_tokens off;");
  line("  etag off;");
  line("  gzip on;");
  line("  gzip_types text/plain;");
  line("  gzip_min_length 1024;");
  line("  gzip_vary on;");
  line(access_log.empty() ? "  access_log off;"
                          : "  access_log \"" + access_log + "\" " + tag + ";");
  line("  location = /safebrowsing/update {");
  line("    if ($arg_client != \"api\") { return 400; }");
  if (!options.keys.empty()) line("    if (" + key_var + " != 1) { return 403; }");
  line("    if (" + file_var + " = \"\") { return 400; }");
  // The changes for the client's version when they exist, else the whole list.
  line("    set " + answer_var + " " + file_var + ";");
  line("    if (!-f $document_root/" + file_var + ") { set " + answer_var + " " + name_var +
       "/whole; }");
  line("    rewrite ^ " + prefix + answer_var + "? last;");
  line("  }");
  // The answer itself: a list that does not exist is a bad request; a file nginx cannot read
  // is the server's fault.
  line("  location ^~ " + prefix + " {");
  line("    internal;");
  line("    alias \"" + options.root + "/current/\";");
  line("    add_header Cache-Control " + cache_var + ";");
  line("    error_page 404 = @" + tag + "_unknown;");
  line("    error_page 403 = @" + tag + "_unreadable;");
  line("  }");
  line("  location @" + tag + "_unknown {");
  line("    return 400;");
  line("  }");
  line("  location @" + tag + "_unreadable {");
  line("    return 500;");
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
