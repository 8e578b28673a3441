/*
 * Reads the certificate fingerprints a session description promises and computes those a PEM
 * certificate really has, so that a far end's DTLS certificate can be checked against its
 * description. sdp_fingerprints parses the text with GStreamer's SDP parser and takes the
 * fingerprint attributes of the first SCTP application section, falling back to the session-level
 * ones. certificate_fingerprint hashes the certificate with OpenSSL and formats the digest as
 * upper-case hex pairs. certificate_matches demands that every promised fingerprint equal the
 * computed one, case ignored, and proof_fingerprint gives the sha-256 form behind the algorithm's
 * name.
 */
#include "p2p/dtls_fingerprint.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <memory>

#include <gst/sdp/sdp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace lw::p2p {

namespace {

bool is_data_channel(const GstSDPMedia* media) {
  const char* kind = gst_sdp_media_get_media(media);
  const char* proto = gst_sdp_media_get_proto(media);
  // Both fields must be present; a proto such as "UDP/DTLS/SCTP" passes because it contains
  // "SCTP".
  return kind && proto && std::string_view(kind) == "application" &&
         std::string_view(proto).find("SCTP") != std::string_view::npos;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps bytes above 0x7F from reaching tolower as negative values.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

// "sha-256 AB:CD:…" into its two parts; nullopt when it is not of that form.
std::optional<SdpFingerprint> read_fingerprint(std::string_view line) {
  const auto space = line.find(' ');
  // A space at 0 would leave the algorithm empty, so that line is refused too.
  if (space == std::string_view::npos || space == 0) return std::nullopt;
  std::string_view value = line.substr(space + 1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  return SdpFingerprint{std::string(line.substr(0, space)), std::string(value)};
}

const EVP_MD* hash_named(std::string_view algorithm) {
  // The name is lowered first, so "SHA-256" selects the same hash as "sha-256".
  const std::string name = lower(algorithm);
  if (name == "sha-1") return EVP_sha1();
  if (name == "sha-224") return EVP_sha224();
  if (name == "sha-256") return EVP_sha256();
  if (name == "sha-384") return EVP_sha384();
  if (name == "sha-512") return EVP_sha512();
  return nullptr;
}

}  // namespace

Result<std::vector<SdpFingerprint>> sdp_fingerprints(std::string_view text) {
  // A NUL would cut the text short at c_str, so such text is refused before parsing.
  if (!text.starts_with("v=0") || text.find('\0') != std::string_view::npos)
    return fail("invalid session description");
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(std::string(text).c_str(), &sdp) != GST_SDP_OK || !sdp)
    return fail("invalid session description");
  // Frees the parsed message on every return below.
  std::unique_ptr<GstSDPMessage, decltype(&gst_sdp_message_free)> owned(sdp, &gst_sdp_message_free);
  std::vector<SdpFingerprint> out;
  auto add = [&out](const char* value) {
    // A missing value counts as absent, not as malformed.
    if (!value) return true;
    auto fp = read_fingerprint(value);
    if (!fp) return false;
    out.push_back(std::move(*fp));
    return true;
  };
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp, i);
    if (!is_data_channel(media)) continue;
    for (guint n = 0; const char* v = gst_sdp_media_get_attribute_val_n(media, "fingerprint", n); ++n)
      if (!add(v)) return fail("the session description has a malformed fingerprint");
    // Only the first data-channel section is read, even when it carries no fingerprint.
    break;
  }
  // Session-level lines are used only when that section named none, or no such section exists.
  if (out.empty())
    for (guint n = 0; const char* v = gst_sdp_message_get_attribute_val_n(sdp, "fingerprint", n); ++n)
      if (!add(v)) return fail("the session description has a malformed fingerprint");
  if (out.empty()) return fail("the session description names no certificate fingerprint");
  return out;
}

Result<std::string> certificate_fingerprint(std::string_view pem, std::string_view algorithm) {
  const EVP_MD* md = hash_named(algorithm);
  if (!md) return fail("unknown fingerprint hash " + std::string(algorithm));
  // Reads only the first PEM certificate in the text; any later one is ignored.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return fail("the certificate cannot be read");
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!cert) return fail("the certificate cannot be read");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (X509_digest(cert.get(), md, digest, &size) != 1) return fail("the certificate cannot be hashed");
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Each byte becomes two hex digits, with ':' between bytes: 0x0A, 0xFF gives "0A:FF".
  for (unsigned int i = 0; i < size; ++i) {
    if (i) out += ':';
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

bool certificate_matches(std::string_view pem, const std::vector<SdpFingerprint>& promised) {
  // An empty list never matches, so a description naming no fingerprint cannot pass.
  if (promised.empty() || pem.empty()) return false;
  for (const auto& fp : promised) {
    auto actual = certificate_fingerprint(pem, fp.algorithm);
    // An unknown hash or an unreadable certificate fails the whole match, as does any single
    // mismatch.
    if (!actual || lower(*actual) != lower(fp.value)) return false;
  }
  return true;
}

Result<std::string> proof_fingerprint(std::string_view pem) {
  LW_TRY_ASSIGN(std::string hex, certificate_fingerprint(pem, "sha-256"));
  return "sha-256 " + hex;
}

}  // namespace lw::p2p
