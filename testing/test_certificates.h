#pragma once

#include <optional>
#include <string>

namespace pelmo_testing {

/// A private certificate authority and a server certificate it signed, made by the openssl
/// tool when a test starts. The server certificate names the address 127.0.0.1 alone (no
/// host name), so "https://127.0.0.1:PORT" verifies and "https://localhost:PORT" does not.
struct TestCertificates {
  std::string ca_file;           ///< the authority's certificate (PEM)
  std::string server_cert_file;  ///< the server's certificate (PEM), signed by the authority
  std::string server_key_file;   ///< its private key (PEM)
  std::string other_ca_file;     ///< an authority that signed nothing the server holds
};

/// Writes the files into folder. On failure returns nullopt with the reason in *error (no
/// openssl tool, or it failed).
std::optional<TestCertificates> MakeTestCertificates(const std::string& folder,
                                                     std::string* error);

}  // namespace pelmo_testing
