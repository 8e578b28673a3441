// A throw-away certificate authority made in the test with OpenSSL, and a
// server certificate it signed for 127.0.0.1. Tests trust this CA alone.
#pragma once

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace lw::test {

struct TestCa {
  TestCa();  // makes the CA, the server key and certificate, and writes the CA's PEM file

  std::string ca_pem;
  std::string server_cert_pem;  // for 127.0.0.1, signed by the CA
  std::string server_key_pem;
  // The CA certificate as a file, for clients that take a path.
  std::filesystem::path ca_file() const { return dir_.path() / "test-ca.pem"; }

 private:
  TempDir dir_;
};

}  // namespace lw::test
