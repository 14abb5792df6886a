// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>
#include <vector>

/// The counting page that a command tail asks for: "/tj.html" for exactly the one argument
/// "install_mode", "/tj1.html" for exactly "login_mode" (case-sensitive, nothing around it).
/// Any other tail, empty included, gives nullopt: the run ends without a window.
std::optional<std::string> CountingPagePath(const std::vector<std::string>& command_tail);

/// The address of a counting page on the maker's web server.
std::string CountingPageUrl(const std::string& base_url, const std::string& page_path);
