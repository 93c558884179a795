#pragma once
// Whether the viewer's DTLS certificate is the one its answer names. The WebRTC engine takes any
// certificate in the handshake, so this side compares the answer's "a=fingerprint" lines with
// the digest of the certificate the handshake brought. Without that check the verification
// code (made from the answer's text) would look fine with anyone sitting in between.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace parlowind::rtc {

// One "a=fingerprint:{hash} {value}" line of a description (session or media level).
struct NamedFingerprint {
    std::string hash;   // lower case, e.g. "sha-256"
    std::string value;  // as the verification code reads it: ":" removed, upper case
    bool operator==(const NamedFingerprint&) const = default;
};

// Every fingerprint line of an SDP text, in text order.
std::vector<NamedFingerprint> sdp_fingerprints(std::string_view sdp);

// The digest of a PEM certificate (its DER bytes) with a hash named as in SDP ("sha-1",
// "sha-224", "sha-256", "sha-384", "sha-512", any case): upper-case hex without separators.
// None for another hash name or a text that holds no certificate.
std::optional<std::string> certificate_fingerprint(std::string_view pem, std::string_view hash);

// Ok when `certificate_pem` is the certificate `sdp` names: it has at least one SHA-256 line
// (the verification code is made from one), and every line whose hash is known here names the
// certificate's digest; lines of other hashes are passed over. The error tells what failed.
Result<void> check_certificate(std::string_view sdp, std::string_view certificate_pem);

}  // namespace parlowind::rtc
