/*
 * Builds a throwaway TLS setup by running the openssl tool several times in one folder given by
 * the caller. Each step leaves files that a later one names by relative path, which works because
 * the folder is the tool's working folder. The authority must therefore exist before the server's
 * request is signed. The first failing step ends the sequence with its reason in *error, and files
 * already made stay in the folder.
 */
#include "test_certificates.h"

#include <fstream>
#include <vector>

#include "child_process.h"

namespace pelmo_testing {

namespace {

// Runs the openssl tool with arguments; false with its output in *error when it fails.
bool RunOpenssl(const std::vector<std::string>& arguments, const std::string& folder,
                std::string* error) {
  std::vector<std::string> argv = {"/usr/bin/openssl"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ChildProcess::Options options;
  options.working_folder = folder;
  options.capture_stdout = true;
  options.stderr_path = folder + "/openssl.log";
  auto process = ChildProcess::Start(argv, options, error);
  if (!process) return false;
  // Standard output is drained before waiting, since a child blocked on a full pipe would never
  // exit.
  process->ReadAll(kHangGuard);
  std::optional<int> status = process->Wait(kHangGuard);
  // An empty status, from a wait that ran out, does not equal 0 and so counts as a failure.
  if (status == 0) return true;
  std::ifstream log(folder + "/openssl.log");
  *error = "openssl " + arguments[0] + " failed: " +
           std::string(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
  return false;
}

// A self-signed authority named name: name.key and name.pem.
bool MakeAuthority(const std::string& name, const std::string& folder, std::string* error) {
  return RunOpenssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                     "-nodes", "-keyout", name + ".key", "-out", name + ".pem", "-days", "2",
                     "-subj", "/CN=Pelmo test authority " + name, "-addext",
                     "basicConstraints=critical,CA:TRUE", "-addext",
                     "keyUsage=critical,keyCertSign,cRLSign"},
                    folder, error);
}

}  // namespace

std::optional<TestCertificates> MakeTestCertificates(const std::string& folder,
                                                     std::string* error) {
  {
    // The enclosing block closes this stream, so the text is in the file before openssl reads it.
    std::ofstream extensions(folder + "/server.ext");
    extensions << "subjectAltName=IP:127.0.0.1\n"
                  "basicConstraints=CA:FALSE\n"
                  "extendedKeyUsage=serverAuth\n";
    if (!extensions) {
      *error = "cannot write " + folder + "/server.ext";
      return std::nullopt;
    }
  }
  // The extensions come from server.ext at signing time, because x509 -req does not by default
  // copy them from a request. The second authority signs only itself.
  if (!MakeAuthority("ca", folder, error) || !MakeAuthority("other-ca", folder, error) ||
      !RunOpenssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                   "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"},
                  folder, error) ||
      !RunOpenssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                   "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile",
                   "server.ext"},
                  folder, error)) {
    return std::nullopt;
  }
  return TestCertificates{folder + "/ca.pem", folder + "/server.pem", folder + "/server.key",
                          folder + "/other-ca.pem"};
}

}  // namespace pelmo_testing
