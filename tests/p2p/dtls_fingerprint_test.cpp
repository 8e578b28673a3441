// The fingerprints a session description promises, and a certificate's own,
// checked against what the openssl program computes for the same certificate.
#include "p2p/dtls_fingerprint.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>

#include "support/p2p/test_ca.h"
#include "support/temp_dir.h"

namespace lw::p2p {
namespace {

// `openssl x509 -fingerprint` for the certificate: "AB:CD:…".
std::string openssl_fingerprint(const std::string& pem, const char* hash) {
  test::TempDir dir;
  const auto file = dir.path() / "cert.pem";
  std::ofstream(file) << pem;
  const std::string command = std::string("openssl x509 -noout -fingerprint -") + hash + " -in " + file.string();
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  const auto eq = out.find('=');
  if (eq == std::string::npos) return "";
  out = out.substr(eq + 1);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string lower(std::string text) {
  for (auto& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

TEST(DtlsFingerprint, ACertificateHashesAsOpensslSaysAndIsComparedWithoutRegardToCase) {
  test::TestCa ca;
  const std::string sha256 = openssl_fingerprint(ca.server_cert_pem, "sha256");
  ASSERT_EQ(sha256.size(), 95u) << sha256;
  EXPECT_EQ(certificate_fingerprint(ca.server_cert_pem, "sha-256").value(), sha256);
  EXPECT_EQ(certificate_fingerprint(ca.server_cert_pem, "SHA-1").value(), openssl_fingerprint(ca.server_cert_pem, "sha1"));
  EXPECT_EQ(proof_fingerprint(ca.server_cert_pem).value(), "sha-256 " + sha256);  // openssl writes upper case

  EXPECT_TRUE(certificate_matches(ca.server_cert_pem, {{"SHA-256", lower(sha256)}}));
  EXPECT_FALSE(certificate_matches(ca.server_cert_pem, {{"sha-256", sha256}, {"sha-256", openssl_fingerprint(ca.ca_pem, "sha256")}}));
  EXPECT_FALSE(certificate_matches(ca.ca_pem, {{"sha-256", sha256}}));
  EXPECT_FALSE(certificate_matches(ca.server_cert_pem, {{"md5", sha256}}));  // a hash we do not take
  EXPECT_FALSE(certificate_matches(ca.server_cert_pem, {}));
  EXPECT_FALSE(certificate_matches("", {{"sha-256", sha256}}));
  EXPECT_FALSE(certificate_matches("-----BEGIN CERTIFICATE-----\ngarbage\n", {{"sha-256", sha256}}));
}

TEST(DtlsFingerprint, ADescriptionPromisesItsDataSectionsFingerprintElseTheSessions) {
  const std::string head = "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  const std::string media = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n";
  struct Case {
    std::string sdp;
    std::vector<std::pair<std::string, std::string>> promised;  // empty: an error
  };
  const Case cases[] = {
      {head + media + "a=fingerprint:sha-256 AA:BB\r\n", {{"sha-256", "AA:BB"}}},
      {head + "a=fingerprint:sha-1 11:22\r\n" + media, {{"sha-1", "11:22"}}},
      {head + "a=fingerprint:sha-1 11:22\r\n" + media + "a=fingerprint:sha-256 AA:BB\r\na=fingerprint:sha-512 CC\r\n",
       {{"sha-256", "AA:BB"}, {"sha-512", "CC"}}},
      {head + media, {}},
      {head + media + "a=fingerprint:sha-256\r\n", {}},
      {head + media + "a=fingerprint:\r\n", {}},
      {"garbage", {}},
      {std::string("v=0\r\n\0a=fingerprint:sha-256 AA\r\n", 32), {}},
  };
  for (const auto& c : cases) {
    auto got = sdp_fingerprints(c.sdp);
    if (c.promised.empty()) {
      EXPECT_FALSE(got) << c.sdp;
      continue;
    }
    ASSERT_TRUE(got) << c.sdp << got.error();
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& fp : *got) seen.emplace_back(fp.algorithm, fp.value);
    EXPECT_EQ(seen, c.promised) << c.sdp;
  }
}

}  // namespace
}  // namespace lw::p2p
