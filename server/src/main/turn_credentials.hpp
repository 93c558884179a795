#pragma once
// Time-limited TURN credentials: the user name is the expiry in Unix seconds followed by
// ":parlowind", the credential the Base64 of its HMAC-SHA1 keyed with the shared secret.

#include <cstdint>
#include <string>
#include <string_view>

namespace parlowind::main {

struct TurnCredentials {
    std::string username;
    std::string credential;
};

// Base64 (standard alphabet, "=" padding) of the HMAC-SHA1 of `message` keyed with `key`.
std::string hmac_sha1_base64(std::string_view key, std::string_view message);

// now_unix + ttl, saturated at the top of the range so a huge TTL cannot wrap into the past.
std::uint64_t turn_expiry(std::uint64_t now_unix, std::uint64_t ttl);

TurnCredentials make_turn_credentials(std::string_view secret, std::uint64_t now_unix, std::uint64_t ttl);

}  // namespace parlowind::main
