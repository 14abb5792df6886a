// SPDX-License-Identifier: Apache-2.0
#include "tls_trust.h"

#include <gio/gio.h>

// Loads the CA file as a trust database of its own and has GLib verify the chain against it for
// the given host and port. An error or a single problem flag makes the answer false.
bool CertificateTrustedByCaFile(GTlsCertificate* certificate, const std::string& host, int port,
                                const std::string& ca_file) {
  if (certificate == nullptr || ca_file.empty() || host.empty()) return false;
  GTlsDatabase* database = g_tls_file_database_new(ca_file.c_str(), nullptr);
  if (database == nullptr) return false;
  std::string bare_host = host;
  // The brackets belong to the address syntax and not to the host: "[::1]" becomes "::1" before
  // the identity is made.
  if (bare_host.size() > 2 && bare_host.front() == '[' && bare_host.back() == ']') {
    bare_host = bare_host.substr(1, bare_host.size() - 2);
  }
  GSocketConnectable* identity = g_network_address_new(bare_host.c_str(), port);
  GError* error = nullptr;
  GTlsCertificateFlags problems =
      g_tls_database_verify_chain(database, certificate, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER,
                                  identity, nullptr, G_TLS_DATABASE_VERIFY_NONE, nullptr, &error);
  bool trusted = error == nullptr && problems == 0;
  if (error != nullptr) g_error_free(error);
  g_object_unref(identity);
  g_object_unref(database);
  return trusted;
}
