// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

/// The maker's web server, "http://host[:port]" or "https://host[:port]" without a trailing
/// "/": the environment variable PELMO_BASE_URL when it is set and not empty, else the build
/// setting of the same name, either without the trailing "/"s it may carry.
std::string MakerBaseUrl();

/// A PEM file of certificate authorities that the maker's https server may also be verified
/// against (a private deployment, tests): the environment variable PELMO_CA_FILE when it is set
/// and not empty, else the build setting of the same name. Empty: the system's store alone.
std::string CaFilePath();
