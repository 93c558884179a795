#pragma once
// Reading the program's environment: every value is checked here, as plain functions over
// texts, so that the rules can be tested with tables.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace parlowind::main {

inline constexpr std::uint16_t kDefaultPort = 8095;
inline constexpr std::string_view kDefaultHost = "0.0.0.0";
inline constexpr std::string_view kDefaultStunHost = "stun.l.google.com";
inline constexpr std::string_view kDefaultLanProbe = "8.8.8.8";
inline constexpr std::uint64_t kDefaultTurnTtl = 3600;

bool is_valid_utf8(std::string_view text);

// A variable counts as set when present and valid UTF-8; an empty value counts as set.
std::optional<std::string> env_var(const char* name);
// The same, but an empty value counts as unset.
std::optional<std::string> env_var_nonempty(const char* name);

// A decimal number with an optional leading "+" and nothing else; none when it does not read
// or is above `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

// PORT: 0..65535, else the default.
std::uint16_t parse_port(const std::optional<std::string>& text);

// TURN_TTL: 0..2^64-1, else 3600.
std::uint64_t parse_turn_ttl(const std::optional<std::string>& text);

// ALLOWED_ORIGINS: split at ",", trimmed, empty items dropped.
std::vector<std::string> parse_origins(const std::optional<std::string>& text);

// PARLOWIND_TRUSTED_PROXIES: comma-separated IP addresses; unreadable items are skipped.
std::vector<boost::asio::ip::address> parse_trusted_proxies(const std::optional<std::string>& text);

// "host:port" read as a socket address: an IPv4 literal, or an IPv6 literal in brackets.
// No name is looked up. On failure, the error holds the cause's description.
struct ListenAddress {
    std::optional<boost::asio::ip::tcp::endpoint> endpoint;
    std::string error;
};
ListenAddress parse_listen_address(std::string_view host, std::uint16_t port);

// An endpoint written as text, an IPv6 address in brackets.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

// PARLOWIND_WEB_HOST: exactly "1".
bool parse_web_host(const std::optional<std::string>& text);

// An IP address literal (no brackets, no port), as the standard parser reads it.
std::optional<boost::asio::ip::address> parse_ip(std::string_view text);

// White space around a text removed.
std::string_view trim(std::string_view text);

}  // namespace parlowind::main
