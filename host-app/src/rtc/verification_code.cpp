#include "rtc/verification_code.hpp"

#include <algorithm>
#include <array>

#include <openssl/evp.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace parlowind::rtc {

namespace {

constexpr std::string_view kPrefix = "a=fingerprint:sha-256 ";

// Full Unicode upper case, so that a page computing the code from the same text agrees
// even on stray non-ASCII bytes; the usual hex-only line takes the quick path.
std::string to_upper(std::string_view text) {
    bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        return out;
    }
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toUpper(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace

std::optional<std::string> sdp_fingerprint(std::string_view sdp) {
    size_t pos = 0;
    for (;;) {
        size_t lf = sdp.find('\n', pos);
        std::string_view line = sdp.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
        // A line ended by a line feed loses a carriage return before it; the last line keeps it.
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with(kPrefix)) {
            while (line.starts_with(kPrefix)) line.remove_prefix(kPrefix.size());
            std::string rest;
            rest.reserve(line.size());
            for (char c : line) {
                if (c != ':') rest.push_back(c);
            }
            return to_upper(rest);
        }
        if (lf == std::string_view::npos) return std::nullopt;
        pos = lf + 1;
    }
}

void push_hex_upper(std::string_view bytes, std::string& out) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
}

std::optional<std::string> session_sas(std::string_view local_sdp, std::string_view remote_sdp) {
    auto fa = sdp_fingerprint(local_sdp);
    if (!fa) return std::nullopt;
    auto fb = sdp_fingerprint(remote_sdp);
    if (!fb) return std::nullopt;
    // std::string compares bytes as unsigned and puts a prefix first; equal keeps local low.
    const std::string& low = (*fb < *fa) ? *fb : *fa;
    const std::string& high = (*fb < *fa) ? *fa : *fb;
    std::string joined = low + high;

    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(joined.data(), joined.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length < 4) {
        return std::nullopt;
    }
    std::string hex;
    push_hex_upper(std::string_view(reinterpret_cast<const char*>(digest.data()), 4), hex);
    return hex.substr(0, 4) + "\u00B7" + hex.substr(4, 4);
}

}  // namespace parlowind::rtc
