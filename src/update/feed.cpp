/*
 * Asks a feed whether a newer release exists and fetches its package. The settings come from the
 * environment; check_feed downloads the feed text and passes it to parse_feed, which gives a
 * Release only when its version is newer than the running one. download_release then takes that
 * Release, streams the package and returns the bytes once the signature has been verified for that
 * version. Nothing is written to disk here, and a failure travels back as a finished sentence. The
 * ca_file setting is handed to both requests.
 */
#include "update/feed.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "enhance_client/http_client.hpp"
#include "update/semver.hpp"
#include "update/verify.hpp"
#include "util/json.hpp"

namespace nightloom::update {
namespace {

std::string unreadable(std::string_view why) { return fmt::format("The update feed could not be read: {}.", why); }

// A missing key and a null both count as no text. Any other type sets bad, which is never cleared
// here, so a caller can read several keys and test the flag once at the end.
std::optional<std::string> optional_text(const Json& o, const char* key, bool& bad) {
  const auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    bad = true;
    return std::nullopt;
  }
  return it->get<std::string>();
}

// True for an empty text as well, so callers check the length themselves.
bool digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

/// The date part of an ISO 8601 date or date and time, or none.
std::optional<std::string> date_part(std::string_view text) {
  if (text.size() < 10 || !digits(text.substr(0, 4)) || text[4] != '-' || !digits(text.substr(5, 2)) ||
      text[7] != '-' || !digits(text.substr(8, 2)))
    return std::nullopt;
  // A longer text must have a time separator right after the date: 2024-05-17T08:00 gives
  // 2024-05-17, while 2024-05-171 is refused.
  if (text.size() > 10 && text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
  int month = 0, day = 0;
  std::from_chars(text.data() + 5, text.data() + 7, month);
  std::from_chars(text.data() + 8, text.data() + 10, day);
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  return std::string(text.substr(0, 10));
}

// None for signs, spaces and an empty text, and also for a number too large for 64 bits:
// 18446744073709551616 makes from_chars report a range error instead of wrapping.
std::optional<std::uint64_t> plain_decimal(const std::optional<std::string>& text) {
  if (!text || text->empty() || !digits(*text)) return std::nullopt;
  std::uint64_t v = 0;
  const auto r = std::from_chars(text->data(), text->data() + text->size(), v);
  if (r.ec != std::errc()) return std::nullopt;
  return v;
}

}  // namespace

UpdateSettings UpdateSettings::from_environment(const EnvLookup& env) {
  UpdateSettings s;
  // A value holding nothing but spaces ends up empty, which check_feed treats as no address
  // configured.
  const auto trimmed = [](std::string v) {
    while (!v.empty() && (v.back() == ' ' || v.back() == '\n' || v.back() == '\t')) v.pop_back();
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(v.begin());
    return v;
  };
  if (auto v = env("NIGHTLOOM_UPDATE_URL")) s.feed_url = trimmed(*v);
  if (auto v = env("NIGHTLOOM_CA_FILE")) s.ca_file = trimmed(*v);
  return s;
}

std::expected<std::optional<Release>, std::string> parse_feed(std::string_view text, std::string_view running) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::unexpected(unreadable(parsed.error()));
  const Json& o = *parsed;
  if (!o.is_object()) return std::unexpected(unreadable("it is not an object"));
  const auto version = o.find("version");
  if (version == o.end() || !version->is_string() || !parse_version(version->get<std::string>()))
    return std::unexpected(unreadable("it has no valid version"));
  Release r;
  r.version = version->get<std::string>();
  bool bad = false;
  r.notes = optional_text(o, "notes", bad).value_or("");
  const auto date = optional_text(o, "date", bad);
  if (bad) return std::unexpected(unreadable("its notes or date are not texts"));
  if (date) {
    r.date = date_part(*date);
    if (!r.date) return std::unexpected(unreadable("its date is not a date"));
  }
  // Notes and date are checked even for an old release, but the platform list is needed only for a
  // newer one, so a feed naming the running version may omit it.
  if (!is_newer(r.version, running)) return std::optional<Release>();
  const auto platforms = o.find("platforms");
  if (platforms == o.end() || !platforms->is_object()) return std::unexpected(unreadable("it lists no platforms"));
  const auto entry = platforms->find(std::string(kPlatform));
  if (entry == platforms->end())
    return std::unexpected(fmt::format("The update feed offers no package for {}.", kPlatform));
  if (!entry->is_object()) return std::unexpected(unreadable("its package entry is not an object"));
  const auto url = entry->find("url");
  const auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string())
    return std::unexpected(unreadable("its package entry lacks the address or the signature"));
  r.url = url->get<std::string>();
  r.signature = signature->get<std::string>();
  if (!http::is_service_address(r.url))
    return std::unexpected(std::string("The update feed names a package address that is not https."));
  return std::optional<Release>(std::move(r));
}

std::expected<std::optional<Release>, std::string> check_feed(const UpdateSettings& settings,
                                                              std::string_view running) {
  if (settings.feed_url.empty()) return std::unexpected(std::string(kNoUpdateAddress));
  if (!http::is_service_address(settings.feed_url)) return std::unexpected(std::string(kUpdateAddressNotHttps));
  http::Request request;
  request.url = settings.feed_url;
  request.ca_file = settings.ca_file;
  request.follow_https_redirects = true;
  request.answer_cap_any_type = true;
  request.answer_cap = kFeedCap;
  request.timeout = std::chrono::milliseconds(30000);
  auto reply = http::get(request);
  if (!reply) return std::unexpected(fmt::format("The update feed could not be fetched: {}", reply.error().description));
  if (reply->status < 200 || reply->status > 299)
    return std::unexpected(fmt::format("The update feed answered with status {}.", reply->status));
  return parse_feed(reply->body, running);
}

std::expected<std::string, std::string> download_release(const UpdateSettings& settings, const Release& release,
                                                         std::string_view key, const DownloadCallbacks& callbacks) {
  if (key.empty()) return std::unexpected(std::string(kNoSigningKey));
  // Repeated from parse_feed because the caller may pass a Release that was built some other way.
  if (!http::is_service_address(release.url))
    return std::unexpected(std::string("The update feed names a package address that is not https."));
  std::optional<std::uint64_t> announced;
  bool started = false;
  long status = 0;
  http::Request request;
  request.url = release.url;
  request.ca_file = settings.ca_file;
  request.follow_https_redirects = true;
  request.answer_cap_any_type = true;
  request.answer_cap = kPackageCap;
  request.timeout = std::chrono::milliseconds(30000);
  request.stall_limit = std::chrono::seconds(60);
  // The handlers refer to the locals above, so they may only run while http::get is working. Each
  // call replaces status and length, and the pieces that follow are judged by the latest ones.
  request.on_headers = [&](long s, const http::Headers& headers) {
    status = s;
    announced = plain_decimal(headers.get("content-length"));
  };
  request.on_piece = [&](std::size_t n) {
    if (status < 200 || status > 299) return;  // an error page is no progress
    // The start is reported with the first piece of a successful answer, so an empty body never
    // triggers it.
    if (!started) {
      started = true;
      if (callbacks.started) callbacks.started(announced);
    }
    if (callbacks.progress) callbacks.progress(n);
  };
  auto reply = http::get(request);
  if (!reply) return std::unexpected(fmt::format("The update could not be downloaded: {}", reply.error().description));
  if (reply->status < 200 || reply->status > 299)
    return std::unexpected(fmt::format("The update could not be downloaded: the server answered with status {}.", reply->status));
  // Says only that the bytes have arrived: the signature check follows and can still turn this
  // into a failure.
  if (callbacks.downloaded) callbacks.downloaded();
  // The version is part of the check, so a correctly signed package of another release is refused
  // with its own sentence. Moving the body out hands back the very bytes that were verified.
  switch (verify_update_signature(reply->body, release.signature, key, release.version)) {
    case Verdict::good: return std::move(reply->body);
    case Verdict::bad_key: return std::unexpected(std::string("This build's update signing key cannot be read."));
    case Verdict::wrong_release:
      return std::unexpected(fmt::format("The update is signed for another version or platform than Nightloom {} for {}.",
                                         release.version, kPlatform));
    case Verdict::bad_signature: break;
  }
  return std::unexpected(std::string("The update's signature does not match; it was not installed."));
}

}  // namespace nightloom::update
