// The JSON message families spoken between host, rendezvous server and viewer.
//
// Each family is a std::variant of plain structs. Families share variant names
// (error, challenge, auth, clipboard…), so every family keeps its structs in a
// nested namespace named after it: host_to_server::Challenge,
// server_to_viewer::Challenge, viewer_input::Clipboard, host_event::Clipboard.
// Members are declared in wire order; the codec writes them in this order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace lw::protocol {

// One monitor of the host, an element of the monitors event's list.
struct MonitorInfo {
  std::uint32_t index = 0;
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
  bool operator==(const MonitorInfo&) const = default;
};

// What the host tells one viewer besides screen frames; travels only nested
// (to_viewer{sid, msg} from the host, host{msg} to the viewer).
namespace host_event {
struct Resize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Resize&) const = default;
};
struct Clipboard {
  std::string text;
  bool operator==(const Clipboard&) const = default;
};
struct Monitors {
  std::vector<MonitorInfo> list;
  std::uint32_t active = 0;
  bool operator==(const Monitors&) const = default;
};
struct Stats {
  float fps = 0.0f;  // written as null when not finite
  std::uint8_t quality = 0;
  std::uint32_t kbps = 0;
  bool operator==(const Stats&) const = default;
};
struct HostOptions {
  bool blank_screen_on_connect = false;
  bool lock_after_disconnect = false;
  bool screen_blanking_supported = false;
  bool auto_lock_supported = false;
  std::optional<std::string> error;
  bool operator==(const HostOptions&) const = default;
};
}  // namespace host_event

using HostEvent = std::variant<host_event::Resize, host_event::Clipboard, host_event::Monitors,
                               host_event::Stats, host_event::HostOptions>;

// A viewer before admission: names the host, then answers its challenge.
namespace viewer_control {
struct Connect {
  std::string id;
  // Only from the host's end of a direct channel: the token the server gave
  // that host's connection, and the far end of the channel (an IP address),
  // which the server then counts and records as the viewer's address. Left
  // out when none; a server that knows neither skips them.
  std::optional<std::string> direct_token = std::nullopt;
  std::optional<std::string> far_end = std::nullopt;
  bool operator==(const Connect&) const = default;
};
struct Auth {
  std::string proof;
  std::optional<std::string> second_factor_proof;
  bool operator==(const Auth&) const = default;
};
}  // namespace viewer_control

using ViewerControl = std::variant<viewer_control::Connect, viewer_control::Auth>;

// A window over a direct channel, to the host's end of it, before sign-in: it
// names the host, then proves the password by an exchange (direct_sign_in.h).
namespace direct_viewer {
struct Pake {
  std::string share;  // lower-case hex of the window's SPAKE2 share
  bool operator==(const Pake&) const = default;
};
struct PakeConfirm {
  std::uint32_t index = 0;  // of the answer the window checked
  std::string confirm;
  std::optional<std::string> second_factor_proof;  // bound to that answer's run
  bool operator==(const PakeConfirm&) const = default;
};
}  // namespace direct_viewer

using DirectViewer = std::variant<viewer_control::Connect, direct_viewer::Pake, direct_viewer::PakeConfirm>;

// The host's end of a direct channel to its window: its answers to a share.
namespace direct_host {
struct PakeAnswer {
  std::string share;
  std::string confirm;
  bool operator==(const PakeAnswer&) const = default;
};
struct PakeReply {
  std::vector<PakeAnswer> answers;
  bool operator==(const PakeReply&) const = default;
};
}  // namespace direct_host

using DirectHost = std::variant<direct_host::PakeReply>;

// An admitted viewer's input events and requests.
namespace viewer_input {
struct MouseMove {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const MouseMove&) const = default;
};
struct MouseButton {
  std::uint8_t button = 0;  // browser numbering: 0 left, 1 middle, 2 right, 3 back, 4 forward
  bool down = false;
  bool operator==(const MouseButton&) const = default;
};
struct Wheel {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  bool operator==(const Wheel&) const = default;
};
struct Key {
  std::string code;  // physical key, e.g. "KeyA"
  std::string key;   // produced character or key name, e.g. "a", "Enter"
  bool down = false;
  bool operator==(const Key&) const = default;
};
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
struct Ack {
  std::uint32_t seq = 0;
  bool operator==(const Ack&) const = default;
};
struct Clipboard {
  std::string text;
  bool operator==(const Clipboard&) const = default;
};
struct Refresh {
  bool operator==(const Refresh&) const = default;
};
struct SelectMonitor {
  std::uint32_t index = 0;
  bool operator==(const SelectMonitor&) const = default;
};
struct GetHostOptions {
  bool operator==(const GetHostOptions&) const = default;
};
struct SetHostOptions {
  bool blank_screen_on_connect = false;
  bool lock_after_disconnect = false;
  bool operator==(const SetHostOptions&) const = default;
};
struct SpecialKey {
  std::string name;  // "ctrl_alt_del", "alt_tab", …; unknown names still decode
  bool operator==(const SpecialKey&) const = default;
};
}  // namespace viewer_input

using ViewerInput =
    std::variant<viewer_input::MouseMove, viewer_input::MouseButton, viewer_input::Wheel,
                 viewer_input::Key, viewer_input::Text, viewer_input::Ack, viewer_input::Clipboard,
                 viewer_input::Refresh, viewer_input::SelectMonitor, viewer_input::GetHostOptions,
                 viewer_input::SetHostOptions, viewer_input::SpecialKey>;

// Host agent -> rendezvous server on "/ws/host".
namespace host_to_server {
struct Register {
  std::optional<std::string> id;  // none asks the server for a new id
  std::string key;                 // device key, 64 lower-case hex characters
  std::string name;
  std::string os;
  std::string version;
  bool operator==(const Register&) const = default;
};
struct Challenge {
  std::uint32_t sid = 0;
  std::string salt;
  std::string nonce;
  bool two_factor = false;  // false when absent on reading
  bool operator==(const Challenge&) const = default;
};
struct Accept {
  std::uint32_t sid = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string name;
  std::string os;
  bool operator==(const Accept&) const = default;
};
struct Reject {
  std::uint32_t sid = 0;
  std::string reason;
  bool operator==(const Reject&) const = default;
};
struct ToViewer {
  std::uint32_t sid = 0;
  HostEvent msg;
  bool operator==(const ToViewer&) const = default;
};
struct Close {
  std::uint32_t sid = 0;
  std::string reason;
  bool operator==(const Close&) const = default;
};
struct Ping {
  bool operator==(const Ping&) const = default;
};
}  // namespace host_to_server

using HostToServer =
    std::variant<host_to_server::Register, host_to_server::Challenge, host_to_server::Accept,
                 host_to_server::Reject, host_to_server::ToViewer, host_to_server::Close,
                 host_to_server::Ping>;

// Host agent -> rendezvous server on "/ws/host", a family apart from
// HostToServer: a verdict the host owes from an earlier connection, which the
// server only audits against a viewer it still awaits from then. A server
// that reads the socket as HostToServer alone finds no such message and drops
// it, so an owed verdict is never taken for a live session of the same number.
namespace host_owed {
struct Verdict {
  std::uint32_t sid = 0;  // the viewer's number on the connection that ended
  std::string reason;
  bool operator==(const Verdict&) const = default;
};
}  // namespace host_owed

using HostOwed = std::variant<host_owed::Verdict>;

// Rendezvous server -> host agent on "/ws/host".
namespace server_to_host {
struct Registered {
  std::string id;
  // What the host's end of its direct channels shows in their connects, for
  // this connection only. A server that gives none is older; a host that
  // knows no such member skips it.
  std::optional<std::string> direct_token = std::nullopt;
  bool operator==(const Registered&) const = default;
};
struct Error {
  std::string message;
  // A refusal at a limit: after how many seconds the server would take the
  // host. A reader that knows no such member skips it; a server that does
  // not send it says nothing of when.
  std::optional<std::uint32_t> retry_after = std::nullopt;
  bool operator==(const Error&) const = default;
};
struct Incoming {
  std::uint32_t sid = 0;
  std::string ip;
  bool operator==(const Incoming&) const = default;
};
struct Auth {
  std::uint32_t sid = 0;
  std::string proof;
  std::optional<std::string> second_factor_proof;
  bool operator==(const Auth&) const = default;
};
struct FromViewer {
  std::uint32_t sid = 0;
  ViewerInput msg;
  bool operator==(const FromViewer&) const = default;
};
struct ViewerLeft {
  std::uint32_t sid = 0;
  bool operator==(const ViewerLeft&) const = default;
};
struct Pong {
  bool operator==(const Pong&) const = default;
};
}  // namespace server_to_host

using ServerToHost =
    std::variant<server_to_host::Registered, server_to_host::Error, server_to_host::Incoming,
                 server_to_host::Auth, server_to_host::FromViewer, server_to_host::ViewerLeft,
                 server_to_host::Pong>;

// Rendezvous server -> viewer on "/ws/viewer" (one session per connection, no sid).
namespace server_to_viewer {
struct Challenge {
  std::string salt;
  std::string nonce;
  bool two_factor = false;
  bool operator==(const Challenge&) const = default;
};
struct Accepted {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string name;
  std::string os;
  bool operator==(const Accepted&) const = default;
};
struct Rejected {
  std::string reason;
  bool operator==(const Rejected&) const = default;
};
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};
struct Host {
  HostEvent msg;
  bool operator==(const Host&) const = default;
};
struct Closed {
  std::string reason;
  bool operator==(const Closed&) const = default;
};
}  // namespace server_to_viewer

using ServerToViewer =
    std::variant<server_to_viewer::Challenge, server_to_viewer::Accepted,
                 server_to_viewer::Rejected, server_to_viewer::Error, server_to_viewer::Host,
                 server_to_viewer::Closed>;

}  // namespace lw::protocol
