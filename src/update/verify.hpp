// Checking a release archive's minisign signature (libsodium underneath).
//
// Key:        the base64 of a minisign public-key file (its comment line and
//             its key line), or the key line alone as minisign prints it.
// Signature:  the base64 of a minisign signature file: untrusted comment,
//             signature line ("Ed": Ed25519 over the bytes; "ED": over their
//             BLAKE2b-512 digest), trusted comment, global signature (over
//             the signature and the trusted comment). Both are checked, and
//             the key ids must match.
// Release:    the trusted comment must read "nightloom {version} {platform}",
//             so a correctly signed package of another version or platform
//             cannot pass for this one.
// Memory:     the bytes are verified where they lie; nothing is copied.
#pragma once

#include <string>
#include <string_view>

namespace nightloom::update {

#if defined(__x86_64__)
inline constexpr std::string_view kPlatform = "linux-x86_64";
inline constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kPlatform = "linux-aarch64";
inline constexpr std::string_view kArch = "aarch64";
#else
inline constexpr std::string_view kPlatform = "linux-unknown";
inline constexpr std::string_view kArch = "unknown";
#endif

enum class Verdict {
  good,
  bad_key,        ///< the key text is not a minisign public key (or is empty)
  bad_signature,  ///< malformed, another key, or the bytes do not match
  wrong_release,  ///< signed, but for another version or platform
};

/// "nightloom {version} {kPlatform}".
[[nodiscard]] std::string release_comment(std::string_view version);

[[nodiscard]] Verdict verify_update_signature(std::string_view bytes, std::string_view signature_b64,
                                              std::string_view key_text, std::string_view version);

/// The key this build trusts (CMake NIGHTLOOM_UPDATE_PUBKEY); may be empty.
[[nodiscard]] std::string_view builtin_update_key();

}  // namespace nightloom::update
