// SPDX-License-Identifier: Apache-2.0
#include "service_connection.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

namespace asio = boost::asio;
using boost::system::error_code;

struct ServiceConnection::Parts {
  explicit Parts(std::optional<Clock::time_point> deadline) : deadline(deadline) {}

  /// Runs the I/O context until the operation just started has set `done`, or until the
  /// deadline; then the socket is closed, which ends the operation, and its handler still runs
  /// here, before the locals it writes go away.
  void Wait(const bool& done) {
    io.restart();
    if (!deadline) {
      io.run();
      return;
    }
    io.run_until(*deadline);
    if (done) return;
    timed_out = true;
    error_code ignored;
    socket.close(ignored);
    io.restart();
    io.run();
  }

  /// Whether the deadline has passed before a step begins.
  bool PastDeadline() {
    if (deadline && Clock::now() >= *deadline) timed_out = true;
    return timed_out;
  }

  bool Handshake(const ServiceAddress& address, const std::string& ca_file, std::string* error);

  std::optional<Clock::time_point> deadline;
  asio::io_context io;
  asio::ip::tcp::socket socket{io};
  std::string service;  ///< "HOST (SERVICE)", for the reasons
  std::optional<asio::ssl::context> tls_context;
  std::optional<asio::ssl::stream<asio::ip::tcp::socket&>> tls;
  bool timed_out = false;
  bool ended = false;
};

bool ServiceConnection::Parts::Handshake(const ServiceAddress& address, const std::string& ca_file,
                                         std::string* error) {
  tls_context.emplace(asio::ssl::context::tls_client);
  error_code ec;
  tls_context->set_verify_mode(asio::ssl::verify_peer, ec);
  if (!ec) {
    if (ca_file.empty()) {
      tls_context->set_default_verify_paths(ec);
    } else {
      tls_context->load_verify_file(ca_file, ec);
    }
    if (ec) {
      *error = "cannot read the certificate authorities " +
               (ca_file.empty() ? std::string("of the system's store") : "in " + ca_file) + ": " +
               ec.message();
      return false;
    }
  }
  tls.emplace(socket, *tls_context);
  SSL* const ssl = tls->native_handle();
  // An address is checked against the certificate's IP addresses and is never sent as the
  // server name; a name is sent (SNI) and must match one of the certificate's names.
  error_code not_an_address;
  asio::ip::make_address(address.host, not_an_address);
  const bool set_up =
      !ec && SSL_set_min_proto_version(ssl, TLS1_2_VERSION) == 1 &&
      (not_an_address
           ? SSL_set_tlsext_host_name(ssl, address.host.c_str()) == 1 &&
                 SSL_set1_host(ssl, address.host.c_str()) == 1
           : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address.host.c_str()) == 1);
  if (!set_up) {
    *error = "cannot set up TLS for " + service;
    return false;
  }
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);

  bool done = false;
  tls->async_handshake(asio::ssl::stream_base::client, [&](const error_code& result) {
    ec = result;
    done = true;
  });
  Wait(done);
  if (timed_out) {
    *error = "the TLS handshake with " + service + " did not finish before the deadline";
    return false;
  }
  if (!ec) return true;
  const long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK) {
    *error = "the certificate of " + service +
             " was refused: " + X509_verify_cert_error_string(verified);
  } else {
    *error = "the TLS handshake with " + service + " failed: " + ec.message();
  }
  return false;
}

ServiceConnection::ServiceConnection(std::optional<Clock::time_point> deadline)
    : parts_(std::make_unique<Parts>(deadline)) {}

ServiceConnection::~ServiceConnection() = default;

bool ServiceConnection::Open(const ServiceAddress& address, const std::string& ca_file,
                             std::string* error) {
  Parts& p = *parts_;
  if (!address.problem.empty()) {
    *error = address.problem;
    return false;
  }
  p.service = address.host + " (" + address.service + ")";
  // Resolution is the system's (getaddrinfo), with its own time-outs: Asio would resolve
  // within the deadline only on a thread of its own.
  asio::ip::tcp::resolver resolver(p.io);
  error_code ec;
  const auto endpoints = resolver.resolve(address.host, address.service, ec);
  if (ec) {
    *error = "cannot connect to " + p.service + ": " + ec.message();
    return false;
  }
  if (p.PastDeadline()) {
    *error = "the deadline passed while resolving " + p.service;
    return false;
  }
  // Each address in the order returned, the socket closed before each try.
  bool done = false;
  asio::async_connect(p.socket, endpoints,
                      [&](const error_code& result, const asio::ip::tcp::endpoint&) {
                        ec = result;
                        done = true;
                      });
  p.Wait(done);
  if (p.timed_out) {
    *error = "no connection to " + p.service + " before the deadline";
    return false;
  }
  if (ec) {
    *error = "cannot connect to " + p.service + ": " + ec.message();
    return false;
  }
  return address.scheme == ServiceScheme::kHttp || p.Handshake(address, ca_file, error);
}

bool ServiceConnection::Send(std::string_view bytes, std::string* error) {
  Parts& p = *parts_;
  if (p.PastDeadline()) {
    *error = "the deadline passed before the request to " + p.service + " was sent";
    return false;
  }
  bool done = false;
  error_code ec;
  const auto handler = [&](const error_code& result, size_t) {
    ec = result;
    done = true;
  };
  // Asio sends with MSG_NOSIGNAL on Linux, so a peer that has closed the connection makes a
  // write fail instead of raising SIGPIPE in the host.
  if (p.tls) {
    asio::async_write(*p.tls, asio::buffer(bytes.data(), bytes.size()), handler);
  } else {
    asio::async_write(p.socket, asio::buffer(bytes.data(), bytes.size()), handler);
  }
  p.Wait(done);
  if (p.timed_out) {
    *error = "the request to " + p.service + " was not sent before the deadline";
    return false;
  }
  if (ec) {
    *error = "cannot send the request to " + p.service + ": " + ec.message();
    return false;
  }
  return true;
}

size_t ServiceConnection::ReadSome(char* buffer, size_t size) {
  Parts& p = *parts_;
  if (p.ended || p.PastDeadline()) return 0;
  bool done = false;
  error_code ec;
  size_t got = 0;
  const auto handler = [&](const error_code& result, size_t count) {
    ec = result;
    got = count;
    done = true;
  };
  if (p.tls) {
    p.tls->async_read_some(asio::buffer(buffer, size), handler);
  } else {
    p.socket.async_read_some(asio::buffer(buffer, size), handler);
  }
  p.Wait(done);
  if (p.timed_out) return 0;
  // The end, a reset and a TLS stream cut without its closing alert all end the answer; the
  // answer's own framing tells whether it was whole.
  if (ec) p.ended = true;
  return got;
}

bool ServiceConnection::timed_out() const { return parts_->timed_out; }
