/*
 * Builds TURN credentials that can be checked by recomputing them from the shared secret, so
 * nothing is stored here. The expiry goes into the user name, and that name is then signed.
 */
#include "main/turn_credentials.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <limits>
#include <stdexcept>

namespace parlowind::main {

std::string hmac_sha1_base64(std::string_view key, std::string_view message) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    // An empty key is allowed; HMAC wants a non-null pointer for it.
    static const unsigned char kEmpty = 0;
    const void* key_ptr = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
    if (HMAC(EVP_sha1(), key_ptr, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
             message.size(), digest, &digest_len) == nullptr) {
        throw std::runtime_error("HMAC-SHA1 failed");
    }
    // EVP_EncodeBlock also writes a final NUL, hence the extra byte. A 20-byte SHA-1 digest needs
    // 4 * (22 / 3) = 28 characters, so 29 are reserved and 28 kept.
    std::string out(4 * ((digest_len + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(digest_len));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::uint64_t turn_expiry(std::uint64_t now_unix, std::uint64_t ttl) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // Compared by subtraction because now_unix + ttl could itself wrap before the test.
    return ttl > kMax - now_unix ? kMax : now_unix + ttl;
}

TurnCredentials make_turn_credentials(std::string_view secret, std::uint64_t now_unix, std::uint64_t ttl) {
    TurnCredentials c;
    c.username = std::to_string(turn_expiry(now_unix, ttl)) + ":parlowind";
    // The name must be complete first, as the signature covers all of it, suffix included.
    c.credential = hmac_sha1_base64(secret, c.username);
    return c;
}

}  // namespace parlowind::main
