/*
 * Checks how a peer certificate is matched against the a=fingerprint lines of an SDP answer.
 * ToolCertificate makes a certificate with the openssl program and asks the same program for its
 * digests, so the expected values do not come from the code under test. The answer helper places
 * chosen fingerprint lines in a session description, and check_certificate then judges that text
 * together with the PEM. The two functions tested first, certificate_fingerprint and
 * sdp_fingerprints, both give capital digits without colons, which makes their results directly
 * comparable.
 */
#include "rtc/dtls_fingerprint.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "parlowind/testing/child_process.hpp"
#include "parlowind/testing/test_env.hpp"

namespace parlowind::rtc {
namespace {

using namespace std::chrono_literals;

// A fresh self-signed certificate, as a browser makes one per connection, and its digests as
// the openssl program computes them ("AB:CD:…").
struct ToolCertificate {
    // Runs openssl once, leaving key and certificate in the temporary directory, and keeps the
    // certificate text in pem. The -nodes option leaves the key unencrypted, so the program does
    // not stop to ask for a passphrase.
    ToolCertificate() {
        auto key = dir.path() / "key.pem";
        auto cert = dir.path() / "cert.pem";
        testing::ChildProcess made({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key.string(), "-out",
                                    cert.string(), "-subj", "/CN=viewer", "-days", "2"});
        // A constructor cannot use ASSERT macros, so a failed run is recorded with the program's
        // error text and construction goes on.
        EXPECT_EQ(made.wait_exit(30s), 0) << made.stderr_text();
        std::ifstream in(cert);
        std::stringstream text;
        text << in.rdbuf();
        pem = text.str();
    }
    // The hash is named as an openssl option, such as "sha256", not in the SDP form "sha-256".
    std::string digest(const std::string& hash) const {
        testing::ChildProcess p({"openssl", "x509", "-in", (dir.path() / "cert.pem").string(), "-noout",
                                 "-fingerprint", "-" + hash});
        EXPECT_EQ(p.wait_exit(30s), 0) << p.stderr_text();
        std::string out = p.stdout_text();
        // The program prints a label, an equals sign and then the digest. Without that sign the
        // result is empty, and the line end is stripped so that the value can be put inside an SDP
        // line.
        auto eq = out.find('=');
        out = eq == std::string::npos ? "" : out.substr(eq + 1);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }

    // Each digest call reads cert.pem from this directory again, so it has to last as long as the
    // object.
    testing::TempDir dir;
    std::string pem;
};

std::string lower(std::string s) {
    // The cast matters because tolower is undefined for negative values, which a plain char can
    // hold.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
std::string without_colons(std::string s) {
    std::erase(s, ':');
    return s;
}
// The same length of other digits: what a forged answer would carry.
std::string other_digits(std::string s) {
    // Changes every digit and keeps the colons: '0' becomes '1' and anything else becomes '0', so
    // "A0:5F" turns into "01:00".
    for (char& c : s) {
        if (c != ':') c = c == '0' ? '1' : '0';
    }
    return s;
}

// An answer as a browser writes it, with the given fingerprint lines in each media section
// (or at session level when `session_level`).
std::string answer(const std::string& fingerprints, bool session_level = false) {
    // With session_level the lines appear once, before the first m= line; otherwise they are
    // repeated in both media sections. Text appended to the result belongs to the audio section,
    // which one table row below uses to add a media-level line.
    std::string sdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE video0 audio1\r\n";
    if (session_level) sdp += fingerprints;
    for (const char* m : {"m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:video0\r\n",
                          "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:audio1\r\n"}) {
        sdp += m;
        sdp += "a=ice-ufrag:abcd\r\na=setup:active\r\n";
        if (!session_level) sdp += fingerprints;
    }
    return sdp;
}

TEST(CertificateFingerprint, AgreesWithTheOpensslProgram) {
    ToolCertificate cert;
    for (const char* hash : {"sha1", "sha224", "sha256", "sha384", "sha512"}) {
        // Skips the three letters "sha", so "sha256" becomes the SDP name "sha-256".
        const std::string name = std::string("sha-") + (hash + 3);
        std::string capitals = name;
        for (char& c : capitals) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(certificate_fingerprint(cert.pem, name), without_colons(cert.digest(hash))) << hash;
        EXPECT_EQ(certificate_fingerprint(cert.pem, capitals), without_colons(cert.digest(hash))) << capitals;
    }
    EXPECT_EQ(certificate_fingerprint(cert.pem, "md5"), std::nullopt);
    EXPECT_EQ(certificate_fingerprint(cert.pem, "sha256"), std::nullopt) << "SDP names it sha-256";
    EXPECT_EQ(certificate_fingerprint("", "sha-256"), std::nullopt);
    // The PEM frame is well formed but its body is no certificate, so this must fail in parsing
    // and give no digest.
    EXPECT_EQ(certificate_fingerprint("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "sha-256"),
              std::nullopt);
}

TEST(SdpFingerprints, EveryLineWithItsHash) {
    // Mixes both line ends and leaves the last line open. Hash names come out in lower case and
    // values in capitals without colons, in the order of the text, so "ab:CD:01" gives "ABCD01". A
    // line without a value is kept with an empty one, not skipped.
    auto lines = sdp_fingerprints(
        "v=0\r\na=fingerprint:SHA-256 ab:CD:01\r\nm=video 9 X 1\r\na=fingerprint:sha-1 0a:0b\n"
        "a=fingerprint:sha-512\r\na=fingerprint:sha-384 ee");
    EXPECT_EQ(lines, (std::vector<NamedFingerprint>{
                         {"sha-256", "ABCD01"}, {"sha-1", "0A0B"}, {"sha-512", ""}, {"sha-384", "EE"}}));
    EXPECT_TRUE(sdp_fingerprints("v=0\r\na=setup:active\r\n").empty());
}

// The viewer's certificate against the answer's lines: case and colons do not matter (as for
// the verification code), every line of a known hash must name the certificate, and a SHA-256
// line must be there.
TEST(CheckCertificate, Table) {
    ToolCertificate cert;
    const std::string sha256 = cert.digest("sha256");
    const std::string sha1 = cert.digest("sha1");
    const std::string sha512 = cert.digest("sha512");
    struct Case {
        const char* name;
        std::string sdp;
        bool ok;
    };
    // A SHA-256 digest in this form has 32 pairs and 31 colons, 95 characters, so cutting it at 47
    // leaves 16 whole pairs: well formed but half as long. The row with one digit off swaps the
    // last digit for A, or for B if it was A already, so it always differs.
    const Case cases[] = {
        {"as browsers write it", answer("a=fingerprint:sha-256 " + sha256 + "\r\n"), true},
        {"lower-case digits", answer("a=fingerprint:sha-256 " + lower(sha256) + "\r\n"), true},
        {"without colons", answer("a=fingerprint:sha-256 " + without_colons(sha256) + "\r\n"), true},
        {"hash name in capitals", answer("a=fingerprint:SHA-256 " + sha256 + "\r\n"), true},
        {"session level", answer("a=fingerprint:sha-256 " + sha256 + "\r\n", true), true},
        {"lines ended by line feeds alone", "v=0\nm=video 9 X 102\na=fingerprint:sha-256 " + sha256 + "\n", true},
        {"the last line without its end", "v=0\nm=video 9 X 102\na=fingerprint:sha-256 " + sha256, true},
        {"with a right SHA-512 line too",
         answer("a=fingerprint:sha-512 " + sha512 + "\r\na=fingerprint:sha-256 " + sha256 + "\r\n"), true},
        {"an unknown hash is passed over",
         answer("a=fingerprint:md2 00:11\r\na=fingerprint:sha-256 " + sha256 + "\r\n"), true},
        {"other digits", answer("a=fingerprint:sha-256 " + other_digits(sha256) + "\r\n"), false},
        {"one digit off", answer("a=fingerprint:sha-256 " + sha256.substr(0, sha256.size() - 1) +
                                 (sha256.back() == 'A' ? "B" : "A") + "\r\n"),
         false},
        {"cut short", answer("a=fingerprint:sha-256 " + sha256.substr(0, 47) + "\r\n"), false},
        {"something after the value", answer("a=fingerprint:sha-256 " + sha256 + " x\r\n"), false},
        {"two blanks before the value", answer("a=fingerprint:sha-256  " + sha256 + "\r\n"), false},
        {"no value", answer("a=fingerprint:sha-256\r\n"), false},
        {"the right digest under the wrong hash name", answer("a=fingerprint:sha-384 " + sha256 + "\r\n"), false},
        {"only a right SHA-1 line", answer("a=fingerprint:sha-1 " + sha1 + "\r\n"), false},
        {"a right SHA-256 line after a wrong one",
         answer("a=fingerprint:sha-256 " + other_digits(sha256) + "\r\na=fingerprint:sha-256 " + sha256 + "\r\n"),
         false},
        {"a wrong SHA-1 line beside a right SHA-256 one",
         answer("a=fingerprint:sha-1 " + other_digits(sha1) + "\r\na=fingerprint:sha-256 " + sha256 + "\r\n"), false},
        {"session level right, media level wrong",
         answer("a=fingerprint:sha-256 " + sha256 + "\r\n", true) + "a=fingerprint:sha-256 " + other_digits(sha256) +
             "\r\n",
         false},
        {"no fingerprint", answer(""), false},
        {"empty description", "", false},
    };
    for (const auto& c : cases) {
        auto result = check_certificate(c.sdp, cert.pem);
        // The error text is read only for a failed result, and shows why a row that should pass
        // was refused.
        EXPECT_EQ(result.ok(), c.ok) << c.name << (result.ok() ? "" : ": " + result.error());
    }
    // Without a certificate nothing is verified.
    EXPECT_FALSE(check_certificate(answer("a=fingerprint:sha-256 " + sha256 + "\r\n"), ""));
    // Another certificate is not this one.
    ToolCertificate other;
    // Both certificates carry the same subject name, so the refusal has to come from the digest.
    EXPECT_FALSE(check_certificate(answer("a=fingerprint:sha-256 " + sha256 + "\r\n"), other.pem));
}

}  // namespace
}  // namespace parlowind::rtc
