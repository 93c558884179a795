/*
 * Checks what is read from an installer's bytes: whether the publisher signed them, and which
 * version the header names. Both tests walk a table of files built in memory and need neither the
 * release script nor a disk. For signatures, one good file is made first and several refused rows
 * are damaged copies of it. An empty optional in a row means acceptance in the first table, but no
 * version found in the second.
 */
#include "app/installer_signature_linux.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include "test_keys.hpp"

namespace parlowind::app {
namespace {

using test::TestKey;
using test::bytes_of;

TEST(InstallerSignature, AcceptsOnlyTheWholeFileSignedByThePublisher) {
    const TestKey publisher = TestKey::generate();
    const TestKey stranger = TestKey::generate();
    const auto content = bytes_of("#!/bin/sh\necho installer\n\x01\x02payload");
    // The signature follows the content and the marker comes last. The content is 34 bytes here,
    // so the signature starts at offset 34.
    const auto good = publisher.signed_file(content);

    // Works on its own copy, so `good` stays whole for the other rows. Offset 3 falls in the
    // content, and 34 + 5 = 39 in the signature.
    auto flipped = [](std::vector<uint8_t> f, size_t at) {
        f[at] ^= 0x01;
        return f;
    };
    auto without_trailer = std::vector<uint8_t>(good.begin(), good.end() - kSignatureMagic.size() - kSignatureBytes);
    auto with_tail = good;
    // One more byte and the file no longer ends with the marker, so it counts as unsigned, not as
    // wrongly signed.
    with_tail.push_back('\n');
    // Only 10 bytes, fewer than the trailer has: subtracting the trailer's length from the size
    // without a check first would wrap around.
    auto shorter_than_trailer = std::vector<uint8_t>(good.end() - 10, good.end());

    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        std::string key;
        std::optional<std::string> error;  // none: accepted
    } cases[] = {
        {"signed by the publisher", good, publisher.public_pem, std::nullopt},
        {"empty content, signed", publisher.signed_file({}), publisher.public_pem, std::nullopt},
        {"signed by another key", stranger.signed_file(content), publisher.public_pem, "signature does not match"},
        {"one content byte changed", flipped(good, 3), publisher.public_pem, "signature does not match"},
        {"one signature byte changed", flipped(good, content.size() + 5), publisher.public_pem, "signature does not match"},
        {"content moved into the signature", std::vector<uint8_t>(good.begin() + 1, good.end()), publisher.public_pem,
         "signature does not match"},
        {"no trailer", content, publisher.public_pem, "unsigned"},
        {"trailer cut off", without_trailer, publisher.public_pem, "unsigned"},
        {"bytes after the trailer", with_tail, publisher.public_pem, "unsigned"},
        {"shorter than a trailer", shorter_than_trailer, publisher.public_pem, "unsigned"},
        {"empty file", {}, publisher.public_pem, "unsigned"},
        {"no publisher key", good, "", "no publisher key"},
        {"blank publisher key", good, " \n\t\n", "no publisher key"},
        {"private key given as the key", good, publisher.private_pem, "publisher key is not an Ed25519 public key"},
        {"key of another kind", good, test::ec_public_pem(), "publisher key is not an Ed25519 public key"},
        {"not a key at all", good, "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
         "publisher key is not an Ed25519 public key"},
    };
    for (const auto& c : cases) {
        auto r = verify_installer_signature(c.file, c.key);
        if (c.error) {
            ASSERT_FALSE(r.ok()) << c.name;
            // Comparing the exact text also catches a refusal for the wrong reason, such as a
            // damaged signature reported as a missing one.
            EXPECT_EQ(r.error(), *c.error) << c.name;
        } else {
            EXPECT_TRUE(r.ok()) << c.name << ": " << r.error();
        }
        // A refusal leaves nothing behind on the thread's OpenSSL error queue.
        EXPECT_EQ(ERR_peek_error(), 0ul) << c.name;
    }
}

TEST(InstallerSignature, VersionIsReadFromTheInstallersHeader) {
    // The release script's header: the interpreter, then the version line, then the script.
    struct Case {
        const char* name;
        // Made from a C string literal, which would end at a NUL byte; none of the rows contains
        // one.
        std::string file;
        std::optional<std::string> version;
    } cases[] = {
        {"version line", "#!/bin/sh\n# PWSETUP-VERSION 0.3.0\nset -eu\n", "0.3.0"},
        {"version with build data", "#!/bin/sh\n# PWSETUP-VERSION 1.2.3-beta+5\n\x1f\x8b", "1.2.3-beta+5"},
        {"no version line", "#!/bin/sh\n# Parlowind 0.3.0 for Linux\nVERSION='0.3.0'\n", std::nullopt},
        {"version line not the second", "#!/bin/sh\n\n# PWSETUP-VERSION 0.3.0\n", std::nullopt},
        {"another interpreter", "#!/bin/bash\n# PWSETUP-VERSION 0.3.0\n", std::nullopt},
        {"line not ended", "#!/bin/sh\n# PWSETUP-VERSION 0.3.0", std::nullopt},
        {"CRLF lines", "#!/bin/sh\r\n# PWSETUP-VERSION 0.3.0\r\n", std::nullopt},
        {"empty version", "#!/bin/sh\n# PWSETUP-VERSION \n", std::nullopt},
        {"zip archive", "PK\x03\x04\n# PWSETUP-VERSION 0.3.0\n", std::nullopt},
        {"empty file", "", std::nullopt},
    };
    // Two optionals are equal when both are empty or both hold the same text, so one comparison
    // serves the rows with and without a version.
    for (const auto& c : cases) EXPECT_EQ(installer_version(bytes_of(c.file)), c.version) << c.name;
}

}  // namespace
}  // namespace parlowind::app
