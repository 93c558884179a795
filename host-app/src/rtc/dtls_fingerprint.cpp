/*
 * Parses the fingerprint lines of an SDP text, digests a PEM certificate, and decides whether the
 * two agree. sdp_fingerprints and certificate_fingerprint both yield upper-case hex without
 * colons, so check_certificate can compare them with plain string equality. Nothing is kept
 * between calls, and failures come back as empty optionals or error results.
 */
#include "rtc/dtls_fingerprint.hpp"

#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "common/ascii_text.hpp"
#include "rtc/verification_code.hpp"

namespace parlowind::rtc {

namespace {

constexpr std::string_view kAttribute = "a=fingerprint:";
constexpr std::string_view kSha256 = "sha-256";

// The name is lowered first, so "SHA-256" and "sha-256" give the same digest. Null means the hash
// is unknown, which certificate_fingerprint passes on as an empty result.
const EVP_MD* digest_named(std::string_view hash) {
    auto name = ascii_lower(hash);
    if (name == "sha-1") return EVP_sha1();
    if (name == "sha-224") return EVP_sha224();
    if (name == "sha-256") return EVP_sha256();
    if (name == "sha-384") return EVP_sha384();
    if (name == "sha-512") return EVP_sha512();
    return nullptr;
}

}  // namespace

std::vector<NamedFingerprint> sdp_fingerprints(std::string_view sdp) {
    std::vector<NamedFingerprint> out;
    size_t pos = 0;
    // A text that ends in a newline gives one more, empty line at pos == size; it matches nothing
    // and the loop then breaks.
    while (pos <= sdp.size()) {
        size_t lf = sdp.find('\n', pos);
        std::string_view line = sdp.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
        // Lines end as the verification code reads them.
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with(kAttribute)) {
            line.remove_prefix(kAttribute.size());
            size_t space = line.find(' ');
            NamedFingerprint fp;
            // Without a space the whole rest becomes the hash name and the value stays empty. An
            // empty value equals no digest, so check_certificate refuses such a line when it knows
            // the hash.
            fp.hash = ascii_lower(line.substr(0, space));
            if (space != std::string_view::npos) {
                for (char c : line.substr(space + 1)) {
                    if (c == ':') continue;
                    // For example "ab:0C" is stored as "AB0C".
                    fp.value.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
                }
            }
            out.push_back(std::move(fp));
        }
        if (lf == std::string_view::npos) break;
        pos = lf + 1;
    }
    return out;
}

std::optional<std::string> certificate_fingerprint(std::string_view pem, std::string_view hash) {
    const EVP_MD* md = digest_named(hash);
    if (!md || pem.empty()) return std::nullopt;
    // The BIO reads the caller's bytes in place rather than copying them, so pem has to stay valid
    // until the certificate is parsed.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  &BIO_free);
    if (!bio) return std::nullopt;
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                     &X509_free);
    if (!cert) return std::nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (X509_digest(cert.get(), md, digest, &size) != 1) return std::nullopt;
    std::string out;
    push_hex_upper(std::string_view(reinterpret_cast<const char*>(digest), size), out);
    return out;
}

Result<void> check_certificate(std::string_view sdp, std::string_view certificate_pem) {
    // Run first to prove that the PEM text parses, so that an empty result in the loop points to
    // the hash name and not to the certificate.
    if (!certificate_fingerprint(certificate_pem, kSha256)) return make_error("the viewer showed no certificate");
    bool sha256_named = false;
    for (const auto& named : sdp_fingerprints(sdp)) {
        auto actual = certificate_fingerprint(certificate_pem, named.hash);
        if (!actual) continue;  // a hash this side does not know
        // One wrong line is enough to refuse, even if another line has already matched.
        if (*actual != named.value) {
            return make_error("the viewer's certificate is not the one its answer names (" + named.hash + ")");
        }
        sha256_named |= named.hash == kSha256;
    }
    if (!sha256_named) return make_error("the answer names no SHA-256 fingerprint");
    return ok_result();
}

}  // namespace parlowind::rtc
