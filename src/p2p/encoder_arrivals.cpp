/*
 * Counts, per SCTP stream, the data-channel messages that reach each sctpenc element's sink pad,
 * and lets a caller learn when a push into that pad has finished. watch connects to the pipeline's
 * deep-element-added signal, and each sctpenc found, alone or inside an added bin, gets pad-added
 * and pad-removed handlers plus a buffer probe on every "sink_<n>" pad. The shared State, guarded
 * by its mutex, maps stream numbers to their pad and count. Every handler and probe holds its own
 * shared_ptr to State, freed by its destroy notify, so State lives on after the EncoderArrivals
 * object while signals stay connected.
 */
#include "p2p/encoder_arrivals.h"

#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include <gst/gst.h>
#include <gst/sctp/sctpsendmeta.h>

namespace lw::p2p {

namespace {

// The channel's own control messages (open, acknowledge) carry this payload id.
constexpr guint32 kControlPayload = 50;

}  // namespace

// The pad reference is given back when the stream's pad is removed, replaced or State is
// destroyed.
struct Input {
  GstPad* pad = nullptr;     // one reference held
  std::uint64_t messages = 0;  // that reached it, control messages not counted
};

struct EncoderArrivals::State {
  mutable std::mutex mu;
  std::map<int, Input> by_stream;  // streams with an encoder input

  // Releases the pad references still held for streams whose pads were never removed.
  ~State() {
    for (auto& [stream, input] : by_stream) gst_object_unref(input.pad);
  }
};

namespace {

using State = EncoderArrivals::State;

// "sink_<stream>" is the encoder's input for that stream.
std::optional<int> stream_of(GstPad* pad) {
  // Source pads of the encoder are never inputs and are skipped.
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SINK) return std::nullopt;
  gchar* name = gst_pad_get_name(pad);
  std::string_view text(name ? name : "");
  std::optional<int> stream;
  if (text.starts_with("sink_")) {
    int n = 0;
    auto [end, ec] = std::from_chars(text.data() + 5, text.data() + text.size(), n);
    // The digits must fill the rest of the name: "sink_3" gives 3, while "sink_", "sink_3a" or
    // "sink_-" give nothing.
    if (ec == std::errc() && end == text.data() + text.size()) stream = n;
  }
  g_free(name);
  return stream;
}

// Owns a share of State so the probe can reach it however long the pad lives; deleted by the
// probe's destroy notify.
struct ProbeRef {
  std::shared_ptr<State> state;
  int stream;
};

// Counted as the message reaches the input, before the encoder takes it.
GstPadProbeReturn on_buffer(GstPad*, GstPadProbeInfo* info, gpointer d) {
  auto* ref = static_cast<ProbeRef*>(d);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  GstSctpSendMeta* meta = buffer ? gst_sctp_buffer_get_send_meta(buffer) : nullptr;
  // Control messages are left out so the count matches only messages the application sent.
  if (meta && meta->ppid == kControlPayload) return GST_PAD_PROBE_OK;
  std::lock_guard lock(ref->state->mu);
  auto it = ref->state->by_stream.find(ref->stream);
  // A stream dropped from the map counts nothing.
  if (it != ref->state->by_stream.end()) ++it->second.messages;
  return GST_PAD_PROBE_OK;
}

void on_pad_added(GstElement*, GstPad* pad, gpointer d) {
  auto stream = stream_of(pad);
  if (!stream) return;
  auto& state = *static_cast<std::shared_ptr<State>*>(d);
  {
    std::lock_guard lock(state->mu);
    // A pad added again for a known stream releases the old pad and restarts the count at zero.
    Input& input = state->by_stream[*stream];
    if (input.pad) gst_object_unref(input.pad);
    input = Input{GST_PAD(gst_object_ref(pad)), 0};
  }
  // The probe is added outside the lock, and each pad gets its own ProbeRef.
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_buffer, new ProbeRef{state, *stream},
                    [](gpointer p) { delete static_cast<ProbeRef*>(p); });
}

void on_pad_removed(GstElement*, GstPad* pad, gpointer d) {
  auto stream = stream_of(pad);
  if (!stream) return;
  auto& state = *static_cast<std::shared_ptr<State>*>(d);
  std::lock_guard lock(state->mu);
  auto it = state->by_stream.find(*stream);
  // A removal for a pad that has since been replaced by a newer one for that stream leaves the
  // newer entry in place.
  if (it == state->by_stream.end() || it->second.pad != pad) return;
  gst_object_unref(it->second.pad);
  state->by_stream.erase(it);
}

// Destroy notify for the shared_ptr copies handed to each signal connection.
void drop_state(gpointer d, GClosure*) { delete static_cast<std::shared_ptr<State>*>(d); }

void hook_encoder(GstElement* encoder, const std::shared_ptr<State>& state) {
  // An encoder may be met twice: added to a bin already in the pipeline, and
  // inside a bin added later.
  if (g_object_get_data(G_OBJECT(encoder), "lw-arrivals")) return;
  // The mark is set before connecting, so a second call on the same encoder connects nothing.
  g_object_set_data(G_OBJECT(encoder), "lw-arrivals", GINT_TO_POINTER(1));
  g_signal_connect_data(encoder, "pad-added", G_CALLBACK(on_pad_added), new std::shared_ptr<State>(state),
                        drop_state, GConnectFlags(0));
  g_signal_connect_data(encoder, "pad-removed", G_CALLBACK(on_pad_removed), new std::shared_ptr<State>(state),
                        drop_state, GConnectFlags(0));
  GstIterator* pads = gst_element_iterate_sink_pads(encoder);
  GValue item = G_VALUE_INIT;
  // Sink pads the encoder already has go through on_pad_added, which expects a pointer to a
  // shared_ptr.
  auto copy = state;
  while (gst_iterator_next(pads, &item) == GST_ITERATOR_OK) {
    on_pad_added(encoder, GST_PAD(g_value_get_object(&item)), &copy);
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(pads);
}

bool is_encoder(GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  return factory && g_strcmp0(GST_OBJECT_NAME(factory), "sctpenc") == 0;
}

void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer d) {
  auto& state = *static_cast<std::shared_ptr<State>*>(d);
  if (is_encoder(element)) hook_encoder(element, state);
  if (!GST_IS_BIN(element)) return;
  // Encoders already inside an added bin are found by recursive iteration; the mark in
  // hook_encoder keeps repeats harmless.
  GstIterator* inner = gst_bin_iterate_recurse(GST_BIN(element));
  GValue item = G_VALUE_INIT;
  for (bool more = true; more;) {
    switch (gst_iterator_next(inner, &item)) {
      case GST_ITERATOR_OK: {
        auto* e = GST_ELEMENT(g_value_get_object(&item));
        if (is_encoder(e)) hook_encoder(e, state);
        g_value_reset(&item);
        break;
      }
      // After a resync the iteration starts again and may revisit encoders, which the mark makes a
      // no-op.
      case GST_ITERATOR_RESYNC: gst_iterator_resync(inner); break;
      default: more = false; break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(inner);
}

}  // namespace

std::shared_ptr<EncoderArrivals> EncoderArrivals::watch(GstElement* pipeline) {
  auto state = std::make_shared<State>();
  // This connection's copy keeps State alive for as long as the pipeline's signal stays connected.
  g_signal_connect_data(pipeline, "deep-element-added", G_CALLBACK(on_element_added),
                        new std::shared_ptr<State>(state), drop_state, GConnectFlags(0));
  return std::make_shared<EncoderArrivals>(std::move(state));
}

std::optional<std::uint64_t> EncoderArrivals::arrived(int stream) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->by_stream.find(stream);
  if (it == state_->by_stream.end()) return std::nullopt;
  return it->second.messages;
}

std::shared_ptr<std::atomic<bool>> EncoderArrivals::when_idle(int stream) const {
  GstPad* input = nullptr;
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->by_stream.find(stream);
    if (it == state_->by_stream.end()) return nullptr;
    // The reference taken under the lock keeps the pad valid after unlocking, even if it is
    // removed meanwhile.
    input = GST_PAD(gst_object_ref(it->second.pad));
  }
  auto idle = std::make_shared<std::atomic<bool>>(false);
  // A push returns only once the encoder took the message; the pushing side's
  // idle probe is called then (or at once when nothing is being pushed).
  GstPad* pusher = gst_pad_get_peer(input);
  gst_object_unref(input);
  // A pad with no peer has nothing pushing into it, so the flag is set at once.
  if (!pusher) {
    idle->store(true);
    return idle;
  }
  gst_pad_add_probe(
      pusher, GST_PAD_PROBE_TYPE_IDLE,
      [](GstPad*, GstPadProbeInfo*, gpointer d) {
        static_cast<std::shared_ptr<std::atomic<bool>>*>(d)->get()->store(true);
        // The probe runs once, then removes itself, which deletes its copy of the flag through the
        // destroy notify.
        return GST_PAD_PROBE_REMOVE;
      },
      new std::shared_ptr<std::atomic<bool>>(idle),
      [](gpointer d) { delete static_cast<std::shared_ptr<std::atomic<bool>>*>(d); });
  // The probe stays on the pad after our reference goes.
  gst_object_unref(pusher);
  return idle;
}

}  // namespace lw::p2p
