// The JSON text form of every message family.
//
// Encoders write the canonical compact form: "t" first, then every member in
// declaration order, absent optionals as null, no white space. They cannot fail.
//
// Decoders take the whole text of one websocket text frame. They accept the tag
// anywhere in the object, skip members the variant does not have and refuse a
// member given twice, values of the wrong kind or range, nesting deeper than
// 127 levels and anything but white space after the object. The error is one
// plain sentence naming the fault and, where there is one, the member.
// The codec sets no size limit: the websocket connections cap message size.
// Members no reader uses are skipped while parsing and cost no memory.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "protocol/messages.h"

namespace lw::protocol {

std::string encode(const HostToServer& msg);
std::string encode(const HostOwed& msg);
std::string encode(const ServerToHost& msg);
std::string encode(const ServerToViewer& msg);
std::string encode(const ViewerControl& msg);
std::string encode(const ViewerInput& msg);  // the inner msg of from_viewer
std::string encode(const HostEvent& msg);    // the inner msg of to_viewer and host
std::string encode(const DirectViewer& msg);
std::string encode(const DirectHost& msg);

lw::Result<HostToServer> decode_host_to_server(std::string_view text);      // server
lw::Result<HostOwed> decode_host_owed(std::string_view text);               // server
lw::Result<ServerToHost> decode_server_to_host(std::string_view text);      // host agent
lw::Result<ServerToViewer> decode_server_to_viewer(std::string_view text);  // tests, tools
lw::Result<ViewerControl> decode_viewer_control(std::string_view text);     // server
lw::Result<ViewerInput> decode_viewer_input(std::string_view text);         // server
lw::Result<HostEvent> decode_host_event(std::string_view text);             // tests, tools
lw::Result<DirectViewer> decode_direct_viewer(std::string_view text);       // the host's end of a direct channel
lw::Result<DirectHost> decode_direct_host(std::string_view text);           // tests, tools

// The variant's tag, e.g. "to_viewer", "mouse_move"; handy for log lines.
std::string_view tag_of(const HostToServer& msg);
std::string_view tag_of(const HostOwed& msg);
std::string_view tag_of(const ServerToHost& msg);
std::string_view tag_of(const ServerToViewer& msg);
std::string_view tag_of(const ViewerControl& msg);
std::string_view tag_of(const ViewerInput& msg);
std::string_view tag_of(const HostEvent& msg);
std::string_view tag_of(const DirectViewer& msg);
std::string_view tag_of(const DirectHost& msg);

}  // namespace lw::protocol
