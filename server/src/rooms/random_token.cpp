#include <stdexcept>

#include <openssl/rand.h>

#include "rooms/rooms.hpp"

namespace parlowind::rooms {

std::string random_token(std::size_t n) {
    std::string bytes(n, '\0');
    // OpenSSL's generator: per-thread DRBGs seeded and reseeded from the operating system.
    if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
        throw std::runtime_error("secure random generator failed");
    }
    std::string out;
    out.reserve(n);
    for (char c : bytes) out.push_back(kTokenAlphabet[static_cast<unsigned char>(c) % kTokenAlphabet.size()]);
    return out;
}

}  // namespace parlowind::rooms
