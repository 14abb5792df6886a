#pragma once

#include <string>

/// The maker's web server, "http://host[:port]" without a trailing "/": the build setting
/// PELMO_BASE_URL, or the environment variable of the same name when it is set.
std::string MakerBaseUrl();
