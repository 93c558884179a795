/*
 * Reads settings from the environment and parses them into ports, lifetimes, lists and addresses.
 * Text enters through env_var, which drops anything that is not UTF-8, and the parsers take the
 * optional result, so an unset variable and an unreadable one look the same. Bad numbers fall back
 * to a default and bad proxy entries are skipped, while a bad listen address is reported to the
 * caller.
 */
#include "main/settings.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <limits>

namespace parlowind::main {

// Reads one sequence at a time: the lead byte gives the length and the first bits, and each
// following byte adds six. C3 A9 starts with 3, then 3 * 64 + 0x29 gives U+00E9. C0 80 gives 0,
// which is overlong for two bytes and fails.
bool is_valid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t n = text.size(), i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            // A continuation byte without a lead, or a byte from F8 upwards, cannot start a
            // sequence.
            return false;
        }
        // A sequence cut off by the end of the text fails here, before the loop could read past
        // it.
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// Some values go into JSON replies, and nlohmann's dump throws by default on text that is not
// UTF-8. The text is copied because a later change to the environment may invalidate getenv's
// pointer.
std::optional<std::string> env_var(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    std::string text(v);
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

// For settings where an empty value must act like an unset one.
std::optional<std::string> env_var_nonempty(const char* name) {
    auto v = env_var(name);
    if (v && v->empty()) return std::nullopt;
    return v;
}

// Takes digits with at most one leading "+"; a minus sign, a space or a lone "+" gives none.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the value cannot wrap. With 1844674407370955161 so far, a
        // further 5 just reaches the 64-bit maximum and passes, while a 6 is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (value > max) return std::nullopt;
    return value;
}

// "70000" and "abc" both give the default. "0" is accepted, and binding to it lets the system
// choose the port.
std::uint16_t parse_port(const std::optional<std::string>& text) {
    if (!text) return kDefaultPort;
    auto v = parse_unsigned(*text, 65535);
    return v ? static_cast<std::uint16_t>(*v) : kDefaultPort;
}

// The full 64-bit range is accepted, including 0; only text that does not parse gives the default.
std::uint64_t parse_turn_ttl(const std::optional<std::string>& text) {
    if (!text) return kDefaultTurnTtl;
    auto v = parse_unsigned(*text, std::numeric_limits<std::uint64_t>::max());
    return v ? *v : kDefaultTurnTtl;
}

// Returns a view into the caller's text, so that text must outlive the result.
std::string_view trim(std::string_view text) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// Empty items are dropped: "a, ,b," gives "a" and "b". Without a comma, find returns npos and
// substr takes the whole rest, which is then the last item.
std::vector<std::string> parse_origins(const std::optional<std::string>& text) {
    std::vector<std::string> out;
    if (!text) return out;
    std::string_view rest = *text;
    for (;;) {
        auto comma = rest.find(',');
        auto item = trim(rest.substr(0, comma));
        if (!item.empty()) out.emplace_back(item);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

std::optional<boost::asio::ip::address> parse_ip(std::string_view text) {
    // inet_pton needs a null-terminated string, which a view does not promise.
    std::string s(text);
    unsigned char buf[16];
    // inet_pton is strict (no leading zeros, no names, no brackets), unlike the lenient
    // inet_aton forms.
    if (::inet_pton(AF_INET, s.c_str(), buf) == 1) {
        boost::asio::ip::address_v4::bytes_type b;
        std::copy(buf, buf + 4, b.begin());
        return boost::asio::ip::address(boost::asio::ip::address_v4(b));
    }
    if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) {
        boost::asio::ip::address_v6::bytes_type b;
        std::copy(buf, buf + 16, b.begin());
        return boost::asio::ip::address(boost::asio::ip::address_v6(b));
    }
    return std::nullopt;
}

std::vector<boost::asio::ip::address> parse_trusted_proxies(const std::optional<std::string>& text) {
    std::vector<boost::asio::ip::address> out;
    for (const auto& item : parse_origins(text)) {
        if (auto ip = parse_ip(item)) out.push_back(*ip);
    }
    return out;
}

ListenAddress parse_listen_address(std::string_view host, std::uint16_t port) {
    ListenAddress result;
    std::optional<boost::asio::ip::address> ip;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        auto inner = host.substr(1, host.size() - 2);
        ip = parse_ip(inner);
        if (ip && !ip->is_v6()) ip.reset();
    } else {
        ip = parse_ip(host);
        if (ip && !ip->is_v4()) ip.reset();
    }
    if (!ip) {
        result.error = "invalid socket address syntax";
        return result;
    }
    result.endpoint = boost::asio::ip::tcp::endpoint(*ip, port);
    return result;
}

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint) {
    auto addr = endpoint.address();
    // The brackets keep the colons of the address apart from the one before the port, as in
    // "[::1]:8080".
    if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(endpoint.port());
    return addr.to_string() + ":" + std::to_string(endpoint.port());
}

// Only the exact text "1" turns this on; "true" or "1 " leaves it off.
bool parse_web_host(const std::optional<std::string>& text) { return text && *text == "1"; }

}  // namespace parlowind::main
