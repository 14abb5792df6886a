#pragma once

#include <cstdint>
#include <string>

/// The maker's web server, "http://host[:port]" without a trailing "/": the build setting
/// PELMO_BASE_URL, or the environment variable of the same name when it is set.
std::string MakerBaseUrl();

/// The most bytes a downloaded package may hold: the build setting PELMO_MAX_PACKAGE_BYTES
/// (1 GiB unless set otherwise), or the environment variable of the same name when it is set
/// to a decimal number. A variable that is empty or not a number is ignored.
uint64_t MaxPackageBytes();
