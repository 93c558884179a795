#include "app/installer_signature_linux.hpp"

#include <cstring>
#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace parlowind::app {

namespace {

struct PkeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioDeleter {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool only_whitespace(std::string_view s) {
    return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

Result<void> verify_installer_signature(std::span<const uint8_t> file, std::string_view publisher_key_pem) {
    // Fail closed: a build without a key starts no installer at all.
    if (only_whitespace(publisher_key_pem)) return make_error("no publisher key");

    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(publisher_key_pem.data(), static_cast<int>(publisher_key_pem.size())));
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        ERR_clear_error();  // leave no stale entry for the next OpenSSL user on this thread
        return make_error("publisher key is not an Ed25519 public key");
    }

    const std::size_t trailer = kSignatureBytes + kSignatureMagic.size();
    if (file.size() < trailer ||
        std::memcmp(file.data() + file.size() - kSignatureMagic.size(), kSignatureMagic.data(), kSignatureMagic.size()) != 0) {
        return make_error("unsigned");
    }
    const std::size_t content = file.size() - trailer;
    const uint8_t* signature = file.data() + content;

    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    // Ed25519 hashes internally: no digest is named, and the message goes in one piece.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        ERR_clear_error();
        return make_error("signature check could not start");
    }
    if (EVP_DigestVerify(ctx.get(), signature, kSignatureBytes, file.data(), content) != 1) {
        ERR_clear_error();
        return make_error("signature does not match");
    }
    return ok_result();
}

std::optional<std::string> installer_version(std::span<const uint8_t> file) {
    const std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
    if (!text.starts_with(kVersionLineStart)) return std::nullopt;
    // A version is one short line; no file name could hold a longer one.
    const std::string_view rest = text.substr(kVersionLineStart.size(), 256);
    const auto end = rest.find('\n');
    if (end == std::string_view::npos || end == 0) return std::nullopt;
    return std::string(rest.substr(0, end));
}

}  // namespace parlowind::app
