/*
 * Holds the checks and computations for admitting a WebSocket client: the upgrade request's method
 * and headers, its origin, its query fields, the accept key for the reply, and the comparison of
 * secrets. The functions share no state and send nothing; a refusal is returned as a status and
 * text for the caller to act on. Header and query views point into the caller's data and must not
 * outlive it.
 */
#include "signaling/admission.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace parlowind::signaling {

namespace http = boost::beast::http;

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Form decoding: "+" is a space; a malformed "%" escape stays as it is.
std::string form_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            // The result isn't scanned again, so "%2B" gives a literal "+" and not a space, and
            // "%252B" gives "%2B".
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// ASCII only and independent of the locale, which is enough for header names and tokens.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A header value that is text at all: visible ASCII, space and tab only.
bool is_text_value(std::string_view v) {
    for (char ch : v) {
        auto c = static_cast<unsigned char>(ch);
        if (!((c >= 0x20 && c < 0x7f) || c == '\t')) return false;
    }
    return true;
}

// The first value of a header, when the header is present.
std::optional<std::string_view> first_value(const http::request<http::string_body>& req, http::field f) {
    auto it = req.find(f);
    if (it == req.end()) return std::nullopt;
    // A view into the request: it dangles once the request is changed or destroyed.
    return std::string_view(it->value().data(), it->value().size());
}

bool header_equals(const http::request<http::string_body>& req, http::field f, std::string_view want) {
    auto v = first_value(req, f);
    return v && iequals(*v, want);
}

bool header_has_token(const http::request<http::string_body>& req, http::field f, std::string_view token) {
    auto v = first_value(req, f);
    // One byte outside plain text rules out the whole value, even if a matching token stands
    // beside it.
    if (!v || !is_text_value(*v)) return false;
    std::string_view rest = *v;
    for (;;) {
        auto comma = rest.find(',');
        // Items are compared whole after trimming: "keep-alive, Upgrade" contains "upgrade", but
        // "upgrades" doesn't. Without a comma, substr takes all that is left, so the last item is
        // tested before the loop ends.
        if (iequals(trim(rest.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) return false;
        rest.remove_prefix(comma + 1);
    }
}

}  // namespace

std::string_view target_query(std::string_view target) {
    auto q = target.find('?');
    return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

// Splits at "&" and "=" before decoding, so an encoded "&" or "=" stays part of its value. Empty
// pairs are skipped and neither field is required here: one that is missing stays unset.
QueryResult parse_ws_query(std::string_view query) {
    WsQuery result;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        std::string key = form_decode(pair.substr(0, eq));
        // A key without "=" counts as present with an empty value, which differs from being
        // absent.
        std::string value = eq == std::string_view::npos ? std::string{} : form_decode(pair.substr(eq + 1));
        std::optional<std::string>* slot = nullptr;
        if (key == "role") slot = &result.role;
        else if (key == "token") slot = &result.token;
        // Unknown keys are ignored, even when repeated; only role and token are checked for
        // duplicates.
        if (!slot) continue;
        // A second occurrence fails the whole query even with an equal value, so "role=a&role=a"
        // yields an error and no fields.
        if (slot->has_value()) return QueryResult{std::nullopt, "duplicate field `" + key + "`"};
        *slot = std::move(value);
    }
    return QueryResult{result, {}};
}

std::optional<Refusal> check_upgrade_request(const http::request<http::string_body>& req) {
    // Beast writes the version as major * 10 + minor, so HTTP/1.1 is 11 and 20 stands for HTTP/2.
    if (req.version() >= 20) {
        // Over HTTP/2 a WebSocket is an extended CONNECT, which this server does not offer.
        if (req.method() != http::verb::connect)
            return Refusal{http::status::method_not_allowed, "Request method must be `CONNECT`"};
        return Refusal{http::status::upgrade_required,
                       "WebSocket request couldn't be upgraded since no upgrade state was present"};
    }
    // The first failed check decides the answer, so changing the order changes which status and
    // text a request with several faults receives.
    if (req.method() != http::verb::get) return Refusal{http::status::method_not_allowed, "Request method must be `GET`"};
    if (!header_has_token(req, http::field::connection, "upgrade"))
        return Refusal{http::status::bad_request, "Connection header did not include 'upgrade'"};
    // Unlike Connection, this value must match as a whole, without regard to case; a list of
    // protocols is refused.
    if (!header_equals(req, http::field::upgrade, "websocket"))
        return Refusal{http::status::bad_request, "`Upgrade` header did not include 'websocket'"};
    // Only the presence of the key is tested, not its form.
    if (!first_value(req, http::field::sec_websocket_key))
        return Refusal{http::status::bad_request, "`Sec-WebSocket-Key` header missing"};
    if (!header_equals(req, http::field::sec_websocket_version, "13"))
        return Refusal{http::status::bad_request, "`Sec-WebSocket-Version` header did not include '13'"};
    return std::nullopt;
}

bool origin_allowed(const http::request<http::string_body>& req, const std::vector<std::string>& allowed) {
    // An empty list turns the check off. Otherwise an entry must equal the header byte for byte,
    // so case, scheme, port and a trailing slash all count.
    if (allowed.empty()) return true;
    auto origin = first_value(req, http::field::origin);
    // An Origin that is not plain text is not compared, like an absent one.
    if (!origin || !is_text_value(*origin)) return true;
    for (const std::string& item : allowed)
        if (item == *origin) return true;
    return false;
}

std::string websocket_accept(std::string_view key) {
    std::string text(key);
    // The fixed GUID from the WebSocket standard; clients compute the same hash and reject a
    // different answer.
    text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // 28 Base64 characters for the 20-byte digest, plus one for the NUL that EVP_EncodeBlock
    // appends and the resize removes.
    std::string out(4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, SHA_DIGEST_LENGTH);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing doesn't show how much
    // of a guess matched; a wrong length does return early. Two empty texts count as equal, so a
    // caller for whom empty means "not set" must test that first.
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace parlowind::signaling
