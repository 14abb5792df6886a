// SPDX-License-Identifier: Apache-2.0
#include "tls_certificates.h"

#include <chrono>
#include <vector>

#include "child_process.h"

namespace pelmo_testing {

namespace {

/// Runs openssl with the arguments; false (with its standard error in *error) when it fails.
bool RunOpenssl(const std::vector<std::string>& arguments, const TempFolder& folder,
                std::string* error) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ChildProcess::Options options;
  options.working_folder = folder.path();
  options.stderr_path = folder.Path("openssl.err");
  options.capture_stdout = true;
  auto child = ChildProcess::Start(argv, options, error);
  if (!child) return false;
  // Reading to the end first keeps the child from blocking on a full pipe while Wait waits for it.
  child->ReadAll(kHangGuard);
  // A wait that runs out gives nullopt, which is not equal to 0, and so falls through to the
  // error. For a failed request the message starts "openssl req failed: ".
  if (child->Wait(kHangGuard) == 0) return true;
  *error = "openssl " + arguments[0] + " failed: " +
           ReadFileBytes(folder.Path("openssl.err")).value_or("(no message)");
  return false;
}

// Shared by the authority's and the servers' keys. -nodes leaves the key unencrypted, so openssl
// does not stop to ask for a passphrase.
const std::vector<std::string> kNewKey = {"-newkey", "ec", "-pkeyopt",
                                          "ec_paramgen_curve:prime256v1", "-nodes"};

}  // namespace

std::optional<TestCertificateAuthority> TestCertificateAuthority::Create(
    const std::string& common_name, std::string* error) {
  // The local folder owns everything made here: if openssl fails, its destructor removes the
  // partial files. On success it moves into the authority, which keeps ca.key there for Issue to
  // sign with.
  std::optional<TempFolder> folder = TempFolder::Create(error);
  if (!folder) return std::nullopt;
  std::vector<std::string> arguments = {"req", "-x509"};
  arguments.insert(arguments.end(), kNewKey.begin(), kNewKey.end());
  arguments.insert(arguments.end(),
                   {"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
                    "/CN=" + common_name, "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  if (!RunOpenssl(arguments, *folder, error)) return std::nullopt;
  return TestCertificateAuthority(std::move(*folder));
}

std::optional<TestCertificateAuthority::Issued> TestCertificateAuthority::Issue(
    const std::string& name, const std::string& subject_alt_names, std::string* error) const {
  // name is the stem of the files written beside the authority's own: "server" gives server.ext,
  // server.key, server.csr and server.pem. It must not be "ca", whose key and certificate would be
  // overwritten, and repeating a name replaces the earlier files.
  const std::string extensions = name + ".ext";
  if (!WriteFileBytes(folder_.Path(extensions),
                      "subjectAltName=" + subject_alt_names +
                          "\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,"
                          "digitalSignature\nextendedKeyUsage=serverAuth\n")) {
    *error = "cannot write " + folder_.Path(extensions);
    return std::nullopt;
  }
  std::vector<std::string> request = {"req", "-new"};
  request.insert(request.end(), kNewKey.begin(), kNewKey.end());
  request.insert(request.end(),
                 {"-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name});
  // The request must come first, as it creates the key and the .csr that the second command signs.
  // -CAcreateserial makes the authority's serial number file if there is none yet.
  if (!RunOpenssl(request, folder_, error) ||
      !RunOpenssl({"x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                   "-CAcreateserial", "-days", "2", "-extfile", extensions, "-out", name + ".pem"},
                  folder_, error)) {
    return std::nullopt;
  }
  // These paths point into the authority's folder, so they are good only as long as the authority
  // lives.
  return Issued{folder_.Path(name + ".pem"), folder_.Path(name + ".key")};
}

std::optional<LoopbackServerCertificate> LoopbackServerCertificate::Create(std::string* error) {
  std::optional<TestCertificateAuthority> authority =
      TestCertificateAuthority::Create("Pelmo test authority", error);
  if (!authority) return std::nullopt;
  std::optional<TestCertificateAuthority::Issued> issued =
      authority->Issue("server", "IP:127.0.0.1", error);
  if (!issued) return std::nullopt;
  // The authority is kept along with the paths because its destruction would delete the issued
  // files. Moving it leaves the folder's path unchanged, so the paths in issued still hold.
  return LoopbackServerCertificate(std::move(*authority), std::move(*issued));
}

}  // namespace pelmo_testing
