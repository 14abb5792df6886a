#pragma once

#include <string>

#include "temp_folder.h"

/// Test support: a certificate authority of the test's own, made with openssl at test time:
/// its certificate (the CA file) and a server certificate with its key that it signed for the
/// address 127.0.0.1 alone. Everything lives in a temporary folder of its own.
class TestAuthority {
 public:
  /// Makes the keys and certificates. On failure returns false and stores the reason.
  bool Make(std::string* error);

  std::string ca_file() const { return folder_.Path("ca.pem"); }
  std::string certificate() const { return folder_.Path("server.pem"); }
  std::string key() const { return folder_.Path("server.key"); }

 private:
  pelmo_testing::TempFolder folder_ = pelmo_testing::TempFolder::CreateOrDie();
};
