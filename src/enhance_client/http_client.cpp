/*
 * Runs single HTTP exchanges over libcurl and decides which addresses may be used. post, get and
 * put all go through perform, which sets up one curl handle and gives its callbacks a shared
 * Transfer. The header callback must finish a response's headers before its body arrives, because
 * it picks the size cap that the body callback enforces. Address checks use curl's own URL parser,
 * so a check and a transfer split an address in the same way. An HTTP error status is still a
 * Reply; only a broken, refused or unfinished exchange is a TransportFailure.
 */
#include "enhance_client/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "lib/outside_pages.hpp"

namespace nightloom::http {
namespace {

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
  // above 127 have where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void global_init() {
  // curl's global set-up must come before the handles are used; call_once lets several threads
  // make their first request together.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlDeleter {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

/// The parts of an address that curl's own parser finds.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::optional<std::string> port;  ///< only when the address names one
  bool has_user = false;
  bool has_query = false;
  bool has_fragment = false;
};

std::optional<std::string> url_part(CURLU* u, CURLUPart what) {
  char* out = nullptr;
  // A part the address does not have is reported as an error code, so absent and unreadable both
  // come back as none. On success curl has allocated the string, and it must go back through
  // curl_free.
  if (curl_url_get(u, what, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string value(out);
  curl_free(out);
  return value;
}

std::optional<UrlParts> parse_url(std::string_view text) {
  // curl takes a C string and would stop at the zero byte, so the address checked would be shorter
  // than the one given.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  UrlHandle u(curl_url());
  if (!u) return std::nullopt;
  const std::string owned(text);
  // Schemes curl does not support are let through the parser here; callers compare the scheme
  // themselves.
  if (curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  UrlParts parts;
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  auto host = url_part(u.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  parts.scheme = lower(*scheme);
  parts.host = lower(*host);
  parts.port = url_part(u.get(), CURLUPART_PORT);
  parts.has_user = url_part(u.get(), CURLUPART_USER).has_value() ||
                   url_part(u.get(), CURLUPART_PASSWORD).has_value();
  parts.has_query = url_part(u.get(), CURLUPART_QUERY).has_value();
  parts.has_fragment = url_part(u.get(), CURLUPART_FRAGMENT).has_value();
  return parts;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  return host.starts_with("127.") &&
         std::all_of(host.begin(), host.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

bool clean_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b <= 126);
  });
}

/// Everything the callbacks of one transfer share.
struct Transfer {
  const Request* request = nullptr;
  Reply reply;
  bool headers_done = false;
  // The smaller-purpose cap holds until the final headers show which kind of reply this is.
  std::size_t cap = kOtherBodyCap;
  std::optional<std::string> refusal;  ///< why reading stopped on our side
};

// curl calls this once per header line, status line and closing blank line included. Returning
// anything but n makes curl abort the transfer.
std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response begins: an interim one's headers are forgotten.
    t.reply.headers.fields.clear();
    t.headers_done = false;
    const auto sp = line.find(' ');
    long status = 0;
    if (sp != std::string_view::npos) {
      // Takes the three characters after the first space, so "HTTP/1.1 200 OK" and "HTTP/2 200"
      // both give 200. A line without a readable number leaves status 0, which the blank-line step
      // treats as not final.
      const auto code = line.substr(sp + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), status);
    }
    t.reply.status = status;
    return n;
  }
  if (trim(line).empty()) {
    if (t.reply.status < 200 || t.headers_done) return n;  // interim response, or trailers
    // Set before the callback and the size checks, so later lines of this response, such as
    // trailers, are left out of the headers. When redirects are followed, the next status line
    // clears it and on_headers runs again for the new response.
    t.headers_done = true;
    const auto type = t.reply.headers.get("content-type");
    const bool answer = t.reply.status >= 200 && t.reply.status <= 299 &&
                        (t.request->answer_cap_any_type || (type && type->starts_with("image/png")));
    // The large cap is for successful pictures, or for any successful type when the request asks
    // for that; other replies get other_cap.
    t.cap = answer ? t.request->answer_cap : t.request->other_cap;
    if (t.request->on_headers) t.request->on_headers(t.reply.status, t.reply.headers);
    if (!t.request->read_body) return n;
    std::size_t room = t.cap;
    if (auto length = t.reply.headers.get("content-length")) {
      std::uint64_t declared = 0;
      const auto r = std::from_chars(length->data(), length->data() + length->size(), declared);
      // Refuses before a single body byte is read: with a cap of 65536, a declared 70000 ends
      // here. A number too big for 64 bits is caught by the range error, as declared would
      // otherwise still be 0.
      if (r.ec == std::errc::result_out_of_range || (r.ec == std::errc() && declared > t.cap)) {
        t.refusal = fmt::format("the reply body is larger than {} bytes", t.cap);
        return 0;
      }
      // A length that is not a number leaves room at the full cap.
      if (r.ec == std::errc()) room = static_cast<std::size_t>(declared);
    }
    // Room for the whole capped body at once: the body is never moved while
    // it grows, and pages are only touched as bytes arrive.
    t.reply.body.reserve(room);
    return n;
  }
  if (t.headers_done) return n;
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  // Only the line's own end is cut; anything else stays in the value, so a
  // value with stray control bytes reads as not clean.
  std::string_view value = line.substr(colon + 1);
  if (value.ends_with("\r\n")) value.remove_suffix(2);
  else if (value.ends_with('\n')) value.remove_suffix(1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // Names are stored in lower case, which is what lets Headers::get compare them exactly.
  t.reply.headers.fields.emplace_back(lower(trim(line.substr(0, colon))), std::string(value));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Claiming the bytes without keeping them lets the transfer run to its normal end.
  if (!t.request->read_body) return n;
  auto& body = t.reply.body;
  // Written as a subtraction so the sum cannot overflow; the body never exceeds the cap, so the
  // difference cannot wrap. With a cap of 100 and 90 bytes held, a piece of 10 fits and one of 11
  // is refused. This also guards replies that declare no length or a false one.
  if (n > t.cap - body.size()) {
    t.refusal = fmt::format("the reply body is larger than {} bytes", t.cap);
    return 0;
  }
  if (body.size() + n > body.capacity()) body.reserve(t.cap);  // a declared length was short
  body.append(data, n);
  if (t.request->on_piece) t.request->on_piece(n);
  return n;
}

struct EasyDeleter {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const noexcept { curl_mime_free(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

}  // namespace

ServiceSettings ServiceSettings::from_environment(const EnvLookup& env) {
  ServiceSettings s;
  // An unset variable leaves the field at its default, and one holding only blanks becomes empty.
  if (auto v = env("NIGHTLOOM_ENHANCE_URL")) s.enhance_url = std::string(trim(*v));
  if (auto v = env("NIGHTLOOM_STORAGE_HOST")) s.storage_host = std::string(trim(*v));
  if (auto v = env("NIGHTLOOM_CA_FILE")) s.ca_file = std::string(trim(*v));
  return s;
}

std::expected<std::string, std::string> enhance_base(const ServiceSettings& settings) {
  if (settings.enhance_url.empty()) return std::unexpected(std::string(kNoEnhanceAddress));
  const auto parts = parse_url(settings.enhance_url);
  // Plain http is accepted for loopback hosts only. A query or fragment is refused because
  // endpoint paths are appended to the base as text and would land inside it.
  const bool fine = parts && !parts->has_user && !parts->has_query && !parts->has_fragment &&
                    (parts->scheme == "https" ||
                     (parts->scheme == "http" && is_loopback_host(parts->host)));
  if (!fine) return std::unexpected(std::string(kEnhanceAddressNotHttps));
  std::string base = settings.enhance_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

bool storage_upload_allowed(std::string_view url, std::string_view storage_host) {
  if (storage_host.empty() || url.find('\0') != std::string_view::npos) return false;
  // The allowed authority, read by the same parser.
  const auto allowed = parse_url(fmt::format("https://{}/", storage_host));
  if (!allowed || allowed->has_user || allowed->has_query || allowed->has_fragment) return false;
  // Filling in 443 on both sides makes "host" and "host:443" equal.
  const std::string allowed_port = allowed->port.value_or("443");

  // Parsed again instead of through parse_url, whose default handling would resolve "/a/../b" to
  // "/b" and hide the dots from the segment check below.
  UrlHandle u(curl_url());
  if (!u) return false;
  const std::string owned(url);
  // As is: dot segments stay visible instead of being resolved away.
  if (curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) return false;
  const auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  const auto host = url_part(u.get(), CURLUPART_HOST);
  if (!scheme || lower(*scheme) != "https" || !host || lower(*host) != allowed->host) return false;
  if (url_part(u.get(), CURLUPART_PORT).value_or("443") != allowed_port) return false;
  if (url_part(u.get(), CURLUPART_USER) || url_part(u.get(), CURLUPART_PASSWORD) ||
      url_part(u.get(), CURLUPART_OPTIONS) || url_part(u.get(), CURLUPART_FRAGMENT))
    return false;
  const auto path = url_part(u.get(), CURLUPART_PATH);
  // Backslashes are refused because some software treats them as slashes, which would make
  // segments this check does not see.
  if (!path || !path->starts_with(kSignedUploadPath) || path->find('\\') != std::string::npos) return false;
  // Dot segments, also percent-encoded ones.
  std::string plain = lower(*path);
  // The path is already in lower case, so "%2E" is found too: "/a/%2E%2E/b" becomes "/a/../b".
  for (std::size_t at = plain.find("%2e"); at != std::string::npos; at = plain.find("%2e", at + 1))
    plain.replace(at, 3, ".");
  std::size_t start = 0;
  // The bound is inclusive so that an empty last segment is visited too. For "/a/.." the segments
  // are "", "a" and "..", and the last one refuses the address. Once end reaches the size, start
  // moves past it and the loop stops.
  while (start <= plain.size()) {
    const std::size_t end = std::min(plain.find('/', start), plain.size());
    const std::string_view segment(plain.data() + start, end - start);
    if (segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

bool is_service_address(std::string_view url) {
  const auto parts = parse_url(url);
  // Unlike enhance_base, this accepts a query, as the address is used whole and nothing is
  // appended.
  return parts && !parts->has_user && !parts->has_fragment &&
         (parts->scheme == "https" || (parts->scheme == "http" && is_loopback_host(parts->host)));
}

std::string endpoint_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return fmt::format("{}{}", base, path);
}

std::string user_agent() { return fmt::format("Nightloom/{} ({})", NIGHTLOOM_VERSION, kPlatformName); }

std::optional<std::string> origin_of(std::string_view url) {
  const auto parts = parse_url(url);
  if (!parts || (parts->scheme != "https" && parts->scheme != "http")) return std::nullopt;
  const std::string_view standard = parts->scheme == "https" ? "443" : "80";
  if (parts->port && *parts->port != standard)
    return fmt::format("{}://{}:{}", parts->scheme, parts->host, *parts->port);
  return fmt::format("{}://{}", parts->scheme, parts->host);
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    // The first field of that name decides. If its value holds control or non-ASCII bytes the
    // result is none, and a later duplicate is not tried. The name must be given in lower case.
    if (key == name) return clean_value(value) ? std::optional<std::string>(value) : std::nullopt;
  }
  return std::nullopt;
}

namespace {

struct PutSource {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
};

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& src = *static_cast<PutSource*>(user);
  // Near the end n shrinks to what is left and then to 0, which curl takes as the end of the
  // upload.
  const std::size_t n = std::min(size * count, src.bytes.size() - src.at);
  std::copy_n(src.bytes.data() + src.at, n, buffer);
  src.at += n;
  return n;
}

enum class Method { post, get, put };

// Runs one request; `put_body` is read only for Method::put.
std::expected<Reply, TransportFailure> perform(const Request& request, Method method, const PutBody* put_body) {
  global_init();
  if (!parse_url(request.url)) return std::unexpected(TransportFailure{"the address cannot be read"});
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(TransportFailure{"the HTTP client could not be made"});
  CURL* c = easy.get();
  char error[CURL_ERROR_SIZE] = {};
  Transfer transfer;
  transfer.request = &request;

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // Keeps curl from using signals for time-outs, which is needed when requests run on several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (request.follow_https_redirects) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    // Each redirect target must be https, even if the first address was loopback http.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  } else {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  }
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str());
  // Without this, a proxy's reply to CONNECT would reach on_header_line and its 200 would pass for
  // the final response.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // At least 1, because curl reads 0 as no limit or as its own default.
  const long timeout_ms = static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, request.timeout.count()));
  if (request.stall_limit) {
    // With a stall limit there is no overall time-out: a transfer ends only after running below
    // one byte a second for that long, so a large but moving one may take its time. The time-out
    // then bounds connecting alone.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<std::chrono::seconds::rep>(1, request.stall_limit->count())));
  } else {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  // curl copies string options such as this one, so the temporary may die at once. Header lists
  // and POST fields are not copied and must outlive the transfer.
  curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent().c_str());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header_line);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

  std::unique_ptr<curl_slist, ListDeleter> headers;
  const auto add_header = [&](const std::string& line) {
    // Returns the head of the grown list, or null with the old list untouched. The old pointer
    // must be released before reset, or the nodes now belonging to next would be freed.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  if (auto origin = origin_of(request.url)) add_header("Origin: " + *origin);
  add_header("Expect:");  // send the body at once instead of waiting for 100 Continue

  std::unique_ptr<curl_mime, MimeDeleter> mime;
  PutSource source;
  // The first match wins: upload, then GET, then a JSON body, and a form when a POST has no JSON.
  if (method == Method::put && put_body) {
    add_header("Content-Type: " + put_body->content_type);
    for (const auto& [name, value] : put_body->headers) add_header(name + ": " + value);
    source.bytes = put_body->bytes;
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &on_read);
    curl_easy_setopt(c, CURLOPT_READDATA, &source);
    // The announced size lets curl send a content length and must match what on_read delivers.
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(put_body->bytes.size()));
  } else if (method == Method::get) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.json_body) {
    add_header("Content-Type: application/json");
    // curl keeps only this pointer, so the request must stay alive and unchanged until the
    // transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.json_body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.json_body->size()));
  } else {
    mime.reset(curl_mime_init(c));
    if (!mime) return std::unexpected(TransportFailure{"the form could not be made"});
    for (const auto& part : request.form) {
      curl_mimepart* p = curl_mime_addpart(mime.get());
      if (!p) return std::unexpected(TransportFailure{"the form could not be made"});
      curl_mime_name(p, part.name.c_str());
      // The explicit size carries binary data with zero bytes, and curl makes its own copy.
      curl_mime_data(p, part.value.data(), part.value.size());
      if (part.file_name) curl_mime_filename(p, part.file_name->c_str());
      if (part.content_type) curl_mime_type(p, part.content_type->c_str());
    }
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
  }
  // Set after the last add_header, since the first append creates the head of the list that curl
  // is given here.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // Our own refusal comes first, because curl only sees a callback that took too few bytes and
    // would report a general write error.
    std::string why = transfer.refusal ? *transfer.refusal
                                       : (error[0] != '\0' ? std::string(error) : curl_easy_strerror(rc));
    return std::unexpected(TransportFailure{std::move(why)});
  }
  // curl can succeed without a complete final header block, and such a reply has no dependable
  // status or cap.
  if (!transfer.headers_done) return std::unexpected(TransportFailure{"the reply had no final response"});
  return std::move(transfer.reply);
}

}  // namespace

std::expected<Reply, TransportFailure> post(const Request& request) {
  return perform(request, Method::post, nullptr);
}

std::expected<Reply, TransportFailure> get(const Request& request) { return perform(request, Method::get, nullptr); }

std::expected<Reply, TransportFailure> put(const Request& request, const PutBody& body) {
  return perform(request, Method::put, &body);
}

}  // namespace nightloom::http
