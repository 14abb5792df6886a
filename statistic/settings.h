#pragma once

#include <string>

/// The maker's web server, "http://host[:port]" without a trailing "/": the environment
/// variable PELMO_BASE_URL when it is set and not empty, else the build setting of the same
/// name.
std::string MakerBaseUrl();
