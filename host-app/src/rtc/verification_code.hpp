#pragma once
// The session verification code: a short text both people compare by voice. It is taken
// from the DTLS fingerprints of the two session descriptions, so it matches on both sides
// exactly when each side sees the other's real certificate.

#include <optional>
#include <string>
#include <string_view>

namespace parlowind::rtc {

// The first "a=fingerprint:sha-256 " line of an SDP text, without colons, upper case.
std::optional<std::string> sdp_fingerprint(std::string_view sdp);

// "XXXX·XXXX" from the local and the remote description; none when either has no
// SHA-256 fingerprint. The same code whichever side is local.
std::optional<std::string> session_sas(std::string_view local_sdp, std::string_view remote_sdp);

// Appends two upper-case hex digits per byte, high nibble first.
void push_hex_upper(std::string_view bytes, std::string& out);

}  // namespace parlowind::rtc
