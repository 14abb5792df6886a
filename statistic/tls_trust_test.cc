// SPDX-License-Identifier: Apache-2.0
#include "tls_trust.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "tls_certificates.h"

namespace {

// Makes two separate authorities and checks the first one's server certificate against a table of
// hosts and CA files. The first row is the one expected to pass; each later row changes either the
// host or the CA file, so a mismatch points to the check concerned.
TEST(TlsTrustTest, CertificateVerifiesAgainstTheCaFileForItsOwnHostOnly) {
  std::string error;
  const auto trusted = pelmo_testing::LoopbackServerCertificate::Create(&error);
  ASSERT_TRUE(trusted) << error;
  const auto other = pelmo_testing::LoopbackServerCertificate::Create(&error);
  ASSERT_TRUE(other) << error;
  GTlsCertificate* certificate =
      g_tls_certificate_new_from_file(trusted->certificate().c_str(), nullptr);
  ASSERT_NE(certificate, nullptr);
  struct Case {
    const char* what;
    std::string host;
    std::string ca_file;
    bool trusted;
  };
  const Case cases[] = {
      {"its authority, its address", "127.0.0.1", trusted->ca_file(), true},
      {"another host name", "localhost", trusted->ca_file(), false},
      {"another address", "127.0.0.2", trusted->ca_file(), false},
      {"another authority", "127.0.0.1", other->ca_file(), false},
      {"no CA file", "127.0.0.1", "", false},
      {"a CA file that does not exist", "127.0.0.1", trusted->ca_file() + ".missing", false},
  };
  for (const Case& c : cases) {
    // EXPECT lets the remaining rows run after a mismatch, and the row's description tells which
    // one it was.
    EXPECT_EQ(CertificateTrustedByCaFile(certificate, c.host, 443, c.ca_file), c.trusted) << c.what;
  }
  g_object_unref(certificate);
}

}  // namespace
