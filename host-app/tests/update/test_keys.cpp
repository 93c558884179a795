/*
 * Makes throwaway key pairs with OpenSSL and keeps them as PEM text, so tests hold plain strings
 * instead of OpenSSL objects. Signing parses the private PEM again on each call, and a signed file
 * is the data with that signature and the trailer mark appended. A failure to make a key, write
 * PEM or sign is thrown as std::runtime_error, which ends the test.
 */
#include "test_keys.hpp"

#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "app/installer_signature_linux.hpp"

namespace parlowind::app::test {

namespace {

struct PkeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioDeleter {
    void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

std::string pem_of(EVP_PKEY* key, bool private_part) {
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
    int ok = private_part ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                          : PEM_write_bio_PUBKEY(bio.get(), key);
    if (ok != 1) throw std::runtime_error("PEM write failed");
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    // The BIO owns the bytes behind `data` and is freed on return, so they are copied out here.
    return std::string(data, static_cast<size_t>(n));
}

Pkey read_private(const std::string& pem) {
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    // Null if the text does not parse; sign() checks for that.
    return Pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

}  // namespace

TestKey TestKey::generate() {
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key) throw std::runtime_error("Ed25519 key generation failed");
    return TestKey{pem_of(key.get(), true), pem_of(key.get(), false)};
}

std::vector<uint8_t> TestKey::sign(const std::vector<uint8_t>& data) const {
    Pkey key = read_private(private_pem);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::vector<uint8_t> signature(kSignatureBytes);
    size_t length = signature.size();
    // Ed25519 does its own hashing, so no digest is named and the whole message goes in one call.
    // `length` goes in as the buffer's room and comes back as the bytes written.
    if (!key || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &length, data.data(), data.size()) != 1 || length != kSignatureBytes) {
        throw std::runtime_error("Ed25519 signing failed");
    }
    return signature;
}

std::vector<uint8_t> TestKey::signed_file(const std::vector<uint8_t>& data) const {
    std::vector<uint8_t> out = data;
    auto signature = sign(data);
    // The signature covers `data` alone, and the mark comes last, at the very end of the file.
    out.insert(out.end(), signature.begin(), signature.end());
    out.insert(out.end(), kSignatureMagic.begin(), kSignatureMagic.end());
    return out;
}

void TestKey::write_private(const std::filesystem::path& path) const {
    // The temporary stream closes with the statement, so the file is written out before the caller
    // goes on.
    std::ofstream(path, std::ios::binary) << private_pem;
}

std::string ec_public_pem() {
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) throw std::runtime_error("EC key generation failed");
    return pem_of(key.get(), false);
}

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::vector<uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace parlowind::app::test
