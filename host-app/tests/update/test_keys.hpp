#pragma once
// Ed25519 key pairs made for one test, and signing in the installer's trailer format.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace parlowind::app::test {

struct TestKey {
    std::string private_pem;
    std::string public_pem;

    static TestKey generate();
    // 64-byte signature of `data`.
    std::vector<uint8_t> sign(const std::vector<uint8_t>& data) const;
    // data + signature + trailer mark, as the release script writes an installer.
    std::vector<uint8_t> signed_file(const std::vector<uint8_t>& data) const;
    // The private key written where the release script can read it.
    void write_private(const std::filesystem::path& path) const;
};

// A public key of another kind (P-256), in PEM.
std::string ec_public_pem();

std::vector<uint8_t> bytes_of(const std::string& s);
std::vector<uint8_t> read_file(const std::filesystem::path& path);

}  // namespace parlowind::app::test
