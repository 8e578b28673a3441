// UDP helpers shared by LAN discovery and wake-on-LAN.
#pragma once

#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/result.h"

namespace lw::net {

// A UDP socket bound to 0.0.0.0 port 0; the error is the system's text.
Result<boost::asio::ip::udp::socket> bind_any_udp(const boost::asio::any_io_executor& executor);

template <class ExecutionContext>
  requires requires(ExecutionContext& c) { c.get_executor(); }
Result<boost::asio::ip::udp::socket> bind_any_udp(ExecutionContext& context) {
  return bind_any_udp(context.get_executor());
}

// The local IPv4 address this machine would use to reach `to`: a UDP socket
// connected (nothing is sent) to `to` port 9. None when any step fails.
std::optional<boost::asio::ip::address_v4> probe_local_ipv4(const boost::asio::ip::address& to);

}  // namespace lw::net
