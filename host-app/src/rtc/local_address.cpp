/*
 * Finds the local IPv4 address the system would use to reach a given IPv4 address, by connecting a
 * UDP socket to it; any failure gives none instead of an exception.
 */
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "rtc/viewer_link.hpp"

namespace parlowind::rtc {

std::optional<std::string> local_ip_address(std::string_view probe_address) {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    auto probe = asio::ip::make_address(std::string(probe_address), ec);
    if (ec || !probe.is_v4()) return std::nullopt;
    // Every socket call below is synchronous, so this context is never run.
    asio::io_context io;
    asio::ip::udp::socket socket(io);
    // Connecting a UDP socket only picks the route and the local address; nothing is sent.
    socket.open(asio::ip::udp::v4(), ec);
    if (ec) return std::nullopt;
    socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    if (ec) return std::nullopt;
    socket.connect(asio::ip::udp::endpoint(probe, 80), ec);
    if (ec) return std::nullopt;
    auto local = socket.local_endpoint(ec);
    if (ec) return std::nullopt;
    return local.address().to_string();
}

}  // namespace parlowind::rtc
