// The release feed and the package download, over the project's HTTPS
// client (https only, http to a loopback host).
//
// Address:  NIGHTLOOM_UPDATE_URL names the feed itself; empty (the default)
//           means no connection is ever made.
// Feed:     a JSON object {version, notes?, date?, platforms: {"linux-x86_64":
//           {url, signature}}}: version a Semantic Versioning text, date an
//           ISO 8601 date or date and time (its date part is kept), the
//           signature the base64 of a minisign signature file. At most 1 MiB.
// Package:  at most 512 MiB, https redirects followed, streamed with a call
//           per piece; verified in memory before it is handed back.
// Texts:    every failure is a sentence for the user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/folders.hpp"

namespace nightloom::update {

inline constexpr std::string_view kNoUpdateAddress =
    "No update address is configured (NIGHTLOOM_UPDATE_URL is empty).";
inline constexpr std::string_view kUpdateAddressNotHttps = "NIGHTLOOM_UPDATE_URL is not an https address.";
inline constexpr std::string_view kNoSigningKey =
    "This build has no update signing key, so it cannot install updates.";
inline constexpr std::size_t kFeedCap = 1u << 20;
inline constexpr std::size_t kPackageCap = std::size_t{512} << 20;

struct UpdateSettings {
  std::string feed_url;  ///< NIGHTLOOM_UPDATE_URL
  std::string ca_file;   ///< NIGHTLOOM_CA_FILE
  [[nodiscard]] static UpdateSettings from_environment(const EnvLookup& env);
};

struct Release {
  std::string version;
  std::string notes;                ///< empty when the feed has none
  std::optional<std::string> date;  ///< "YYYY-MM-DD"
  std::string url;
  std::string signature;
};

/// Reads a feed's text: none when its version is not newer than `running`.
[[nodiscard]] std::expected<std::optional<Release>, std::string> parse_feed(std::string_view text,
                                                                          std::string_view running);

/// Fetches and reads the feed.
[[nodiscard]] std::expected<std::optional<Release>, std::string> check_feed(const UpdateSettings& settings,
                                                                          std::string_view running);

struct DownloadCallbacks {
  std::function<void(std::optional<std::uint64_t> content_length)> started;  ///< before the first piece
  std::function<void(std::size_t length)> progress;                            ///< each piece
  std::function<void()> downloaded;                                            ///< after the last piece
};

/// Downloads the release's package and verifies it against `key`; gives the
/// bytes. Fails before any connection when `key` is empty.
[[nodiscard]] std::expected<std::string, std::string> download_release(const UpdateSettings& settings,
                                                                      const Release& release,
                                                                      std::string_view key,
                                                                      const DownloadCallbacks& callbacks);

}  // namespace nightloom::update
