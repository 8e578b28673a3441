#include "protocol/codec.h"

namespace lw::protocol {

std::string encode(const HostToServer&) { return {}; }
std::string encode(const ServerToHost&) { return {}; }
std::string encode(const ServerToViewer&) { return {}; }
std::string encode(const ViewerControl&) { return {}; }
std::string encode(const ViewerInput&) { return {}; }
std::string encode(const HostEvent&) { return {}; }

lw::Result<HostToServer> decode_host_to_server(std::string_view) { return lw::fail("not ready"); }
lw::Result<ServerToHost> decode_server_to_host(std::string_view) { return lw::fail("not ready"); }
lw::Result<ServerToViewer> decode_server_to_viewer(std::string_view) { return lw::fail("not ready"); }
lw::Result<ViewerControl> decode_viewer_control(std::string_view) { return lw::fail("not ready"); }
lw::Result<ViewerInput> decode_viewer_input(std::string_view) { return lw::fail("not ready"); }
lw::Result<HostEvent> decode_host_event(std::string_view) { return lw::fail("not ready"); }

std::string_view tag_of(const HostToServer&) { return {}; }
std::string_view tag_of(const ServerToHost&) { return {}; }
std::string_view tag_of(const ServerToViewer&) { return {}; }
std::string_view tag_of(const ViewerControl&) { return {}; }
std::string_view tag_of(const ViewerInput&) { return {}; }
std::string_view tag_of(const HostEvent&) { return {}; }

}  // namespace lw::protocol
