#pragma once
// The check that an installer comes from the publisher. Linux has no signature check of its
// own for programs, so the installer carries an Ed25519 signature over all of its bytes
// before a fixed trailer: [content][64-byte signature]["PWSETUP-ED25519\n"]. The public key
// is fixed when the host is built. The content begins with the installer's version, so the
// signature covers that too: "#!/bin/sh\n# PWSETUP-VERSION {version}\n".

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace parlowind::app {

inline constexpr std::string_view kSignatureMagic = "PWSETUP-ED25519\n";
inline constexpr std::size_t kSignatureBytes = 64;
inline constexpr std::string_view kVersionLineStart = "#!/bin/sh\n# PWSETUP-VERSION ";

// Ok when `file` ends with a trailer whose signature verifies over everything before it with
// the publisher key (PEM). The error is the short reason: "no publisher key", "publisher key
// is not an Ed25519 public key", "unsigned", "signature does not match".
Result<void> verify_installer_signature(std::span<const uint8_t> file, std::string_view publisher_key_pem);

// The version the installer states at its start, or none when it states none. Worth
// believing only once the signature holds.
std::optional<std::string> installer_version(std::span<const uint8_t> file);

}  // namespace parlowind::app
