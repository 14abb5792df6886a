// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

typedef struct _GTlsCertificate GTlsCertificate;

/// Whether a server's certificate (with the chain it sent) leads to a certificate authority
/// of the PEM file ca_file, is valid now and names host: the checks that the TLS library
/// makes against the system's store, made against the file instead. False when the file
/// cannot be read or holds no certificate. host is the address's host ("[::1]" for IPv6).
bool CertificateTrustedByCaFile(GTlsCertificate* certificate, const std::string& host, int port,
                                const std::string& ca_file);
