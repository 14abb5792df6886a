#pragma once

#include <string>

/// Where the list service listens: a host name or address, and a service name or port.
struct ServiceAddress {
  std::string host;     ///< without brackets for an IPv6 address
  std::string service;  ///< "http" unless a port was given
};

/// Splits "HOST", "HOST:PORT", "[IPV6]" or "[IPV6]:PORT". A text with more than one colon and
/// no brackets is taken as a bare IPv6 address.
ServiceAddress SplitServiceHost(const std::string& text);

/// The list service: the environment variable VETRIN_SERVICE_HOST when it is set and not
/// empty, else the build setting.
ServiceAddress ServiceHost();

/// The API key setting, white space around it removed: the environment variable VETRIN_API_KEY
/// when it is set and not empty; else the first line of the file that VETRIN_API_KEY_FILE names
/// when that is set and not empty (a system service passes its credential this way); else the
/// first line of the file "apikey" in `data_folder`. Empty when none gives one; *problem (when
/// not null) then says why, naming the variables and files but never a key. The key is a
/// secret: callers never log or show it.
std::string ApiKeySetting(const std::string& data_folder, std::string* problem = nullptr);
