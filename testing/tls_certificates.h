// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>

#include "temp_folder.h"

namespace pelmo_testing {

/// A certificate authority made for one test by the `openssl` command, in a folder of its own,
/// and the server certificates it issues (EC P-256 keys, valid for two days from now).
class TestCertificateAuthority {
 public:
  /// Makes the authority with the common name. On failure (no `openssl` command included)
  /// returns nullopt and stores the reason in *error.
  static std::optional<TestCertificateAuthority> Create(const std::string& common_name,
                                                        std::string* error);

  /// The authority's certificate (PEM): the CA file a client is to trust.
  std::string certificate_path() const { return folder_.Path("ca.pem"); }

  /// A server certificate and its key, issued for the subjectAltName entries
  /// ("DNS:localhost,IP:127.0.0.1").
  struct Issued {
    std::string certificate_path;
    std::string key_path;
  };
  /// Issues NAME.pem and NAME.key; nullopt (with *error) on failure.
  std::optional<Issued> Issue(const std::string& name, const std::string& subject_alt_names,
                              std::string* error) const;

 private:
  explicit TestCertificateAuthority(TempFolder folder) : folder_(std::move(folder)) {}
  TempFolder folder_;
};

/// An authority of its own and one server certificate it issued for the address 127.0.0.1 alone
/// (no host name), so that "https://127.0.0.1:PORT" verifies and "https://localhost:PORT" does
/// not. Two of them give a trusted authority and one that signed nothing the server holds.
class LoopbackServerCertificate {
 public:
  /// nullopt (with *error) when openssl is missing or fails.
  static std::optional<LoopbackServerCertificate> Create(std::string* error);

  std::string ca_file() const { return authority_.certificate_path(); }
  std::string certificate() const { return issued_.certificate_path; }
  std::string key() const { return issued_.key_path; }

 private:
  LoopbackServerCertificate(TestCertificateAuthority authority,
                            TestCertificateAuthority::Issued issued)
      : authority_(std::move(authority)), issued_(std::move(issued)) {}
  TestCertificateAuthority authority_;
  TestCertificateAuthority::Issued issued_;
};

}  // namespace pelmo_testing
