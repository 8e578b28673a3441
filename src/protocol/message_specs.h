// The wire shape of every message struct: tag and members in declaration order,
// shared by the encoder and the decoder (internal to lw_protocol).
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <variant>

#include "protocol/messages.h"

namespace lw::protocol::spec {

// Describes one member of a message struct for the codec: its JSON key, the text written before
// its value, a pointer to the member, and how a missing or none value is handled. The macros below
// deduce M from the member's declared type.
template <class T, class M>
struct Field {
  std::string_view name;
  std::string_view prefix;  // ,"name": as written before the value
  // Pointer-to-member, so one Field reads or writes that member of any T object.
  M T::*member;
  bool has_default;  // a missing member keeps the struct's default instead of failing
  // An optional member that is none is left out rather than written as null:
  // a member added later, which older readers skip and newer ones may miss.
  bool omitted_when_none = false;
};

// Shape of one struct: its tag (empty for records) and its fields.
template <class T>
struct Message;

// Name of a family in error texts, e.g. "HostToServer".
template <class V>
struct Family;

}  // namespace lw::protocol::spec

// Stringizes the member name twice: once as the key and once inside a prefix such as ,"width": for
// member width. The leading comma fits after a message's open text, which already holds the tag
// member.
#define LW_FIELD(T, m) ::lw::protocol::spec::Field<T, decltype(T::m)>{#m, ",\"" #m "\":", &T::m, false}
#define LW_FIELD_WITH_DEFAULT(T, m) \
  ::lw::protocol::spec::Field<T, decltype(T::m)>{#m, ",\"" #m "\":", &T::m, true}
// The three field macros differ only in their flags: LW_FIELD sets neither, LW_FIELD_WITH_DEFAULT
// sets only has_default, and this one sets only omitted_when_none.
#define LW_FIELD_OMITTED_WHEN_NONE(T, m) \
  ::lw::protocol::spec::Field<T, decltype(T::m)>{#m, ",\"" #m "\":", &T::m, false, true}

// Specialises Message<T>, so it must be used inside lw::protocol::spec, where all the uses below
// sit. TAG has to be a string literal because it is pasted into open; for resize, open is
// {"t":"resize". The fields tuple keeps the listed order, which is the order the members are
// written in.
#define LW_MESSAGE(T, TAG, ...)                                             \
  template <>                                                               \
  struct Message<T> {                                                       \
    static constexpr std::string_view tag = TAG;                            \
    static constexpr std::string_view open = "{\"t\":\"" TAG "\"";          \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__);            \
  }

// Like LW_MESSAGE, this specialises a template of this namespace; it gives the family's name for
// error texts.
#define LW_FAMILY(V, NAME)                            \
  template <>                                         \
  struct Family<V> {                                  \
    static constexpr std::string_view name = NAME;    \
  }

namespace lw::protocol::spec {

// MonitorInfo has no tag of its own; it appears only as an element of the monitors list.
LW_MESSAGE(MonitorInfo, "", LW_FIELD(MonitorInfo, index), LW_FIELD(MonitorInfo, name),
           LW_FIELD(MonitorInfo, width), LW_FIELD(MonitorInfo, height),
           LW_FIELD(MonitorInfo, primary));

namespace he = host_event;
LW_MESSAGE(he::Resize, "resize", LW_FIELD(he::Resize, width), LW_FIELD(he::Resize, height));
LW_MESSAGE(he::Clipboard, "clipboard", LW_FIELD(he::Clipboard, text));
// list is a vector of MonitorInfo, whose members follow the record shape above.
LW_MESSAGE(he::Monitors, "monitors", LW_FIELD(he::Monitors, list), LW_FIELD(he::Monitors, active));
LW_MESSAGE(he::Stats, "stats", LW_FIELD(he::Stats, fps), LW_FIELD(he::Stats, quality),
           LW_FIELD(he::Stats, kbps));
// error is optional but declared with plain LW_FIELD, so a none value is not left out.
LW_MESSAGE(he::HostOptions, "host_options", LW_FIELD(he::HostOptions, blank_screen_on_connect),
           LW_FIELD(he::HostOptions, lock_after_disconnect),
           LW_FIELD(he::HostOptions, screen_blanking_supported),
           LW_FIELD(he::HostOptions, auto_lock_supported), LW_FIELD(he::HostOptions, error));
LW_FAMILY(HostEvent, "HostEvent");

namespace vc = viewer_control;
// The same shape serves both ViewerControl and DirectViewer, since both variants hold
// viewer_control::Connect; direct_token and far_end are omitted when none.
LW_MESSAGE(vc::Connect, "connect", LW_FIELD(vc::Connect, id), LW_FIELD_OMITTED_WHEN_NONE(vc::Connect, direct_token),
           LW_FIELD_OMITTED_WHEN_NONE(vc::Connect, far_end));
LW_MESSAGE(vc::Auth, "auth", LW_FIELD(vc::Auth, proof), LW_FIELD(vc::Auth, second_factor_proof));
LW_FAMILY(ViewerControl, "ViewerControl");

namespace dv = direct_viewer;
LW_MESSAGE(dv::Pake, "pake", LW_FIELD(dv::Pake, share));
LW_MESSAGE(dv::PakeConfirm, "pake_confirm", LW_FIELD(dv::PakeConfirm, index), LW_FIELD(dv::PakeConfirm, confirm),
           LW_FIELD(dv::PakeConfirm, second_factor_proof));
LW_FAMILY(DirectViewer, "DirectViewer");

namespace dh = direct_host;
// A record with an empty tag, used as the element type of PakeReply's answers.
LW_MESSAGE(dh::PakeAnswer, "", LW_FIELD(dh::PakeAnswer, share), LW_FIELD(dh::PakeAnswer, confirm));
LW_MESSAGE(dh::PakeReply, "pake_reply", LW_FIELD(dh::PakeReply, answers));
LW_FAMILY(DirectHost, "DirectHost");

namespace vi = viewer_input;
LW_MESSAGE(vi::MouseMove, "mouse_move", LW_FIELD(vi::MouseMove, x), LW_FIELD(vi::MouseMove, y));
LW_MESSAGE(vi::MouseButton, "mouse_button", LW_FIELD(vi::MouseButton, button),
           LW_FIELD(vi::MouseButton, down));
LW_MESSAGE(vi::Wheel, "wheel", LW_FIELD(vi::Wheel, dx), LW_FIELD(vi::Wheel, dy));
LW_MESSAGE(vi::Key, "key", LW_FIELD(vi::Key, code), LW_FIELD(vi::Key, key),
           LW_FIELD(vi::Key, down));
LW_MESSAGE(vi::Text, "text", LW_FIELD(vi::Text, text));
LW_MESSAGE(vi::Ack, "ack", LW_FIELD(vi::Ack, seq));
LW_MESSAGE(vi::Clipboard, "clipboard", LW_FIELD(vi::Clipboard, text));
// No fields: fields becomes an empty tuple, so only the open text carries anything.
LW_MESSAGE(vi::Refresh, "refresh");
LW_MESSAGE(vi::SelectMonitor, "select_monitor", LW_FIELD(vi::SelectMonitor, index));
LW_MESSAGE(vi::GetHostOptions, "get_host_options");
LW_MESSAGE(vi::SetHostOptions, "set_host_options",
           LW_FIELD(vi::SetHostOptions, blank_screen_on_connect),
           LW_FIELD(vi::SetHostOptions, lock_after_disconnect));
LW_MESSAGE(vi::SpecialKey, "special_key", LW_FIELD(vi::SpecialKey, name));
LW_FAMILY(ViewerInput, "ViewerInput");

namespace hs = host_to_server;
LW_MESSAGE(hs::Register, "register", LW_FIELD(hs::Register, id), LW_FIELD(hs::Register, key),
           LW_FIELD(hs::Register, name), LW_FIELD(hs::Register, os),
           LW_FIELD(hs::Register, version));
// In this family only two_factor has a default, so a challenge without it reads as false;
// server_to_viewer::Challenge below declares the same member without a default.
LW_MESSAGE(hs::Challenge, "challenge", LW_FIELD(hs::Challenge, sid), LW_FIELD(hs::Challenge, salt),
           LW_FIELD(hs::Challenge, nonce), LW_FIELD_WITH_DEFAULT(hs::Challenge, two_factor));
LW_MESSAGE(hs::Accept, "accept", LW_FIELD(hs::Accept, sid), LW_FIELD(hs::Accept, width),
           LW_FIELD(hs::Accept, height), LW_FIELD(hs::Accept, name), LW_FIELD(hs::Accept, os));
LW_MESSAGE(hs::Reject, "reject", LW_FIELD(hs::Reject, sid), LW_FIELD(hs::Reject, reason));
LW_MESSAGE(hs::ToViewer, "to_viewer", LW_FIELD(hs::ToViewer, sid), LW_FIELD(hs::ToViewer, msg));
LW_MESSAGE(hs::Close, "close", LW_FIELD(hs::Close, sid), LW_FIELD(hs::Close, reason));
LW_MESSAGE(hs::Ping, "ping");
LW_FAMILY(HostToServer, "HostToServer");

namespace ho = host_owed;
// The tag owed_verdict appears in no other family, and kTags<HostToServer> does not contain it.
LW_MESSAGE(ho::Verdict, "owed_verdict", LW_FIELD(ho::Verdict, sid), LW_FIELD(ho::Verdict, reason));
LW_FAMILY(HostOwed, "HostOwed");

namespace sh = server_to_host;
LW_MESSAGE(sh::Registered, "registered", LW_FIELD(sh::Registered, id),
           LW_FIELD_OMITTED_WHEN_NONE(sh::Registered, direct_token));
// retry_after is the one optional number here; when none it is omitted rather than written as
// null.
LW_MESSAGE(sh::Error, "error", LW_FIELD(sh::Error, message), LW_FIELD_OMITTED_WHEN_NONE(sh::Error, retry_after));
LW_MESSAGE(sh::Incoming, "incoming", LW_FIELD(sh::Incoming, sid), LW_FIELD(sh::Incoming, ip));
LW_MESSAGE(sh::Auth, "auth", LW_FIELD(sh::Auth, sid), LW_FIELD(sh::Auth, proof),
           LW_FIELD(sh::Auth, second_factor_proof));
LW_MESSAGE(sh::FromViewer, "from_viewer", LW_FIELD(sh::FromViewer, sid),
           LW_FIELD(sh::FromViewer, msg));
LW_MESSAGE(sh::ViewerLeft, "viewer_left", LW_FIELD(sh::ViewerLeft, sid));
LW_MESSAGE(sh::Pong, "pong");
LW_FAMILY(ServerToHost, "ServerToHost");

namespace sv = server_to_viewer;
// Tags repeat across families (challenge, error, auth, clipboard), but kTags is built per family,
// and within each family every tag is distinct.
LW_MESSAGE(sv::Challenge, "challenge", LW_FIELD(sv::Challenge, salt),
           LW_FIELD(sv::Challenge, nonce), LW_FIELD(sv::Challenge, two_factor));
LW_MESSAGE(sv::Accepted, "accepted", LW_FIELD(sv::Accepted, width), LW_FIELD(sv::Accepted, height),
           LW_FIELD(sv::Accepted, name), LW_FIELD(sv::Accepted, os));
LW_MESSAGE(sv::Rejected, "rejected", LW_FIELD(sv::Rejected, reason));
LW_MESSAGE(sv::Error, "error", LW_FIELD(sv::Error, message));
LW_MESSAGE(sv::Host, "host", LW_FIELD(sv::Host, msg));
LW_MESSAGE(sv::Closed, "closed", LW_FIELD(sv::Closed, reason));
LW_FAMILY(ServerToViewer, "ServerToViewer");

// The family's tags in declaration order.
template <class V, std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> tags_of(std::index_sequence<I...>) {
  return {Message<std::variant_alternative_t<I, V>>::tag...};
}
template <class V>
inline constexpr auto kTags = tags_of<V>(std::make_index_sequence<std::variant_size_v<V>>{});

}  // namespace lw::protocol::spec
