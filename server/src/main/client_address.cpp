/*
 * Joins the entries of all forwarded values into one list and walks it from the end, past the
 * trusted proxies, to the first address that is not one. Whatever cannot be read leads back to the
 * peer.
 */
#include "main/client_address.hpp"

#include <algorithm>

#include "main/settings.hpp"

namespace parlowind::main {

namespace {

bool visible_ascii(const std::string& value) {
    // Bytes from 0x80 up fail whether char is signed or not.
    return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); });
}

}  // namespace

boost::asio::ip::address client_address(const boost::asio::ip::address& peer,
                                        const std::vector<std::string>& forwarded_for,
                                        const std::vector<boost::asio::ip::address>& trusted_proxies) {
    auto trusted = [&](const boost::asio::ip::address& a) {
        return std::find(trusted_proxies.begin(), trusted_proxies.end(), a) != trusted_proxies.end();
    };
    if (!trusted(peer) || forwarded_for.empty()) return peer;

    std::vector<std::string_view> entries;
    for (const auto& value : forwarded_for) {
        if (!visible_ascii(value)) return peer;
        std::string_view rest = value;
        for (;;) {
            auto comma = rest.find(',');
            entries.push_back(trim(rest.substr(0, comma)));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    std::optional<boost::asio::ip::address> leftmost;
    // With proxies P and Q trusted, "A, B, Q" from peer P gives B. A is not even parsed, so
    // nonsense there changes nothing.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        auto ip = parse_ip(*it);
        if (!ip) return peer;
        if (!trusted(*ip)) return *ip;
        leftmost = ip;
    }
    // Every hop was one of our proxies: the first of them is the best we know.
    return leftmost ? *leftmost : peer;
}

}  // namespace parlowind::main
