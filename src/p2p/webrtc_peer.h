// A WebRTC peer connection with data channels, on GStreamer's webrtcbin and
// libnice. Every webrtcbin signal is handed to the owner's strand by posting;
// webrtcbin properties are read and set only from that strand, never inside
// webrtcbin's own callbacks. Pipelines are built and torn down on the engine's
// GLib thread. All members are used from the owner's strand only.
//
// Signalling is not trickled: the descriptions handed out carry the candidates
// gathered by then, and candidates in a remote description are used.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "p2p/dtls_fingerprint.h"
#include "p2p/strand_changes.h"

namespace lw::p2p {

// One entry of the ICE server list ("stun:host:port", "turn:host:port?transport=udp").
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

// The environment variable that restricts ICE gathering to the listed local
// addresses (comma-separated, e.g. "127.0.0.1" in tests and network namespaces).
inline constexpr const char* kIceAddressesEnv = "LANTERNWICK_ICE_ADDRESSES";

// The addresses named by LANTERNWICK_ICE_ADDRESSES; empty when unset.
std::vector<std::string> ice_addresses_from_env();

// How long a send may wait for the channel's buffer to drain before the far
// end counts as no longer reading.
inline constexpr std::chrono::milliseconds kSendStallLimit{15'000};

// Consent to keep a connection, in the manner of RFC 7675: while a channel is
// open, a connection that has received nothing for a probe interval sends the
// far end a probe (a one-byte binary message, which every reader drops as too
// short to be a piece; the far end's SCTP acknowledges it), and a connection
// that has received nothing at all for the silence limit counts as failed.
struct Liveness {
  std::chrono::milliseconds probe_interval{5'000};
  std::chrono::milliseconds silence_limit{20'000};
};

struct PeerOptions {
  std::vector<IceServer> ice_servers;
  // Gather relay candidates only (TURN).
  bool relay_only = false;
  // Local addresses ICE gathers on; empty means every interface.
  std::vector<std::string> local_addresses = ice_addresses_from_env();
  std::chrono::milliseconds send_stall_limit = kSendStallLimit;
  Liveness liveness;
  // How long ICE, its own checks done, waits for the far end to nominate a
  // pair before the connection counts as failed (the stack's own wait; at most
  // a minute). An answerer's far end starts its checks only once the answer
  // has reached it, which may take longer.
  std::chrono::milliseconds nomination_wait{5'000};
};

enum class ConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };

std::string_view connection_state_name(ConnectionState state);

// What a data channel delivers.
struct ChannelEvent {
  enum class Kind { Text, Binary, Closed };
  Kind kind = Kind::Closed;
  std::string data;
};

class WebRtcPeer;
struct ChannelCore;

class DataChannel {
 public:
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  std::string label() const;
  bool is_open() const;
  bool is_closed() const;

  // The next event when one is waiting; Closed once the channel has closed and
  // everything received before was taken.
  std::optional<ChannelEvent> poll_event();

  // Waits while the channel's send buffer is above its mark, then queues the
  // message. Fails once the channel is closed or its peer connection failed,
  // and when the buffer has not drained for the send stall limit (the far end
  // stopped reading). A text larger than kMaxMessage goes out in pieces, which
  // the far end's channel (or the viewer page) puts together again; a binary
  // message is at most kMaxMessage bytes.
  boost::asio::awaitable<Result<void>> send_text(std::string_view text);
  boost::asio::awaitable<Result<void>> send_binary(std::string_view bytes);

  // Waits until the channel is open (true) or closed / past `deadline` (false).
  boost::asio::awaitable<bool> wait_open(std::chrono::steady_clock::time_point deadline);

  void close();

  // Notified on every event of this channel and of its peer connection.
  StrandChanges& changes() const;

  static constexpr std::size_t kMaxMessage = 64 * 1024;
  // Received messages not yet taken are bounded: a peer that sends faster than
  // we pass on loses its channel. Texts in pieces are held up to the same size.
  static constexpr std::size_t kMaxPendingBytes = 8 * 1024 * 1024;

 private:
  friend class WebRtcPeer;
  explicit DataChannel(std::shared_ptr<ChannelCore> core) : core_(std::move(core)) {}
  boost::asio::awaitable<Result<void>> send(std::string_view bytes, bool text);
  std::shared_ptr<ChannelCore> core_;
};

class WebRtcPeer : public std::enable_shared_from_this<WebRtcPeer> {
 public:
  // `strand` is the executor every event is posted to; the caller's coroutines
  // must run on it.
  static Result<std::shared_ptr<WebRtcPeer>> create(boost::asio::any_io_executor strand, PeerOptions options);
  ~WebRtcPeer();
  WebRtcPeer(const WebRtcPeer&) = delete;
  WebRtcPeer& operator=(const WebRtcPeer&) = delete;

  // Answerer: applies the remote offer, creates and applies the answer, waits
  // for ICE gathering (at most `gather_limit`) and returns the local description
  // with its candidates. Errors are the stack's own texts, or "no local description".
  boost::asio::awaitable<Result<std::string>> answer(std::string offer_sdp, std::chrono::milliseconds gather_limit);

  // Offerer: opens the data channel `label`, creates and applies the offer,
  // waits for gathering and returns the local description. A stop of
  // `give_up` ends the wait for gathering with an error.
  boost::asio::awaitable<Result<std::string>> offer(std::string label, std::chrono::milliseconds gather_limit,
                                                    std::stop_token give_up = {});
  boost::asio::awaitable<Result<void>> accept_answer(std::string answer_sdp);

  // The next data channel: the one this side opened, or one the remote opened.
  std::shared_ptr<DataChannel> take_channel();

  ConnectionState state() const { return state_; }
  // Set once the connection was seen disconnected, failed or closed (and stays set).
  bool failure_raised() const { return failure_raised_; }
  // Set once no data channel can come any more: the connection was closed, or
  // its pipeline stopped with an error.
  bool channels_gone() const { return closed_ || pipeline_failed_; }

  // Known once the far end's certificate was checked and trusted, which comes
  // before any channel opens or delivers a message; nullopt before.
  const std::optional<VerifiedCertificates>& verified_certificates() const { return verified_; }

  StrandChanges& changes() const { return *changes_; }

  // The far end's address on the pair ICE chose (its host, reflexive or
  // relay candidate, as its packets come from), e.g. "192.0.2.7"; none
  // before a pair is chosen.
  std::optional<std::string> far_end_address() const;

  // Tears the connection down (on the GLib thread) and waits for it.
  boost::asio::awaitable<void> close();

 private:
  struct Private;
  WebRtcPeer(boost::asio::any_io_executor strand);

  boost::asio::awaitable<Result<std::string>> run_promise(const char* signal, void* arg, const char* field);
  boost::asio::awaitable<Result<std::string>> local_description_after_gathering(std::chrono::milliseconds limit,
                                                                                std::stop_token give_up);
  // Parses `sdp` as a description of `type` (a GstWebRTCSDPType) and applies it with `signal`.
  boost::asio::awaitable<Result<std::string>> apply_description(const char* signal, const std::string& sdp, int type);
  // Creates the local offer or answer, applies it and returns it after gathering.
  boost::asio::awaitable<Result<std::string>> create_local(const char* create_signal, const char* field, int type,
                                                           std::chrono::milliseconds gather_limit,
                                                           std::stop_token give_up = {});
  void post(std::function<void(WebRtcPeer&)> fn);
  // From GStreamer's threads, which hold no strong reference: runs `fn` on the
  // strand when the peer still exists there.
  static void post_weak(std::weak_ptr<WebRtcPeer> peer, const boost::asio::any_io_executor& strand,
                        std::function<void(WebRtcPeer&)> fn);
  void adopt_channel(std::shared_ptr<ChannelCore> core);
  // Tells the stack of the channels' closes whose messages have all gone
  // through the encoder; true while some still wait.
  bool finish_closes();
  void watch_pending_closes();
  static std::function<void()> close_watcher(std::weak_ptr<WebRtcPeer> peer);
  void read_connection_state();
  void read_gathering_state();
  void raise_failure();
  // Whether the far end's DTLS certificate is the one its description named;
  // the first answer stays. A refusal closes every channel and fails the connection.
  bool remote_certificate_trusted();
  static std::function<bool()> trust_check(std::weak_ptr<WebRtcPeer> peer);
  // One look at the far end's signs of life; false once there is nothing more to watch.
  bool check_liveness(const Liveness& liveness);
  bool watch_inbound_traffic();
  static boost::asio::awaitable<void> watch_liveness(std::weak_ptr<WebRtcPeer> peer,
                                                     std::shared_ptr<StrandChanges> changes, Liveness liveness);

  boost::asio::any_io_executor strand_;
  std::shared_ptr<StrandChanges> changes_;
  std::unique_ptr<Private> p_;
  std::chrono::milliseconds send_stall_limit_ = kSendStallLimit;
  ConnectionState state_ = ConnectionState::New;
  bool failure_raised_ = false;
  bool gathering_complete_ = false;
  bool closed_ = false;
  bool watching_closes_ = false;
  bool pipeline_failed_ = false;
  std::vector<SdpFingerprint> remote_fingerprints_;
  enum class Certificate { unchecked, trusted, refused } certificate_ = Certificate::unchecked;
  std::optional<VerifiedCertificates> verified_;
  std::deque<std::shared_ptr<DataChannel>> incoming_;
  std::map<std::uint64_t, std::optional<Result<std::string>>> promises_;
  std::uint64_t next_promise_ = 1;
};

}  // namespace lw::p2p
