#include "p2p/offer_check.h"

#include <gst/sdp/sdp.h>

namespace lw::p2p {

namespace {

// An attribute of the media section, else of the session; nullptr when neither has it.
const char* attribute(const GstSDPMessage* sdp, const GstSDPMedia* media, const char* key) {
  if (const char* v = gst_sdp_media_get_attribute_val(media, key)) return v;
  return gst_sdp_message_get_attribute_val(sdp, key);
}

bool is_data_channel(const GstSDPMedia* media) {
  const char* kind = gst_sdp_media_get_media(media);
  const char* proto = gst_sdp_media_get_proto(media);
  return kind && proto && std::string_view(kind) == "application" && std::string_view(proto).find("SCTP") != std::string_view::npos;
}

}  // namespace

Result<OfferFacts> check_offer_sdp(std::string_view text) {
  // The parser takes nearly anything; a description names its version first and has media.
  if (!text.starts_with("v=0") || text.find("\nm=") == std::string_view::npos ||
      text.find('\0') != std::string_view::npos)
    return fail("invalid session description");
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(std::string(text).c_str(), &sdp) != GST_SDP_OK || !sdp)
    return fail("invalid session description");
  Result<OfferFacts> out = fail("the offer has no data channel");
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp, i);
    if (!is_data_channel(media)) continue;
    const char* ufrag = attribute(sdp, media, "ice-ufrag");
    const char* pwd = attribute(sdp, media, "ice-pwd");
    if (!ufrag || !pwd || !*ufrag || !*pwd) {
      out = fail("the offer has no ICE credentials");
    } else if (!attribute(sdp, media, "fingerprint")) {
      out = fail("the offer has no DTLS fingerprint");
    } else {
      out = OfferFacts{std::string(ufrag) + ":" + pwd};
    }
    break;
  }
  gst_sdp_message_free(sdp);
  return out;
}

}  // namespace lw::p2p
