// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "update_settings.h"

/// One connection to the list service: plain TCP, or TLS over it for an https address (the
/// peer's certificate checked against the CA file or the system's store and against the host
/// name, TLS 1.2 at least). Every step after name resolution ends by the deadline, when one is
/// given; without one each blocks until the peer or the system ends it. Built on Boost.Asio
/// (OpenSSL through its SSL stream); starts no threads. Closing is the destructor's.
class ServiceConnection {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ServiceConnection(std::optional<Clock::time_point> deadline);
  ~ServiceConnection();
  ServiceConnection(const ServiceConnection&) = delete;
  ServiceConnection& operator=(const ServiceConnection&) = delete;

  /// Resolves the address, connects to the first of its addresses that accepts, and for https
  /// completes the TLS handshake, which verifies the peer. `ca_file` empty: the system's store.
  /// On false, *error says why (for https, why the certificate was refused when it was).
  bool Open(const ServiceAddress& address, const std::string& ca_file, std::string* error);

  /// Sends all the bytes; on false, *error says why.
  bool Send(std::string_view bytes, std::string* error);

  /// Reads what has arrived, up to `size` bytes, waiting for at least one. 0 at the end of the
  /// answer, after an error, or once the deadline has passed (timed_out() then tells).
  size_t ReadSome(char* buffer, size_t size);

  /// Whether the deadline ended a step.
  bool timed_out() const;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};
