// Pages of the maker's web site opened in the user's browser (the feedback
// page after an export, the uninstall page, the video channel) and the
// per-install key that the uninstall page receives.
//
// Addresses: the site's base address is NIGHTLOOM_SITE_URL and the channel's
// is NIGHTLOOM_CHANNEL_URL, both empty by default; with no address (or one
// that is not http/https) a command says plainly that none is configured and
// opens nothing. Query values are percent-encoded.
//   feedback:  {site}/feedback/?[rating={1..5}&]platform=linux&version={version}
//   uninstall: {site}/uninstall/?platform=linux&version={version}[&key={key}]
//
// The install key: 32 to 64 characters of 0-9 and a-f, kept in
// `uninstall-key` in the application-data folder (no line break written;
// white space around a read key ignored). A missing or invalid file is
// replaced by a new 64-character key made of two random version-4 UUIDs
// without hyphens.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/folders.hpp"

namespace nightloom {

/// The platform name the outside pages receive.
inline constexpr std::string_view kPlatformName = "linux";
inline constexpr std::string_view kInstallKeyFile = "uninstall-key";

struct SiteSettings {
  std::string site_url;     ///< NIGHTLOOM_SITE_URL
  std::string channel_url;  ///< NIGHTLOOM_CHANNEL_URL
  std::string reports_url;  ///< NIGHTLOOM_REPORTS_URL: where the page posts its reports; empty, none

  [[nodiscard]] static SiteSettings from_environment(const EnvLookup& env);
};

/// RFC 3986 percent-encoding of everything but unreserved characters.
[[nodiscard]] std::string percent_encode(std::string_view value);

/// The feedback address: rating 0 leaves the rating out, 1..4 as given,
/// larger as 5. Fails with the sentence when no site address is configured.
[[nodiscard]] std::expected<std::string, std::string> feedback_page_url(
    const SiteSettings& site, std::uint8_t rating, std::string_view version);

/// The uninstall address, with the key part only when there is a key.
[[nodiscard]] std::expected<std::string, std::string> uninstall_page_url(
    const SiteSettings& site, std::string_view version, const std::optional<std::string>& key);

/// The channel address, or the sentence saying none is configured.
[[nodiscard]] std::expected<std::string, std::string> channel_url(const SiteSettings& site);

/// 32 to 64 characters, each 0-9 or a-f.
[[nodiscard]] bool is_valid_install_key(std::string_view key);

/// The install key kept in `data_dir` (made and written when missing or
/// invalid); none when there is no folder or the key cannot be written.
[[nodiscard]] std::optional<std::string> uninstall_key(
    const std::optional<std::filesystem::path>& data_dir);

/// 64 lowercase hexadecimal digits of the SHA-256 digest of `bytes`.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

/// `sha256_hex` of `uninstall_key`, or none.
[[nodiscard]] std::optional<std::string> uninstall_key_hash(
    const std::optional<std::filesystem::path>& data_dir);

/// Hands an address to the user's browser; fails with the opener's description.
using UrlOpener = std::function<std::expected<void, std::string>(const std::string& url)>;

/// The commands' bodies: null on success, or the rejection text
/// ("Could not open {address}: {description}"; for the channel the
/// opener's description alone).
[[nodiscard]] std::expected<void, std::string> open_feedback_page(
    const SiteSettings& site, std::uint8_t rating, const UrlOpener& open);
[[nodiscard]] std::expected<void, std::string> open_uninstall_page(
    const SiteSettings& site, const std::optional<std::filesystem::path>& data_dir,
    const UrlOpener& open);
[[nodiscard]] std::expected<void, std::string> open_channel(const SiteSettings& site,
                                                            const UrlOpener& open);

}  // namespace nightloom
