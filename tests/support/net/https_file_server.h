// A local HTTPS server for files, with its own test certificate authority:
// OpenSSL's s_server in its web-server mode on 127.0.0.1 and a free port,
// serving the files of docroot().
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "support/p2p/test_ca.h"

namespace lw::test {

class HttpsFileServer {
 public:
  // Makes a test CA and serves from `workdir`/www.
  static Result<std::unique_ptr<HttpsFileServer>> start(const std::filesystem::path& workdir);
  ~HttpsFileServer();
  HttpsFileServer(const HttpsFileServer&) = delete;
  HttpsFileServer& operator=(const HttpsFileServer&) = delete;

  const std::filesystem::path& docroot() const { return docroot_; }
  // The CA file a client must trust to talk to this server.
  const std::filesystem::path& ca_file() const { return ca_file_; }
  std::string url(std::string_view file) const;

 private:
  HttpsFileServer() = default;
  std::filesystem::path docroot_;
  std::unique_ptr<TestCa> ca_;
  std::filesystem::path ca_file_;
  int port_ = 0;
  int pid_ = -1;
};

}  // namespace lw::test
