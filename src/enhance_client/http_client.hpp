// The HTTPS client every web request of the enhancement service goes
// through, and the settings that say where that service lives.
//
// Settings:    read from the environment, empty by default:
//              NIGHTLOOM_ENHANCE_URL (base of the enhancement endpoints),
//              NIGHTLOOM_STORAGE_HOST (host of the signed upload addresses),
//              NIGHTLOOM_CA_FILE (a PEM bundle trusted instead of the
//              system's roots). A base must be https, or http on a loopback
//              host, with a host and no userinfo, query or fragment;
//              otherwise nothing is sent.
// Requests:    one libcurl handle per request, dropped afterwards; one
//              overall time-out (connecting, sending, reading); TLS peer and
//              host always verified; proxies from the environment; https and
//              http only; redirects not followed (a 3xx is a plain reply)
//              unless a request asks for https ones.
//              Identity headers: user-agent "Nightloom/{version} (linux)" and
//              origin (scheme://host[:port], port only when not the default).
// Replies:     status and headers of the final response only (interim 1xx
//              responses are dropped); header names lower-cased; a header
//              value with a byte other than tab or 32..126 reads as absent.
//              The body is capped (the cap chosen once the headers are in);
//              past the cap, or on a declared length past it, the reply is a
//              transport failure and reading stops, so memory stays bounded.
// Failures:    a transport failure carries curl's description; nothing is
//              retried. Thread-safe: requests share nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <cstdint>
#include <functional>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/folders.hpp"

namespace nightloom::http {

struct ServiceSettings {
  std::string enhance_url;  ///< NIGHTLOOM_ENHANCE_URL
  std::string storage_host; ///< NIGHTLOOM_STORAGE_HOST
  std::string ca_file;      ///< NIGHTLOOM_CA_FILE; empty: the system's trust roots

  [[nodiscard]] static ServiceSettings from_environment(const EnvLookup& env);
};

inline constexpr std::string_view kNoEnhanceAddress =
    "No address is configured for the enhancement service (NIGHTLOOM_ENHANCE_URL is empty).";
inline constexpr std::string_view kEnhanceAddressNotHttps =
    "NIGHTLOOM_ENHANCE_URL is not an https address.";

/// The checked base address with every trailing "/" removed, or one of the
/// two sentences above.
[[nodiscard]] std::expected<std::string, std::string> enhance_base(const ServiceSettings& settings);

/// The path every signed storage upload address begins with.
inline constexpr std::string_view kSignedUploadPath = "/storage/v1/object/upload/sign/";

/// Whether `url` may receive a telemetry picture: read by curl's parser, it
/// is https, names exactly the storage host of the settings (host, and port
/// when the setting names one; 443 otherwise), has no userinfo and no
/// fragment, its path begins with kSignedUploadPath and holds no dot
/// segment, also none spelled with %2e, and no backslash. An empty setting
/// allows nothing.
[[nodiscard]] bool storage_upload_allowed(std::string_view url, std::string_view storage_host);
/// Whether an address may be asked at all: https, or http to a loopback
/// host; a host and no userinfo or fragment.
[[nodiscard]] bool is_service_address(std::string_view url);

/// "{base}{path}" with every trailing "/" of base removed.
[[nodiscard]] std::string endpoint_url(std::string_view base, std::string_view path);

/// "Nightloom/{NIGHTLOOM_VERSION} (linux)".
[[nodiscard]] std::string user_agent();

/// scheme://host[:port] of an http or https address, the port only when it
/// is not the scheme's default; none when the address has no such origin.
[[nodiscard]] std::optional<std::string> origin_of(std::string_view url);

/// One part of a multipart form: a text part has no file name and no type.
struct FormPart {
  std::string name;
  std::string value;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
};

/// The headers of the final response, names lower-cased, in arrival order.
struct Headers {
  std::vector<std::pair<std::string, std::string>> fields;
  /// The first value of `name` (lower case) when it is clean (tab or 32..126
  /// only); none when missing or not clean.
  [[nodiscard]] std::optional<std::string> get(std::string_view name) const;
};

struct Reply {
  long status = 0;
  Headers headers;
  std::string body;
};

struct TransportFailure {
  std::string description;
};

inline constexpr std::size_t kAnswerBodyCap = 64u << 20;  ///< an enhanced picture
inline constexpr std::size_t kOtherBodyCap = 64u << 10;   ///< anything else

struct Request {
  std::string url;
  /// Either a JSON body (content type application/json) or a multipart form.
  std::optional<std::string> json_body;
  std::vector<FormPart> form;
  std::chrono::milliseconds timeout{20000};
  /// PEM bundle to trust instead of the system roots; empty for the system's.
  std::string ca_file;
  /// Body caps: `answer_cap` for a 2xx reply typed image/png, else `other_cap`.
  std::size_t answer_cap = kOtherBodyCap;
  std::size_t other_cap = kOtherBodyCap;
  /// Called once with the final status and headers, before any body byte.
  std::function<void(long status, const Headers&)> on_headers;
  /// Per-request options (all off by default):
  /// follow redirects to https addresses (at most 5);
  bool follow_https_redirects = false;
  /// cap every 2xx reply with `answer_cap`, whatever its type;
  bool answer_cap_any_type = false;
  /// called with each body piece's length once it is kept;
  std::function<void(std::size_t length)> on_piece;
  /// no overall time-out (`timeout` still bounds connecting): the transfer
  /// fails only when less than one byte a second arrives for this long.
  std::optional<std::chrono::seconds> stall_limit;
  /// False: the reply's body is dropped unread as it arrives (no cap
  /// applies and `Reply::body` stays empty).
  bool read_body = true;
};

/// The body of a PUT: raw bytes of one content type, with extra headers.
struct PutBody {
  std::span<const std::uint8_t> bytes;  ///< must outlive the request
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
};

/// Sends a POST and reads the whole reply, or says why that failed.
[[nodiscard]] std::expected<Reply, TransportFailure> post(const Request& request);

/// Sends a PUT of `body` (the request's json_body and form are not used).
[[nodiscard]] std::expected<Reply, TransportFailure> put(const Request& request, const PutBody& body);
/// Sends a GET (the body and form are not used) and reads the whole reply.
[[nodiscard]] std::expected<Reply, TransportFailure> get(const Request& request);

}  // namespace nightloom::http
