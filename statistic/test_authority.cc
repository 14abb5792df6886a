/*
 * Builds a certificate chain by running openssl three times in the temporary folder: a self-signed
 * authority, a server key with its signing request, and that request signed by the authority. The
 * commands run strictly one after another, because the third reads what the first two wrote.
 */
#include "test_authority.h"

#include <vector>

#include "child_process.h"

using pelmo_testing::ChildProcess;

bool TestAuthority::Make(std::string* error) {
  // The signing command reads this file, so it has to exist first. It ties the certificate to
  // 127.0.0.1.
  if (!pelmo_testing::WriteFileBytes(
          folder_.Path("server.cnf"),
          "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")) {
    *error = "cannot write server.cnf";
    return false;
  }
  // Elliptic-curve keys: made in moments, where RSA keys take a while on a busy machine.
  const std::vector<std::vector<std::string>> commands = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", folder_.Path("ca.key"), "-out", ca_file(), "-subj",
       "/CN=Test authority", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
       "keyUsage=critical,keyCertSign"},
      {"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", key(), "-out", folder_.Path("server.csr"), "-subj", "/CN=127.0.0.1"},
      {"openssl", "x509", "-req", "-in", folder_.Path("server.csr"), "-CA", ca_file(), "-CAkey",
       folder_.Path("ca.key"), "-set_serial", "2", "-days", "2", "-extfile",
       folder_.Path("server.cnf"), "-out", certificate()},
  };
  for (const auto& argv : commands) {
    ChildProcess::Options options;
    options.stderr_path = folder_.Path("openssl-errors.txt");
    auto process = ChildProcess::Start(argv, options, error);
    if (!process) return false;
    // A command still running when the guard time ends yields no status, which also differs from 0
    // and counts as a failure.
    if (process->Wait(pelmo_testing::kHangGuard) != 0) {
      *error = "openssl " + argv[1] + " failed: " +
               pelmo_testing::ReadFileBytes(folder_.Path("openssl-errors.txt")).value_or("");
      return false;
    }
  }
  return true;
}
