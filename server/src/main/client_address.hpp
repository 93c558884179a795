#pragma once
// Which address a room creation is counted against.

#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace parlowind::main {

// The peer's address, unless the peer is a trusted proxy: then the right-most entry of the
// "x-forwarded-for" values (all occurrences, in order) that is not itself a trusted proxy,
// which is the address the proxy saw (entries further left are the client's own words).
// Any value that is not visible ASCII and tabs, or an entry that does not read as an
// address, leaves the peer's address.
boost::asio::ip::address client_address(const boost::asio::ip::address& peer,
                                        const std::vector<std::string>& forwarded_for,
                                        const std::vector<boost::asio::ip::address>& trusted_proxies);

}  // namespace parlowind::main
