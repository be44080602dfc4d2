/*
 * Decides whether an archive was signed with the given key for the given version and this
 * platform. verify_update_signature parses both texts, compares key ids, checks the archive's
 * signature, then the global one, and reads the trusted comment last, because its text means
 * nothing until the global signature has confirmed it. The parsers return nothing for malformed
 * input, which the caller turns into bad_key or bad_signature.
 */
#include "update/verify.hpp"

#include <sodium.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace nightloom::update {
namespace {

constexpr std::size_t kKeyIdBytes = 8;

struct PublicKey {
  std::array<unsigned char, kKeyIdBytes> id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

struct Signature {
  bool prehashed = false;
  std::array<unsigned char, kKeyIdBytes> id{};
  std::array<unsigned char, crypto_sign_BYTES> sig{};
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global{};
};

// The static runs sodium_init once, even with several threads calling. It returns 1 when the
// library was already set up, hence the test for >= 0.
bool ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::optional<std::string> base64(std::string_view text) {
  // Four characters give three bytes, and the extra three cover an incomplete last group: a
  // 56-character key line gets 45 bytes of room for its 42.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  // No characters are ignored and no end pointer is given, so a space, a line break or trailing
  // text makes the whole decode fail. Callers trim or split lines first.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

/// Splits off the next line (without "\n" and a trailing "\r").
std::optional<std::string_view> next_line(std::string_view& text) {
  // A blank line yields an empty view, while used-up text yields nothing; "a\n" gives "a" and then
  // nothing.
  if (text.empty()) return std::nullopt;
  const auto nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::optional<PublicKey> key_from_line(std::string_view line) {
  const auto raw = base64(line);
  // The layout is two algorithm bytes, eight of key id and 32 of key, 42 in all. The exact size is
  // what makes the copies below stay in range.
  if (!raw || raw->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES || raw->compare(0, 2, "Ed") != 0)
    return std::nullopt;
  PublicKey k;
  std::memcpy(k.id.data(), raw->data() + 2, kKeyIdBytes);
  std::memcpy(k.key.data(), raw->data() + 2 + kKeyIdBytes, k.key.size());
  return k;
}

std::optional<PublicKey> parse_key(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  // A whole key file in base64 may decode here too, but fails the size check, so it falls through
  // to the file form below.
  if (auto direct = key_from_line(text)) return direct;  // the key line alone
  const auto file = base64(text);
  if (!file) return std::nullopt;
  std::string_view rest = *file;
  const auto comment = next_line(rest);
  const auto line = next_line(rest);
  if (!comment || !comment->starts_with("untrusted comment: ") || !line) return std::nullopt;
  while (!rest.empty() && (rest.front() == '\n' || rest.front() == '\r')) rest.remove_prefix(1);
  if (!rest.empty()) return std::nullopt;
  return key_from_line(*line);
}

std::optional<Signature> parse_signature(std::string_view text) {
  const auto file = base64(text);
  if (!file) return std::nullopt;
  // The line views point into `file`, which has to stay alive until the fields are copied out.
  std::string_view rest = *file;
  const auto untrusted = next_line(rest);
  const auto sig_line = next_line(rest);
  const auto trusted = next_line(rest);
  const auto global_line = next_line(rest);
  if (!untrusted || !sig_line || !trusted || !global_line) return std::nullopt;
  if (!untrusted->starts_with("untrusted comment: ") || !trusted->starts_with("trusted comment: "))
    return std::nullopt;
  while (!rest.empty() && (rest.front() == '\n' || rest.front() == '\r')) rest.remove_prefix(1);
  if (!rest.empty()) return std::nullopt;
  const auto sig = base64(*sig_line);
  const auto global = base64(*global_line);
  // The signature line holds 2 + 8 + 64 = 74 bytes; the global signature is a bare 64, without
  // algorithm or key id.
  if (!sig || sig->size() != 2 + kKeyIdBytes + crypto_sign_BYTES || !global || global->size() != crypto_sign_BYTES)
    return std::nullopt;
  Signature s;
  const std::string_view alg = std::string_view(*sig).substr(0, 2);
  if (alg == "ED") s.prehashed = true;
  else if (alg != "Ed") return std::nullopt;
  std::memcpy(s.id.data(), sig->data() + 2, kKeyIdBytes);
  std::memcpy(s.sig.data(), sig->data() + 2 + kKeyIdBytes, crypto_sign_BYTES);
  // Copied, because the view would dangle once `file` is gone. The prefix is dropped since the
  // global signature does not cover it.
  s.trusted_comment = std::string(trusted->substr(std::strlen("trusted comment: ")));
  std::memcpy(s.global.data(), global->data(), crypto_sign_BYTES);
  return s;
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::string release_comment(std::string_view version) {
  return fmt::format("nightloom {} {}", version, kPlatform);
}

Verdict verify_update_signature(std::string_view bytes, std::string_view signature_b64, std::string_view key_text,
                                std::string_view version) {
  if (!ready()) return Verdict::bad_key;
  const auto key = parse_key(key_text);
  if (!key) return Verdict::bad_key;
  const auto sig = parse_signature(signature_b64);
  if (!sig || sig->id != key->id) return Verdict::bad_signature;
  bool valid = false;
  if (sig->prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, digest.size());
    // Fed in slices: the length argument is 64-bit, but keep every call small.
    constexpr std::size_t kSlice = 1u << 24;
    // An archive of 40 MiB takes three calls of 16, 16 and 8 MiB. An empty one takes none and gets
    // the digest of empty input.
    for (std::size_t at = 0; at < bytes.size(); at += kSlice) {
      const std::size_t n = std::min(kSlice, bytes.size() - at);
      crypto_generichash_update(&state, bytes_of(bytes) + at, n);
    }
    crypto_generichash_final(&state, digest.data(), digest.size());
    valid = crypto_sign_verify_detached(sig->sig.data(), digest.data(), digest.size(), key->key.data()) == 0;
  } else {
    valid = crypto_sign_verify_detached(sig->sig.data(), bytes_of(bytes), bytes.size(), key->key.data()) == 0;
  }
  if (!valid) return Verdict::bad_signature;
  // The signed message is the 64 raw signature bytes followed by the comment text. This ties the
  // comment to this one signature, so a comment moved over from another release's file fails.
  std::string global_message(reinterpret_cast<const char*>(sig->sig.data()), sig->sig.size());
  global_message += sig->trusted_comment;
  if (crypto_sign_verify_detached(sig->global.data(), bytes_of(global_message), global_message.size(),
                                  key->key.data()) != 0) {
    return Verdict::bad_signature;
  }
  // The whole text must match: version 1.2.0 on x86_64 needs exactly "nightloom 1.2.0
  // linux-x86_64".
  if (sig->trusted_comment != release_comment(version)) return Verdict::wrong_release;
  return Verdict::good;
}

}  // namespace nightloom::update
