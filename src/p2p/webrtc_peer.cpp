#include "p2p/webrtc_peer.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include "core/log.h"
#include "p2p/chunking.h"
#include "p2p/dtls_fingerprint.h"
#include "p2p/encoder_arrivals.h"
#include "p2p/glib_loop.h"
#include "p2p/teardown_hold.h"

namespace lw::p2p {

namespace {

using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

constexpr std::uint64_t kSendHighWater = 1024 * 1024;  // queue more only below this
constexpr std::uint64_t kSendLowMark = 256 * 1024;     // wake senders when it drains to this
constexpr auto kOperationLimit = std::chrono::seconds(10);
// How long a close waits for the far end to answer its channels' close.
constexpr auto kCloseLinger = std::chrono::milliseconds(500);

std::shared_ptr<spdlog::logger> log() { return lw::logger("ostrane_host::p2p"); }

// A weak reference handed to GStreamer as signal user data.
template <class T>
struct WeakRef {
  std::weak_ptr<T> target;
};

template <class T>
gpointer weak_data(const std::shared_ptr<T>& target) {
  return new WeakRef<T>{target};
}

template <class T>
void free_weak(gpointer data, GClosure*) {
  delete static_cast<WeakRef<T>*>(data);
}

template <class T>
std::shared_ptr<T> lock(gpointer data) {
  return static_cast<WeakRef<T>*>(data)->target.lock();
}

template <class T, class Fn>
void connect(gpointer instance, const char* signal, Fn fn, const std::shared_ptr<T>& target) {
  g_signal_connect_data(instance, signal, G_CALLBACK(fn), weak_data(target), free_weak<T>, GConnectFlags(0));
}

// What the signal handlers of a peer connection hold: weak references only, so
// that the peer (and the loop it holds) is never released on GStreamer's threads.
struct PeerRef {
  std::weak_ptr<WebRtcPeer> peer;
  asio::any_io_executor strand;
  std::shared_ptr<StrandChanges> changes;
  std::weak_ptr<GlibLoop> loop;
  std::chrono::milliseconds send_stall_limit;
  std::shared_ptr<EncoderArrivals> arrivals;
};

template <class Fn>
void connect_peer(gpointer instance, const char* signal, Fn fn, const PeerRef& ref) {
  g_signal_connect_data(instance, signal, G_CALLBACK(fn), new PeerRef(ref),
                        [](gpointer d, GClosure*) { delete static_cast<PeerRef*>(d); }, GConnectFlags(0));
}

std::string error_text(GError* err, const char* fallback) {
  std::string text = err && err->message ? err->message : fallback;
  if (err) g_error_free(err);
  return text;
}

std::string description_text(GstWebRTCSessionDescription* desc) {
  gchar* text = gst_sdp_message_as_text(desc->sdp);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// "stun:host:port" → "stun://host:port" as webrtcbin wants it.
std::string stun_uri(std::string_view url) {
  if (url.starts_with("stun:") && !url.starts_with("stun://")) return "stun://" + std::string(url.substr(5));
  return std::string(url);
}

// "turn:host:port?…" with its credentials → "turn://user:pass@host:port?…".
std::optional<std::string> turn_uri(std::string_view url, const IceServer& server) {
  std::string_view scheme;
  if (url.starts_with("turns:")) scheme = "turns";
  else if (url.starts_with("turn:")) scheme = "turn";
  else return std::nullopt;
  std::string_view rest = url.substr(scheme.size() + 1);
  if (rest.starts_with("//")) rest.remove_prefix(2);
  gchar* user = g_uri_escape_string(server.username.c_str(), nullptr, FALSE);
  gchar* pass = g_uri_escape_string(server.credential.c_str(), nullptr, FALSE);
  std::string out = std::string(scheme) + "://" + user + ":" + pass + "@" + std::string(rest);
  g_free(user);
  g_free(pass);
  return out;
}

gboolean log_bus_message(GstBus*, GstMessage* message, gpointer) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
    GError* err = nullptr;
    gchar* debug = nullptr;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) gst_message_parse_error(message, &err, &debug);
    else gst_message_parse_warning(message, &err, &debug);
    log()->debug("webrtc pipeline: {}", error_text(err, "unknown"));
    g_free(debug);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

std::vector<std::string> ice_addresses_from_env() {
  std::vector<std::string> out;
  const char* env = std::getenv(kIceAddressesEnv);
  if (!env) return out;
  std::string_view rest = env;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::string_view connection_state_name(ConnectionState state) {
  switch (state) {
    case ConnectionState::New: return "new";
    case ConnectionState::Connecting: return "connecting";
    case ConnectionState::Connected: return "connected";
    case ConnectionState::Disconnected: return "disconnected";
    case ConnectionState::Failed: return "failed";
    case ConnectionState::Closed: return "closed";
  }
  return "Unspecified";
}

// ---------------------------------------------------------------------------
// Data channels

struct ChannelCore {
  std::shared_ptr<GlibLoop> loop;
  asio::any_io_executor strand;
  std::shared_ptr<StrandChanges> changes;
  GstWebRTCDataChannel* gst = nullptr;  // one reference held
  std::deque<ChannelEvent> inbox;
  std::size_t inbox_bytes = 0;
  bool open = false;
  bool closed = false;         // for our side: nothing more is delivered or sent
  bool remote_closed = false;  // the stack reported the channel closed
  bool peer_failed = false;    // the peer connection was seen failed or closed
  // Closed for us, but told to the stack only once every message sent has
  // reached the SCTP encoder (see EncoderArrivals).
  bool close_pending = false;
  std::uint64_t queued = 0;  // messages handed to the stack
  std::shared_ptr<std::atomic<bool>> last_in;  // set once the last of them went into the encoder
  std::shared_ptr<EncoderArrivals> arrivals;
  std::function<void()> watch_close;  // has the peer finish a pending close
  std::chrono::milliseconds send_stall_limit = kSendStallLimit;
  // Texts larger than one message arrive in pieces.
  ChunkReassembler text_pieces{ReassemblyLimits{
      DataChannel::kMaxPendingBytes / kMaxChunkPayload + 1, DataChannel::kMaxPendingBytes}};
  std::uint32_t last_text_id = kTextPieceFlag;
  std::string label;
  // Asks the peer connection whether the far end's certificate is the one its
  // description named; nothing is open or delivered before it said yes.
  std::function<bool()> certificate_trusted;
  bool trusted = false;

  ChannelCore(std::shared_ptr<GlibLoop> loop, asio::any_io_executor strand, std::shared_ptr<StrandChanges> changes,
              GstWebRTCDataChannel* gst, std::chrono::milliseconds send_stall_limit,
              std::shared_ptr<EncoderArrivals> arrivals)
      : loop(std::move(loop)),
        strand(std::move(strand)),
        changes(std::move(changes)),
        gst(gst),
        arrivals(std::move(arrivals)),
        send_stall_limit(send_stall_limit) {}

  ~ChannelCore() {
    if (gst) {
      auto* g = gst;
      loop->invoke([g] { g_object_unref(g); });
    }
  }

  // False (and the channel closed) when the far end is not who its description said.
  bool trust() {
    if (trusted) return true;
    if (closed) return false;
    if (certificate_trusted && certificate_trusted()) return trusted = true;
    mark_closed();
    gst_webrtc_data_channel_close(gst);
    return false;
  }

  // Closes the channel after what was sent: the far end gets every message
  // before it hears of the close.
  void close_after_sent() {
    mark_closed();
    close_pending = true;
    if (!finish_close() && watch_close) watch_close();
  }

  // Tells the stack of a pending close once all that was sent has reached the
  // encoder (or the stream has no input, where nothing more can arrive).
  // False while it still waits.
  bool finish_close() {
    if (!close_pending) return true;
    gint stream = -1;
    g_object_get(gst, "id", &stream, nullptr);
    if (queued > 0 && stream >= 0 && arrivals) {  // a channel that sent nothing has nothing to wait for
      if (auto arrived = arrivals->arrived(stream)) {
        if (*arrived < queued) return false;
        if (!last_in) last_in = arrivals->when_idle(stream);
        if (last_in && !last_in->load()) return false;
      }
    }
    force_close();
    return true;
  }

  void force_close() {
    if (!close_pending) return;
    close_pending = false;
    gst_webrtc_data_channel_close(gst);
  }

  void become_open() {
    if (!closed && trust()) open = true;
  }

  void receive(ChannelEvent::Kind kind, std::string data) {
    if (closed || !trust()) return;
    if (kind == ChannelEvent::Kind::Binary) {
      // Shorter than a piece: a liveness probe, which carries nothing.
      if (data.size() < kChunkHeaderSize) return;
      if (auto chunk = read_chunk(data); chunk && is_text_piece(chunk->header)) {
        auto whole = text_pieces.accept(data);
        if (!whole) return;
        kind = ChannelEvent::Kind::Text;
        data = std::move(*whole);
      }
    }
    inbox_bytes += data.size();
    if (inbox_bytes > DataChannel::kMaxPendingBytes) {
      log()->warn("p2p: partner sends faster than the bridge passes on; closing its channel");
      mark_closed();
      gst_webrtc_data_channel_close(gst);
      return;
    }
    inbox.push_back(ChannelEvent{kind, std::move(data)});
  }

  void mark_closed() {
    closed = true;
    open = false;
    inbox.clear();
    inbox_bytes = 0;
  }

  // Posts `fn` to the strand, where it runs with the core and wakes every waiter.
  template <class Fn>
  static void post(gpointer data, Fn fn) {
    auto core = lock<ChannelCore>(data);
    if (!core) return;
    auto ex = core->strand;
    asio::post(ex, [core = std::move(core), fn = std::move(fn)]() mutable {
      fn(*core);
      core->changes->notify();
    });
  }

  // Called where the channel first appears; the handlers only copy and post.
  static void hook(const std::shared_ptr<ChannelCore>& core) {
    connect<ChannelCore>(core->gst, "on-open", +[](GstWebRTCDataChannel*, gpointer d) {
      post(d, [](ChannelCore& c) { c.become_open(); });
    }, core);
    connect<ChannelCore>(core->gst, "on-close", +[](GstWebRTCDataChannel*, gpointer d) {
      post(d, [](ChannelCore& c) {
        c.closed = c.remote_closed = true;
        c.open = false;
      });
    }, core);
    connect<ChannelCore>(core->gst, "on-error", +[](GstWebRTCDataChannel*, GError* err, gpointer d) {
      std::string text = err && err->message ? err->message : "error";
      post(d, [text](ChannelCore& c) {
        log()->debug("p2p: data channel error: {}", text);
        c.closed = c.remote_closed = true;
        c.open = false;
      });
    }, core);
    connect<ChannelCore>(core->gst, "on-message-string", +[](GstWebRTCDataChannel*, gchar* str, gpointer d) {
      std::string text = str ? str : "";
      post(d, [text = std::move(text)](ChannelCore& c) mutable { c.receive(ChannelEvent::Kind::Text, std::move(text)); });
    }, core);
    connect<ChannelCore>(core->gst, "on-message-data", +[](GstWebRTCDataChannel*, GBytes* bytes, gpointer d) {
      std::string data;
      if (bytes) {
        gsize size = 0;
        auto* p = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        data.assign(p ? p : "", size);
      }
      post(d, [data = std::move(data)](ChannelCore& c) mutable { c.receive(ChannelEvent::Kind::Binary, std::move(data)); });
    }, core);
    connect<ChannelCore>(core->gst, "on-buffered-amount-low", +[](GstWebRTCDataChannel*, gpointer d) {
      post(d, [](ChannelCore&) {});
    }, core);
  }

  // On the strand, after hooking: the properties the signals do not carry.
  void read_properties() {
    gchar* l = nullptr;
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
    g_object_get(gst, "label", &l, "ready-state", &state, nullptr);
    label = l ? l : "";
    g_free(l);
    if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) become_open();
    if (state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) {
      mark_closed();
      remote_closed = true;
    }
    g_object_set(gst, "buffered-amount-low-threshold", guint64(kSendLowMark), nullptr);
  }
};

DataChannel::~DataChannel() = default;

std::string DataChannel::label() const { return core_->label; }
bool DataChannel::is_open() const { return core_->open; }
bool DataChannel::is_closed() const { return core_->closed; }
StrandChanges& DataChannel::changes() const { return *core_->changes; }

std::optional<ChannelEvent> DataChannel::poll_event() {
  if (!core_->inbox.empty()) {
    ChannelEvent e = std::move(core_->inbox.front());
    core_->inbox.pop_front();
    core_->inbox_bytes -= e.data.size();
    return e;
  }
  if (core_->closed) return ChannelEvent{ChannelEvent::Kind::Closed, {}};
  return std::nullopt;
}

asio::awaitable<Result<void>> DataChannel::send_text(std::string_view text) {
  if (text.size() <= kMaxMessage) co_return co_await send(text, true);
  auto core = core_;
  core->last_text_id = next_text_msg_id(core->last_text_id);
  const std::uint32_t msg_id = core->last_text_id;
  const auto count = chunk_count(text.size());
  if (!count) co_return fail("message too large for the data channel");
  std::string piece;
  for (std::uint16_t index = 0; index < *count; ++index) {
    write_chunk(piece, ChunkHeader{msg_id, index, *count}, chunk_payload(text, index));
    auto sent = co_await send(piece, false);
    if (!sent) co_return sent;
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> DataChannel::send_binary(std::string_view bytes) { return send(bytes, false); }

asio::awaitable<Result<void>> DataChannel::send(std::string_view bytes, bool text) {
  if (bytes.size() > kMaxMessage) co_return fail("message too large for the data channel");
  auto core = core_;
  const auto stall_deadline = Clock::now() + core->send_stall_limit;
  for (;;) {
    if (core->closed) co_return fail("data channel closed");
    if (core->peer_failed) co_return fail("the direct connection failed");
    guint64 amount = 0;
    g_object_get(core->gst, "buffered-amount", &amount, nullptr);
    if (amount <= kSendHighWater) break;
    const auto now = Clock::now();
    if (now >= stall_deadline) co_return fail("the partner stopped taking messages");
    // The low-mark signal, the channel's close or the peer's failure wakes us:
    // the buffer was read above the high mark on this strand, so the fall
    // below the low mark comes after this wait began.
    co_await core->changes->wait_until(std::min(stall_deadline, now + kOperationLimit));
  }
  GError* err = nullptr;
  gboolean ok;
  if (text) {
    std::string s(bytes);
    ok = gst_webrtc_data_channel_send_string_full(core->gst, s.c_str(), &err);
  } else {
    GBytes* b = g_bytes_new(bytes.data(), bytes.size());
    ok = gst_webrtc_data_channel_send_data_full(core->gst, b, &err);
    g_bytes_unref(b);
  }
  if (!ok) co_return fail(error_text(err, "data channel send failed"));
  ++core->queued;
  co_return Result<void>{};
}

asio::awaitable<bool> DataChannel::wait_open(Clock::time_point deadline) {
  auto core = core_;
  while (!core->open && !core->closed && Clock::now() < deadline) co_await core->changes->wait_until(deadline);
  co_return core->open;
}

void DataChannel::close() {
  if (core_->closed) return;
  core_->close_after_sent();
  core_->changes->notify();  // a send waiting for room ends
}

// ---------------------------------------------------------------------------
// Peer connection

struct WebRtcPeer::Private {
  std::shared_ptr<GlibLoop> loop;
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;  // owned by the pipeline
  GSource* bus_watch = nullptr;
  std::vector<std::shared_ptr<ChannelCore>> channels;  // every channel seen, kept for teardown
  std::future<void> torn_down;  // close()'s teardown, once begun
  std::shared_ptr<EncoderArrivals> arrivals;  // what the channels sent that reached the encoder
  // When the transport last received a packet (steady clock, nanoseconds);
  // written by a probe on the transport's source pad, on its streaming thread.
  std::shared_ptr<std::atomic<std::int64_t>> last_inbound = std::make_shared<std::atomic<std::int64_t>>(0);
  bool watching_inbound = false;
};

namespace {

// Sends a flush to every input of the pipeline's SCTP encoders. GStreamer
// 1.22.0's encoder retries a message for as long as usrsctp takes none of it
// (its stream is being reset, or the far end acknowledges nothing), and its
// shutdown does not end that retry: a message under way when a channel closed
// towards a far end that no longer answers held the state change to NULL, and
// with it this thread and every teardown queued behind it, for good. A flush
// ends the retry (later GStreamer versions flush there themselves).
void end_pending_sends(GstElement* pipeline) {
  GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  for (bool more = true; more;) {
    switch (gst_iterator_next(elements, &item)) {
      case GST_ITERATOR_OK: {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* factory = gst_element_get_factory(element);
        if (factory && g_strcmp0(GST_OBJECT_NAME(factory), "sctpenc") == 0) {
          GstIterator* pads = gst_element_iterate_sink_pads(element);
          GValue pad = G_VALUE_INIT;
          while (gst_iterator_next(pads, &pad) == GST_ITERATOR_OK) {
            gst_pad_send_event(GST_PAD(g_value_get_object(&pad)), gst_event_new_flush_start());
            g_value_reset(&pad);
          }
          g_value_unset(&pad);
          gst_iterator_free(pads);
        }
        g_value_reset(&item);
        break;
      }
      case GST_ITERATOR_RESYNC:  // the bin changed meanwhile: a second flush does no harm
        gst_iterator_resync(elements);
        break;
      default:
        more = false;
        break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(elements);
}

// Tears the pipeline down on the loop's thread, then calls `done`. The future
// is ready once all of it, `done` and what it holds included, is gone: its
// signal handlers and `done` hold the owner's executor, which must not outlive
// the owner's Asio context.
std::future<void> tear_down(GlibLoop& loop, GstElement* pipeline, GSource* bus_watch, std::function<void()> done) {
  auto finished = std::make_shared<std::promise<void>>();
  auto future = finished->get_future();
  loop.invoke([pipeline, bus_watch, done = std::move(done), finished]() mutable {
    wait_while_teardowns_held();
    if (bus_watch) {
      g_source_destroy(bus_watch);
      g_source_unref(bus_watch);
    }
    if (pipeline) {
      end_pending_sends(pipeline);
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(pipeline);
    }
    if (done) done();
    done = nullptr;
    finished->set_value();
  });
  return future;
}

}  // namespace

WebRtcPeer::WebRtcPeer(asio::any_io_executor strand)
    : strand_(std::move(strand)), changes_(std::make_shared<StrandChanges>()), p_(std::make_unique<Private>()) {}

// A peer dropped before its teardown ended (its owner's Asio context going
// away) waits for it here: afterwards nothing of its pipeline refers to that
// context any more.
WebRtcPeer::~WebRtcPeer() {
  if (p_->pipeline) p_->torn_down = tear_down(*p_->loop, p_->pipeline, p_->bus_watch, nullptr);
  if (p_->torn_down.valid()) p_->torn_down.wait();
}

void WebRtcPeer::post_weak(std::weak_ptr<WebRtcPeer> peer, const asio::any_io_executor& strand,
                           std::function<void(WebRtcPeer&)> fn) {
  asio::post(strand, [peer = std::move(peer), fn = std::move(fn)] {
    if (auto self = peer.lock()) {
      fn(*self);
      self->changes_->notify();
    }
  });
}

void WebRtcPeer::post(std::function<void(WebRtcPeer&)> fn) {
  asio::post(strand_, [self = shared_from_this(), fn = std::move(fn)] {
    fn(*self);
    self->changes_->notify();
  });
}

Result<std::shared_ptr<WebRtcPeer>> WebRtcPeer::create(asio::any_io_executor strand, PeerOptions options) {
  LW_TRY_ASSIGN(auto loop, GlibLoop::hold());
  std::shared_ptr<WebRtcPeer> peer(new WebRtcPeer(std::move(strand)));
  peer->send_stall_limit_ = options.send_stall_limit;
  auto& p = *peer->p_;
  p.loop = std::move(loop);
  p.pipeline = gst_pipeline_new(nullptr);
  p.webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!p.pipeline || !p.webrtc) {
    if (p.webrtc) gst_object_unref(p.webrtc);
    return fail("the GStreamer webrtcbin element is not available");
  }
  gst_object_ref_sink(p.pipeline);
  p.arrivals = EncoderArrivals::watch(p.pipeline);
  gst_bin_add(GST_BIN(p.pipeline), p.webrtc);
  g_object_set(p.webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  if (options.relay_only)
    g_object_set(p.webrtc, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);

  bool have_stun = false;
  for (const auto& server : options.ice_servers) {
    for (const auto& url : server.urls) {
      if (url.starts_with("stun:")) {
        if (have_stun) continue;  // webrtcbin takes one STUN server
        g_object_set(p.webrtc, "stun-server", stun_uri(url).c_str(), nullptr);
        have_stun = true;
      } else if (auto turn = turn_uri(url, server)) {
        gboolean added = FALSE;
        g_signal_emit_by_name(p.webrtc, "add-turn-server", turn->c_str(), &added);
        if (!added) log()->debug("p2p: TURN server not taken");
      }
    }
  }

  {
    GObject* ice = nullptr;
    g_object_get(p.webrtc, "ice-agent", &ice, nullptr);
    NiceAgent* agent = nullptr;
    if (ice) g_object_get(ice, "agent", &agent, nullptr);
    if (!agent) {
      if (ice) g_object_unref(ice);
      return fail("the ICE agent is not available");
    }
    // No UPnP port mapping: it would announce us on the local network (SSDP
    // multicast) for every connection. Keepalives are binding requests that
    // want an answer, so a peer that vanished (killed, frozen, unplugged) turns
    // the connection "failed" instead of leaving it connected for ever.
    // The agent takes a wait for the nomination of 50 ms to a minute.
    const auto nomination_wait = std::clamp<std::chrono::milliseconds::rep>(options.nomination_wait.count(), 50, 60'000);
    g_object_set(agent, "upnp", FALSE, "keepalive-conncheck", TRUE, "idle-timeout", guint(nomination_wait), nullptr);
    for (const auto& a : options.local_addresses) {
      NiceAddress address;
      nice_address_init(&address);
      if (!nice_address_set_from_string(&address, a.c_str())) {
        g_object_unref(agent);
        g_object_unref(ice);
        return fail("not an IP address: " + a);
      }
      nice_agent_add_local_address(agent, &address);
    }
    g_object_unref(agent);
    g_object_unref(ice);
  }

  const PeerRef ref{peer, peer->strand_, peer->changes_, p.loop, peer->send_stall_limit_, p.arrivals};
  connect_peer(p.webrtc, "notify::connection-state", +[](GstElement*, GParamSpec*, gpointer d) {
    auto* r = static_cast<PeerRef*>(d);
    post_weak(r->peer, r->strand, [](WebRtcPeer& x) { x.read_connection_state(); });
  }, ref);
  connect_peer(p.webrtc, "notify::ice-gathering-state", +[](GstElement*, GParamSpec*, gpointer d) {
    auto* r = static_cast<PeerRef*>(d);
    post_weak(r->peer, r->strand, [](WebRtcPeer& x) { x.read_gathering_state(); });
  }, ref);
  connect_peer(p.webrtc, "on-data-channel", +[](GstElement*, GstWebRTCDataChannel* channel, gpointer d) {
    auto* r = static_cast<PeerRef*>(d);
    auto loop = r->loop.lock();
    if (!loop || !channel) return;  // the peer is being torn down
    // Hooked here, before the channel can deliver anything; the rest happens on the strand.
    auto core = std::make_shared<ChannelCore>(std::move(loop), r->strand, r->changes,
                                              GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel)), r->send_stall_limit,
                                              r->arrivals);
    core->certificate_trusted = trust_check(r->peer);
    core->watch_close = close_watcher(r->peer);
    ChannelCore::hook(core);
    post_weak(r->peer, r->strand, [core = std::move(core)](WebRtcPeer& x) mutable { x.adopt_channel(std::move(core)); });
  }, ref);

  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(p.pipeline));
  p.bus_watch = gst_bus_create_watch(bus);
  // A bus watch calls its callback as a GstBusFunc; GLib's signature is the generic one.
  // An error stops the pipeline: no data channel can come any more.
  GstBusFunc on_bus = +[](GstBus* b, GstMessage* message, gpointer d) -> gboolean {
    log_bus_message(b, message, nullptr);
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      auto* r = static_cast<PeerRef*>(d);
      post_weak(r->peer, r->strand, [](WebRtcPeer& x) { x.pipeline_failed_ = true; });
    }
    return G_SOURCE_CONTINUE;
  };
  g_source_set_callback(p.bus_watch, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(on_bus)),
                        new PeerRef(ref), [](gpointer d) { delete static_cast<PeerRef*>(d); });
  p.loop->attach(p.bus_watch);
  gst_object_unref(bus);

  if (gst_element_set_state(p.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return fail("the WebRTC pipeline does not start");
  if (options.liveness.silence_limit.count() > 0)
    asio::co_spawn(peer->strand_, watch_liveness(peer, peer->changes_, options.liveness), asio::detached);
  return peer;
}

namespace {

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

using InboundClock = std::shared_ptr<std::atomic<std::int64_t>>;

GstPadProbeReturn note_inbound(GstPad*, GstPadProbeInfo*, gpointer data) {
  (*static_cast<InboundClock*>(data))->store(steady_now_ns());
  return GST_PAD_PROBE_OK;
}

// The ICE transport's source element inside webrtcbin (libnice's nicesrc),
// with a reference; nullptr until the transport exists. One with bundling.
GstElement* transport_source(GstElement* webrtc) {
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc));
  GValue item = G_VALUE_INIT;
  GstElement* source = nullptr;
  while (!source && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory && g_strcmp0(GST_OBJECT_NAME(factory), "nicesrc") == 0) source = GST_ELEMENT(gst_object_ref(element));
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return source;
}

// The source of the ICE transport's received packets, with a reference;
// nullptr until the transport exists.
GstPad* transport_source_pad(GstElement* webrtc) {
  GstElement* source = transport_source(webrtc);
  if (!source) return nullptr;
  GstPad* pad = gst_element_get_static_pad(source, "src");
  gst_object_unref(source);
  return pad;
}

}  // namespace

std::optional<std::string> WebRtcPeer::far_end_address() const {
  if (closed_ || !p_->webrtc) return std::nullopt;
  GstElement* source = transport_source(p_->webrtc);
  if (!source) return std::nullopt;
  GObjectClass* kind = G_OBJECT_GET_CLASS(source);
  std::optional<std::string> out;
  if (g_object_class_find_property(kind, "agent") && g_object_class_find_property(kind, "stream") &&
      g_object_class_find_property(kind, "component")) {
    NiceAgent* agent = nullptr;
    guint stream = 0, component = 0;
    g_object_get(source, "agent", &agent, "stream", &stream, "component", &component, nullptr);
    NiceCandidate* local = nullptr;
    NiceCandidate* remote = nullptr;
    // The candidates stay the agent's; their address is copied at once.
    if (agent && nice_agent_get_selected_pair(agent, stream, component, &local, &remote) && remote) {
      char text[NICE_ADDRESS_STRING_LEN] = {};
      nice_address_to_string(&remote->addr, text);
      if (text[0] != '\0') out = std::string(text);
    }
    if (agent) g_object_unref(agent);
  }
  gst_object_unref(source);
  return out;
}

bool WebRtcPeer::watch_inbound_traffic() {
  if (p_->watching_inbound) return true;
  GstPad* pad = transport_source_pad(p_->webrtc);
  if (!pad) return false;
  // The probe's data lives as long as the probe: the pad drops it with the pipeline.
  gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), note_inbound,
                    new InboundClock(p_->last_inbound), [](gpointer d) { delete static_cast<InboundClock*>(d); });
  gst_object_unref(pad);
  p_->watching_inbound = true;
  p_->last_inbound->store(steady_now_ns());  // silence is counted from here
  return true;
}

bool WebRtcPeer::check_liveness(const Liveness& liveness) {
  if (closed_ || failure_raised_ || !p_->webrtc) return false;
  std::shared_ptr<ChannelCore> open;
  for (auto& c : p_->channels)
    if (c->open && !c->closed) open = c;
  const std::int64_t now = steady_now_ns();
  // Nothing to judge before a channel is open, or before its transport can be watched.
  if (!open || !watch_inbound_traffic()) {
    p_->last_inbound->store(now);
    return true;
  }
  const auto silence = std::chrono::nanoseconds(now - p_->last_inbound->load());
  if (silence >= liveness.silence_limit) {
    log()->info("p2p: nothing heard from the partner for {} s; the connection counts as failed",
                std::chrono::duration_cast<std::chrono::seconds>(silence).count());
    raise_failure();
    return false;
  }
  if (silence >= liveness.probe_interval) {
    static const char kProbe = 0;
    GBytes* probe = g_bytes_new_static(&kProbe, 1);
    gst_webrtc_data_channel_send_data_full(open->gst, probe, nullptr);
    g_bytes_unref(probe);
  }
  return true;
}

asio::awaitable<void> WebRtcPeer::watch_liveness(std::weak_ptr<WebRtcPeer> weak, std::shared_ptr<StrandChanges> changes,
                                                 Liveness liveness) {
  const auto tick = std::max<Clock::duration>(std::min(liveness.probe_interval, liveness.silence_limit) / 2,
                                              std::chrono::milliseconds(10));
  auto next = Clock::now() + tick;
  for (;;) {
    co_await changes->wait_until(next);
    auto self = weak.lock();
    if (!self || self->closed_ || self->failure_raised_) co_return;
    if (Clock::now() < next) continue;  // woken by another change
    next = Clock::now() + tick;
    if (!self->check_liveness(liveness)) {
      changes->notify();
      co_return;
    }
  }
}

std::function<bool()> WebRtcPeer::trust_check(std::weak_ptr<WebRtcPeer> peer) {
  return [peer = std::move(peer)] {
    auto self = peer.lock();
    return self && self->remote_certificate_trusted();
  };
}

namespace {

// A certificate (PEM) of the data channels' DTLS transport: "certificate" for
// our own, "remote-certificate" for the far end's once the handshake has got
// it; "" before.
std::string transport_certificate(GstElement* webrtc, const char* which) {
  GObject* sctp = nullptr;
  g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
  if (!sctp) return {};
  GObject* dtls = nullptr;
  g_object_get(sctp, "transport", &dtls, nullptr);
  g_object_unref(sctp);
  if (!dtls) return {};
  gchar* pem = nullptr;
  g_object_get(dtls, which, &pem, nullptr);
  g_object_unref(dtls);
  std::string out = pem ? pem : "";
  g_free(pem);
  return out;
}

}  // namespace

bool WebRtcPeer::remote_certificate_trusted() {
  if (certificate_ == Certificate::trusted) return true;
  if (certificate_ == Certificate::refused || closed_ || !p_->webrtc) return false;
  // A channel opens only over the finished handshake: the certificate is known.
  const std::string remote = transport_certificate(p_->webrtc, "remote-certificate");
  if (certificate_matches(remote, remote_fingerprints_)) {
    certificate_ = Certificate::trusted;
    auto local_fp = proof_fingerprint(transport_certificate(p_->webrtc, "certificate"));
    auto remote_fp = proof_fingerprint(remote);
    if (local_fp && remote_fp) verified_ = VerifiedCertificates{std::move(*local_fp), std::move(*remote_fp)};
    else log()->warn("p2p: the connection's certificates cannot be named; proofs cannot be bound to it");
    return true;
  }
  certificate_ = Certificate::refused;
  log()->warn("p2p: the partner's certificate is not the one its session description names; connection refused");
  for (auto& c : p_->channels) {
    if (c->closed) continue;
    c->mark_closed();
    gst_webrtc_data_channel_close(c->gst);
  }
  raise_failure();
  return false;
}

void WebRtcPeer::adopt_channel(std::shared_ptr<ChannelCore> core) {
  if (closed_) return;
  core->read_properties();
  core->peer_failed = failure_raised_;
  p_->channels.push_back(core);
  incoming_.push_back(std::shared_ptr<DataChannel>(new DataChannel(std::move(core))));
}

bool WebRtcPeer::finish_closes() {
  bool waiting = false;
  for (auto& c : p_->channels) waiting = !c->finish_close() || waiting;
  return waiting;
}

std::function<void()> WebRtcPeer::close_watcher(std::weak_ptr<WebRtcPeer> peer) {
  return [peer = std::move(peer)] {
    if (auto self = peer.lock()) self->watch_pending_closes();
  };
}

// The encoder tells nobody when a message has gone: a pending close looks
// again every few milliseconds, and goes ahead anyway after kOperationLimit.
void WebRtcPeer::watch_pending_closes() {
  if (watching_closes_ || closed_) return;
  watching_closes_ = true;
  asio::co_spawn(strand_, [weak = weak_from_this(), strand = strand_]() -> asio::awaitable<void> {
    const auto deadline = Clock::now() + kOperationLimit;
    asio::steady_timer timer(strand);
    for (;;) {
      {
        auto self = weak.lock();
        if (!self || self->closed_) co_return;
        if (!self->finish_closes() || Clock::now() >= deadline) {
          for (auto& c : self->p_->channels) c->force_close();
          self->watching_closes_ = false;
          co_return;
        }
      }
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }, asio::detached);
}

void WebRtcPeer::read_connection_state() {
  if (!p_->webrtc || closed_) return;
  GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(p_->webrtc, "connection-state", &s, nullptr);
  ConnectionState next = state_;
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: next = ConnectionState::New; break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: next = ConnectionState::Connecting; break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: next = ConnectionState::Connected; break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: next = ConnectionState::Disconnected; break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: next = ConnectionState::Failed; break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: next = ConnectionState::Closed; break;
  }
  if (next == state_) return;
  state_ = next;
  log()->debug("p2p connection state: {}", connection_state_name(state_));
  if (state_ == ConnectionState::Disconnected || state_ == ConnectionState::Failed || state_ == ConnectionState::Closed)
    raise_failure();
}

void WebRtcPeer::raise_failure() {
  failure_raised_ = true;
  // Senders waiting for a channel's buffer to drain give up.
  for (auto& c : p_->channels) c->peer_failed = true;
  changes_->notify();
}

void WebRtcPeer::read_gathering_state() {
  if (!p_->webrtc || closed_) return;
  GstWebRTCICEGatheringState s = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(p_->webrtc, "ice-gathering-state", &s, nullptr);
  if (s == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) gathering_complete_ = true;
}

std::shared_ptr<DataChannel> WebRtcPeer::take_channel() {
  if (incoming_.empty()) return nullptr;
  auto c = std::move(incoming_.front());
  incoming_.pop_front();
  return c;
}

asio::awaitable<Result<std::string>> WebRtcPeer::run_promise(const char* signal, void* arg, const char* field) {
  if (closed_ || !p_->webrtc) co_return fail("the peer connection is closed");
  struct PromiseRef {
    std::weak_ptr<WebRtcPeer> peer;
    asio::any_io_executor strand;
    std::uint64_t id;
    const char* field;
  };
  const std::uint64_t id = next_promise_++;
  promises_[id];
  auto* ref = new PromiseRef{weak_from_this(), strand_, id, field};
  GstPromise* promise = gst_promise_new_with_change_func(
      [](GstPromise* promise, gpointer d) {
        auto* r = static_cast<PromiseRef*>(d);
        Result<std::string> result = std::string();
        if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
          result = fail("the WebRTC operation was interrupted");
        } else if (const GstStructure* reply = gst_promise_get_reply(promise)) {
          GError* err = nullptr;
          if (gst_structure_has_field(reply, "error")) {
            gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
            result = fail(error_text(err, "WebRTC operation failed"));
          } else if (r->field) {
            GstWebRTCSessionDescription* desc = nullptr;
            gst_structure_get(reply, r->field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
            if (desc) {
              result = description_text(desc);
              gst_webrtc_session_description_free(desc);
            } else {
              result = fail("no session description created");
            }
          }
        }
        gst_promise_unref(promise);
        post_weak(r->peer, r->strand, [id = r->id, result = std::move(result)](WebRtcPeer& x) mutable {
          if (auto it = x.promises_.find(id); it != x.promises_.end()) it->second = std::move(result);
        });
      },
      ref, [](gpointer d) { delete static_cast<PromiseRef*>(d); });
  if (arg) g_signal_emit_by_name(p_->webrtc, signal, arg, promise);
  else g_signal_emit_by_name(p_->webrtc, signal, nullptr, promise);

  auto self = shared_from_this();
  const auto deadline = Clock::now() + kOperationLimit;
  while (!promises_[id] && Clock::now() < deadline) co_await changes_->wait_until(deadline);
  std::optional<Result<std::string>> out = std::move(promises_[id]);
  promises_.erase(id);
  if (!out) co_return fail("the WebRTC operation timed out");
  co_return std::move(*out);
}

namespace {

Result<GstWebRTCSessionDescription*> parse_description(const std::string& text, GstWebRTCSDPType type) {
  // The parser takes nearly anything; a description names its version first and has media.
  if (!text.starts_with("v=0") || text.find("\nm=") == std::string::npos) return fail("invalid session description");
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(text.c_str(), &sdp) != GST_SDP_OK || !sdp)
    return fail("invalid session description");
  return gst_webrtc_session_description_new(type, sdp);
}

}  // namespace

asio::awaitable<Result<std::string>> WebRtcPeer::local_description_after_gathering(std::chrono::milliseconds limit,
                                                                                   std::stop_token give_up) {
  const auto deadline = Clock::now() + limit;
  read_gathering_state();
  // A stop wakes the wait below on the strand.
  std::stop_callback wake(give_up, [strand = strand_, changes = changes_] {
    asio::post(strand, [changes] { changes->notify(); });
  });
  while (!gathering_complete_ && !closed_ && !give_up.stop_requested() && Clock::now() < deadline)
    co_await changes_->wait_until(deadline);
  if (closed_ || !p_->webrtc) co_return fail("the peer connection is closed");
  if (give_up.stop_requested()) co_return fail("gathering was given up");
  GstWebRTCSessionDescription* desc = nullptr;
  g_object_get(p_->webrtc, "local-description", &desc, nullptr);
  if (!desc) co_return fail("no local description");
  std::string text = description_text(desc);
  gst_webrtc_session_description_free(desc);
  co_return text;
}

asio::awaitable<Result<std::string>> WebRtcPeer::apply_description(const char* signal, const std::string& sdp,
                                                                   int type) {
  auto parsed = parse_description(sdp, static_cast<GstWebRTCSDPType>(type));
  if (!parsed) co_return std::move(parsed).take_error();
  auto applied = co_await run_promise(signal, *parsed, nullptr);
  gst_webrtc_session_description_free(*parsed);
  co_return applied;
}

asio::awaitable<Result<std::string>> WebRtcPeer::create_local(const char* create_signal, const char* field, int type,
                                                              std::chrono::milliseconds gather_limit,
                                                              std::stop_token give_up) {
  auto created = co_await run_promise(create_signal, nullptr, field);
  if (!created) co_return created;
  auto applied = co_await apply_description("set-local-description", *created, type);
  if (!applied) co_return applied;
  co_return co_await local_description_after_gathering(gather_limit, std::move(give_up));
}

asio::awaitable<Result<std::string>> WebRtcPeer::answer(std::string offer_sdp, std::chrono::milliseconds gather_limit) {
  auto self = shared_from_this();
  auto fingerprints = sdp_fingerprints(offer_sdp);
  if (!fingerprints) co_return std::move(fingerprints).take_error();
  remote_fingerprints_ = std::move(*fingerprints);
  auto remote = co_await apply_description("set-remote-description", offer_sdp, GST_WEBRTC_SDP_TYPE_OFFER);
  if (!remote) co_return remote;
  co_return co_await create_local("create-answer", "answer", GST_WEBRTC_SDP_TYPE_ANSWER, gather_limit);
}

asio::awaitable<Result<std::string>> WebRtcPeer::offer(std::string label, std::chrono::milliseconds gather_limit,
                                                       std::stop_token give_up) {
  auto self = shared_from_this();
  if (closed_ || !p_->webrtc) co_return fail("the peer connection is closed");
  GstWebRTCDataChannel* channel = nullptr;
  g_signal_emit_by_name(p_->webrtc, "create-data-channel", label.c_str(), nullptr, &channel);
  if (!channel) co_return fail("the data channel cannot be created");
  // The emission handed us its reference.
  auto core = std::make_shared<ChannelCore>(p_->loop, strand_, changes_, channel, send_stall_limit_, p_->arrivals);
  core->certificate_trusted = trust_check(weak_from_this());
  core->watch_close = close_watcher(weak_from_this());
  ChannelCore::hook(core);
  core->read_properties();
  p_->channels.push_back(core);
  incoming_.push_back(std::shared_ptr<DataChannel>(new DataChannel(core)));
  co_return co_await create_local("create-offer", "offer", GST_WEBRTC_SDP_TYPE_OFFER, gather_limit, std::move(give_up));
}

asio::awaitable<Result<void>> WebRtcPeer::accept_answer(std::string answer_sdp) {
  auto self = shared_from_this();
  auto fingerprints = sdp_fingerprints(answer_sdp);
  if (!fingerprints) co_return std::move(fingerprints).take_error();
  remote_fingerprints_ = std::move(*fingerprints);
  auto applied = co_await apply_description("set-remote-description", answer_sdp, GST_WEBRTC_SDP_TYPE_ANSWER);
  if (!applied) co_return std::move(applied).take_error();
  co_return Result<void>{};
}

asio::awaitable<void> WebRtcPeer::close() {
  auto self = shared_from_this();
  if (closed_) co_return;
  // Channels are closed first, after what they sent, so the far end hears of
  // it (a stream reset) before the transport goes away. A far end already
  // known gone hears nothing: no waiting for it then, so its session's slot is
  // free at once.
  bool any_open = false;
  for (auto& c : p_->channels) {
    if (!c->remote_closed) {
      if (!c->closed) c->close_after_sent();
      any_open = !failure_raised_;
    }
  }
  const auto channels_deadline = Clock::now() + kCloseLinger;
  while (any_open && !failure_raised_ && Clock::now() < channels_deadline) {
    finish_closes();
    any_open = false;
    for (auto& c : p_->channels) any_open = any_open || !c->remote_closed;
    if (any_open) co_await changes_->wait_until(channels_deadline);
  }
  closed_ = true;
  auto done = std::make_shared<bool>(false);
  auto* pipeline = std::exchange(p_->pipeline, nullptr);
  auto* watch = std::exchange(p_->bus_watch, nullptr);
  p_->webrtc = nullptr;
  auto strand = strand_;
  auto changes = changes_;
  p_->torn_down = tear_down(*p_->loop, pipeline, watch, [strand, changes, done] {
    asio::post(strand, [changes, done] {
      *done = true;
      changes->notify();
    });
  });
  while (!*done) co_await changes_->wait_until(Clock::now() + std::chrono::seconds(1));
  state_ = ConnectionState::Closed;
  raise_failure();
}

}  // namespace lw::p2p
