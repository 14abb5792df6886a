// SPDX-License-Identifier: Apache-2.0
#include "counting_page.h"

// Turns an exact one-word command tail into a fixed page path, and joins such a path to a base
// address as plain text, adding no slash.
std::optional<std::string> CountingPagePath(const std::vector<std::string>& command_tail) {
  if (command_tail.size() != 1) return std::nullopt;
  if (command_tail[0] == "install_mode") return std::string("/tj.html");
  if (command_tail[0] == "login_mode") return std::string("/tj1.html");
  return std::nullopt;
}

std::string CountingPageUrl(const std::string& base_url, const std::string& page_path) {
  return base_url + page_path;
}
