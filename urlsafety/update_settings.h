// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <optional>
#include <string>

/// How the list service is spoken to: plain HTTP, or HTTP inside TLS.
enum class ServiceScheme { kHttp, kHttps };

/// Where the list service listens: the scheme, a host name or address, and a service name or
/// port.
struct ServiceAddress {
  ServiceScheme scheme = ServiceScheme::kHttp;
  std::string host;     ///< without brackets for an IPv6 address
  std::string service;  ///< "http" or "https" (the scheme's name) unless a port was given
  std::string problem;  ///< why the setting cannot be used (an unknown scheme, a path); else empty
};

/// Splits "HOST", "HOST:PORT", "[IPV6]" or "[IPV6]:PORT", each optionally after "http://" or
/// "https://" (either in any letter case; one "/" may follow). Without a scheme the service is
/// plain HTTP. A text with more than one colon and no brackets is taken as a bare IPv6 address.
/// Another scheme, or a path after the host, leaves `problem` saying so: such a setting is
/// never guessed at, so an https setting can never end up as plain HTTP.
ServiceAddress SplitServiceHost(const std::string& text);

/// The Host header's value for the address: the host (an IPv6 address in brackets), with
/// ":PORT" when a port other than the scheme's own (80 for http, 443 for https) was given.
std::string HostHeaderValue(const ServiceAddress& address);

/// The list service: the environment variable VETRIN_SERVICE_HOST when it is set and not
/// empty, else the build setting.
ServiceAddress ServiceHost();

/// The file of certificate authorities that an https service's certificate must chain to: the
/// environment variable VETRIN_CA_FILE when it is set and not empty, else the build setting.
/// Empty: the system's store (OpenSSL's default paths).
std::string CaFileSetting();

/// How long one exchange with the service may take, from its start to its answer's end:
/// the environment variable VETRIN_UPDATE_TIMEOUT (whole seconds) when it is set and not empty,
/// else the build setting when that is not empty, else `fallback` (nullopt: no deadline, the
/// exchange blocks until the service or the system ends it). Returns false, with *problem
/// saying why, for a value that is not a whole number of seconds from 1 to 86400.
bool UpdateTimeoutSetting(std::optional<std::chrono::seconds> fallback,
                          std::optional<std::chrono::seconds>* timeout, std::string* problem);

/// The API key setting, white space around it removed: the environment variable VETRIN_API_KEY
/// when it is set and not empty; else the first line of the file that VETRIN_API_KEY_FILE names
/// when that is set and not empty (a system service passes its credential this way); else the
/// first line of the file "apikey" in `data_folder`. Empty when none gives one; *problem (when
/// not null) then says why, naming the variables and files but never a key. The key is a
/// secret: callers never log or show it.
std::string ApiKeySetting(const std::string& data_folder, std::string* problem = nullptr);
