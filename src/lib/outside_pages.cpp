/*
 * Builds the web addresses handed to the user's browser and keeps the install key that the
 * uninstall address carries. Settings read from the environment are checked before use, by
 * site_base for the two site pages and by channel_url for the channel. The open_ functions build
 * the address first and call the supplied opener only when that succeeded, so a refusal reaches
 * the caller as text. The key is read from its file on each request, so no state is held between
 * calls.
 */
#include "lib/outside_pages.hpp"

#include "util/atomic_file.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>
#include <sodium.h>

#include "util/uuid.hpp"
#include "util/text.hpp"

namespace nightloom {

namespace {

using text::trim;

namespace fs = std::filesystem;

bool is_web_address(std::string_view url) {
  return url.starts_with("https://") || url.starts_with("http://");
}

std::expected<std::string, std::string> site_base(const SiteSettings& site,
                                                  std::string_view page) {
  if (site.site_url.empty()) {
    return std::unexpected(fmt::format(
        "Could not open the {} page: no web site address is configured (NIGHTLOOM_SITE_URL is "
        "empty).",
        page));
  }
  if (!is_web_address(site.site_url)) {
    return std::unexpected(fmt::format(
        "Could not open the {} page: NIGHTLOOM_SITE_URL is not an http or https address.", page));
  }
  // The trailing slashes go because the callers add their own: a base ending in "/app//" is cut to
  // "/app" and gives "/app/feedback/".
  std::string base = site.site_url;
  while (base.ends_with('/')) base.pop_back();
  return base;
}

std::string new_install_key() {
  std::string key;
  for (int i = 0; i < 2; ++i) {
    std::string uuid = new_uuid_v4();
    // A UUID has 36 characters, 4 of them hyphens, so two rounds give 64, the longest key
    // is_valid_install_key accepts. It refuses hyphens, so a key that kept them would be replaced
    // at the next read.
    std::erase(uuid, '-');
    key += uuid;
  }
  return key;
}

bool write_key(const fs::path& file, const std::string& key) {
  return write_file_replacing(file, key, 0600).has_value();
}

std::expected<void, std::string> open_address(const std::string& url, const UrlOpener& open) {
  auto opened = open(url);
  if (!opened) return std::unexpected(fmt::format("Could not open {}: {}", url, opened.error()));
  return {};
}

}  // namespace

SiteSettings SiteSettings::from_environment(const EnvLookup& env) {
  SiteSettings s;
  // An unset variable leaves its field empty and one holding only white space is trimmed to empty,
  // so for the site and the channel both count as not configured.
  if (auto v = env("NIGHTLOOM_SITE_URL")) s.site_url = std::string(trim(*v));
  if (auto v = env("NIGHTLOOM_CHANNEL_URL")) s.channel_url = std::string(trim(*v));
  if (auto v = env("NIGHTLOOM_REPORTS_URL")) s.reports_url = std::string(trim(*v));
  return s;
}

std::string percent_encode(std::string_view value) {
  std::string out;
  // Bytes are taken as unsigned so that those above 0x7F print as two hex digits and not as
  // negative numbers: "é" in UTF-8 becomes "%C3%A9".
  for (unsigned char c : value) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::expected<std::string, std::string> feedback_page_url(const SiteSettings& site,
                                                          std::uint8_t rating,
                                                          std::string_view version) {
  auto base = site_base(site, "feedback");
  if (!base) return base;
  std::string query;
  // The "&" belongs to the optional part, so the query is well formed with or without it: rating 9
  // gives "rating=5&platform=", rating 0 starts at "platform=".
  if (rating > 0) query = fmt::format("rating={}&", std::min<unsigned>(rating, 5));
  query += fmt::format("platform={}&version={}", percent_encode(kPlatformName),
                       percent_encode(version));
  return fmt::format("{}/feedback/?{}", *base, query);
}

std::expected<std::string, std::string> uninstall_page_url(const SiteSettings& site,
                                                           std::string_view version,
                                                           const std::optional<std::string>& key) {
  auto base = site_base(site, "uninstall");
  if (!base) return base;
  std::string url = fmt::format("{}/uninstall/?platform={}&version={}", *base,
                                percent_encode(kPlatformName), percent_encode(version));
  if (key) url += "&key=" + percent_encode(*key);
  return url;
}

std::expected<std::string, std::string> channel_url(const SiteSettings& site) {
  if (site.channel_url.empty()) {
    return std::unexpected(std::string(
        "No address is configured for the video channel (NIGHTLOOM_CHANNEL_URL is empty)."));
  }
  if (!is_web_address(site.channel_url)) {
    return std::unexpected(
        std::string("NIGHTLOOM_CHANNEL_URL is not an http or https address."));
  }
  return site.channel_url;
}

bool is_valid_install_key(std::string_view key) {
  // The length test also turns away an empty key, which all_of would accept.
  if (key.size() < 32 || key.size() > 64) return false;
  return std::ranges::all_of(key, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

std::optional<std::string> uninstall_key(const std::optional<fs::path>& data_dir) {
  if (!data_dir) return std::nullopt;
  const fs::path file = *data_dir / kInstallKeyFile;
  {
    // The inner block closes the stream before the file is replaced below. A file that cannot be
    // opened takes the same path as an invalid key.
    std::ifstream in(file, std::ios::binary);
    if (in) {
      // The whole file counts (a key with white space around it is still a
      // key), but reading stops past a bound: a file that large is no key.
      constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;
      // The extra byte tells a full file from an oversized one: 65536 bytes are still accepted,
      // 65537 are not.
      std::string text(kMaxKeyFileBytes + 1, '\0');
      in.read(text.data(), static_cast<std::streamsize>(text.size()));
      text.resize(static_cast<std::size_t>(in.gcount()));
      const std::string_view key = trim(text);
      // A file shorter than the buffer sets the stream's end and fail flags, so only bad(), a real
      // read error, counts against it.
      if (!in.bad() && text.size() <= kMaxKeyFileBytes && is_valid_install_key(key)) {
        return std::string(key);
      }
    }
  }
  std::error_code ec;
  fs::create_directories(*data_dir, ec);
  if (ec) return std::nullopt;
  std::string key = new_install_key();
  // A key that could not be saved is not handed out, since the next call would make a different
  // one.
  if (!write_key(file, key)) return std::nullopt;
  return key;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string hex;
  hex.reserve(2 * sizeof digest);
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

std::optional<std::string> uninstall_key_hash(const std::optional<fs::path>& data_dir) {
  auto key = uninstall_key(data_dir);
  // The digest covers the key's text, not the bytes its digits stand for, and asking for it
  // creates the key when there is none.
  if (!key) return std::nullopt;
  return sha256_hex(*key);
}

std::expected<void, std::string> open_feedback_page(const SiteSettings& site, std::uint8_t rating,
                                                    const UrlOpener& open) {
  auto url = feedback_page_url(site, rating, NIGHTLOOM_VERSION);
  if (!url) return std::unexpected(std::move(url.error()));
  return open_address(*url, open);
}

std::expected<void, std::string> open_uninstall_page(const SiteSettings& site,
                                                     const std::optional<fs::path>& data_dir,
                                                     const UrlOpener& open) {
  // Without a configured address nothing is sent, so no key is made either.
  if (auto base = site_base(site, "uninstall"); !base) return std::unexpected(base.error());
  // Having no key does not stop the page from opening; the address then lacks its key part.
  auto url = uninstall_page_url(site, NIGHTLOOM_VERSION, uninstall_key(data_dir));
  if (!url) return std::unexpected(std::move(url.error()));
  return open_address(*url, open);
}

std::expected<void, std::string> open_channel(const SiteSettings& site, const UrlOpener& open) {
  auto url = channel_url(site);
  if (!url) return std::unexpected(std::move(url.error()));
  return open(*url);
}

}  // namespace nightloom
