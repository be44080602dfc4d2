/*
 * Shrinks a stacked picture until its samples fit a byte limit, packs it as a FITS file held in
 * memory, and posts it as a multi-part form with a small JPEG preview where there is one. The
 * steps are separate functions that share no state, so the caller carries results from one to the
 * next: the divisor chosen first must be the one used for the reduction, the FITS history line and
 * the form. Failures come back as sentences, except for the preview, which is simply absent.
 */
#include "enhance_session/donation.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "engine/export/convert.hpp"
#include "engine/export/fits_writer.hpp"
#include "engine/export/jpeg_writer.hpp"
#include "engine/export/resample_rgb.hpp"
#include "lib/outside_pages.hpp"
#include "util/parallel.hpp"

namespace nightloom::donation {
namespace {

/// Removes its folder and everything in it when it goes (errors ignored).
class TempFolder {
 public:
  // Takes over a folder that already exists; nothing is created here.
  explicit TempFolder(std::filesystem::path path) : path_(std::move(path)) {}
  ~TempFolder() {
    // With an error code, remove_all reports a file system error through ec instead of throwing
    // it, and an exception leaving a destructor would end the program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would be a second owner, and the first of the two to go would delete the folder while
  // the other still used it.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string system_sentence(int error) { return std::error_code(error, std::generic_category()).message(); }

// Gives an empty view for a status not in the table, which status_text relies on to choose its
// other wording. The views point at string literals, so they stay valid.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

}  // namespace

// Tries 1, 2, 4 and 8 in turn and takes the first that fits. 16 is the last resort and is returned
// without being measured against the limit.
std::uint32_t divisor(std::uint64_t width, std::uint64_t height, std::uint64_t channels) {
  // Four bytes per float sample. Each side is divided, rounding down, before multiplying, to match
  // the size reduce produces: 6000 x 4000 with 3 channels is 288,000,000 bytes at 1 and 72,000,000
  // at 2.
  const auto bytes = [&](std::uint64_t d) { return 4 * channels * (width / d) * (height / d); };
  if (bytes(1) <= kStackLimitBytes) return 1;
  for (std::uint32_t d : {2u, 4u, 8u}) {
    if (bytes(d) <= kStackLimitBytes) return d;
  }
  return 16;
}

// Averages blocks of d x d samples, channel by channel. d must not be 0. Columns and rows left
// over at the right and bottom are dropped, so a width of 4001 at d = 2 gives 2000.
ImageBuf reduce(const ImageBuf& stack, std::uint32_t d) {
  const std::size_t ow = stack.width / d, oh = stack.height / d;
  ImageBuf out = ImageBuf::for_overwrite(ow, oh, stack.channels);
  for (std::size_t c = 0; c < stack.channels; ++c) {
    const auto src = stack.plane(c);
    auto dst = out.plane_mut(c);
    // An output row reads only its own d source rows and writes only its own samples, so bands of
    // rows can run in any order with the same result.
    par::for_rows(oh, ow * d * d, [&](std::size_t y0, std::size_t y1) {
      for (std::size_t y = y0; y < y1; ++y) {
        for (std::size_t x = 0; x < ow; ++x) {
          double sum = 0.0;
          std::uint32_t n = 0;
          for (std::size_t by = 0; by < d; ++by) {
            // Start of the block's line in the source: with d = 2, width 100, y = 3, x = 5 and by
            // = 1 the offset is (6 + 1) * 100 + 10 = 710.
            const float* row = src.data() + (y * d + by) * stack.width + x * d;
            for (std::size_t bx = 0; bx < d; ++bx) {
              // One NaN or infinity would spoil the whole mean, so such samples are left out of
              // both sum and count: 1, 3, NaN, 5 gives 9 / 3 = 3.
              if (std::isfinite(row[bx])) {
                sum += row[bx];
                ++n;
              }
            }
          }
          // A block without a single finite sample becomes 0, which also avoids dividing by zero.
          dst[y * ow + x] = n == 0 ? 0.0f : static_cast<float>(sum / n);
        }
      }
    });
  }
  return out;
}

// An empty optional compares unequal to both words, so a missing kind ends as "deepsky", just like
// an unknown one.
std::string_view kind_word(const std::optional<std::string>& kind) {
  if (kind == "sun") return "sun";
  if (kind == "planetary") return "planetary";
  return "deepsky";
}

std::optional<std::vector<std::uint8_t>> donation_image(const ImageBuf& picture) {
  if (picture.width == 0 || picture.height == 0) return std::nullopt;
  // The 8-bit picture is never made whole: rows are converted as the
  // resampler (or, at its own size, the encoder) reaches them.
  const exporting::RgbRows<std::uint8_t> rows = exporting::rgb8_rows(picture);
  // The longer side is brought down to 1200; the cap at 1 keeps smaller pictures from being
  // enlarged. 4800 x 3200 gives s = 0.25 and so 1200 x 800.
  const float s = std::min(1200.0f / static_cast<float>(std::max(picture.width, picture.height)), 1.0f);
  const auto w = static_cast<std::uint32_t>(std::max(std::floor(s * static_cast<float>(picture.width)), 1.0f));
  // The lower bound of 1 matters for very narrow pictures: 9600 x 4 gives s = 0.125, and 0.5 would
  // round down to no rows.
  const auto h = static_cast<std::uint32_t>(std::max(std::floor(s * static_cast<float>(picture.height)), 1.0f));
  std::expected<std::vector<std::uint8_t>, std::string> jpeg;
  if (w != rows.width || h != rows.height) {
    auto small = exporting::Rgb8Image::for_overwrite(w, h);
    exporting::resample_lanczos3(rows, small.view_mut(), w, h);
    jpeg = exporting::encode_jpeg(small, 85, {});
  } else {
    std::vector<std::uint8_t> bytes;
    // The encoder delivers the file in pieces, which are appended in order. They are handed on
    // only if the encoder reports success, so a partial JPEG is never returned.
    auto done = exporting::encode_jpeg(rows, 85, {}, [&](const std::uint8_t* data, std::size_t size) {
      bytes.insert(bytes.end(), data, data + size);
    });
    if (done) jpeg = std::move(bytes);
    else jpeg = std::unexpected(std::move(done.error()));
  }
  if (!jpeg) return std::nullopt;
  return std::move(*jpeg);
}

std::string history_line(std::uint32_t d) { return fmt::format("Donated to Nightloom at 1/{} of the stacked size.", d); }

// Writes the stack to a temporary file and reads it back as bytes. The stack is not reduced here:
// it must already have its final size, and d only supplies the history text.
std::expected<std::string, std::string> stack_fits_bytes(const ImageBuf& stack, std::uint32_t d,
                                                                       const StackFacts& facts,
                                                                       const std::filesystem::path& temp_root) {
  // A folder of its own per donation: two donations at once never share a file.
  std::string name = (temp_root / "nightloom-donate-XXXXXX").string();
  // mkdtemp creates the folder and replaces the X characters inside name itself, so name holds the
  // real path only after this call.
  if (::mkdtemp(name.data()) == nullptr) return std::unexpected(system_sentence(errno));
  // Declared only once the folder exists, so every later return removes it. The input stream below
  // is declared later and therefore closes before the removal.
  const TempFolder folder{std::filesystem::path(name)};
  const auto file = folder.path() / "stack.fits";

  exporting::FitsHeaderFacts header;
  header.object = facts.object;
  header.telescope = facts.telescope;
  header.instrument = facts.camera;
  header.exposure_seconds = facts.exposure_sec;
  header.frames_integrated = facts.frames;
  header.history.push_back(history_line(d));
  if (auto written = exporting::write_fits(file.string(), stack, header); !written)
    return std::unexpected(std::move(written.error().message));

  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) return std::unexpected(ec.message());
  std::ifstream in(file, std::ios::binary);
  // Opening a stream need not set errno; EIO stands in for 0, whose message would describe a
  // success.
  if (!in) return std::unexpected(system_sentence(errno != 0 ? errno : EIO));
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A short read is an error, so a truncated file is not passed on as a whole one.
  if (in.gcount() != static_cast<std::streamsize>(bytes.size())) return std::unexpected(system_sentence(EIO));
  return bytes;
}

// Takes the data by value so that the large FITS and preview buffers can be moved into the form
// instead of copied. Telescope, camera and preview get no part at all when absent, rather than an
// empty one.
std::vector<http::FormPart> upload_form(DonationData data, std::string_view kind) {
  const auto text = [](std::string name, std::string value) {
    return http::FormPart{std::move(name), std::move(value), std::nullopt, std::nullopt};
  };
  std::vector<http::FormPart> form;
  form.push_back(text("kind", std::string(kind)));
  form.push_back(text("platform", std::string(kPlatformName)));
  form.push_back(text("version", NIGHTLOOM_VERSION));
  form.push_back(text("frames", std::to_string(data.facts.frames)));
  // std::round rounds halves away from zero.
  form.push_back(text("exposure_sec", fmt::format("{:.0f}", std::round(data.facts.exposure_sec))));
  form.push_back(text("width", std::to_string(data.width)));
  form.push_back(text("height", std::to_string(data.height)));
  form.push_back(text("channels", std::to_string(data.channels)));
  form.push_back(text("scale_divisor", std::to_string(data.divisor)));
  form.push_back(http::FormPart{"stack", std::move(data.fits), "stack.fits",
                                "application/fits"});
  if (data.facts.telescope) form.push_back(text("telescope", *data.facts.telescope));
  if (data.facts.camera) form.push_back(text("camera", *data.facts.camera));
  if (data.preview) {
    form.push_back(http::FormPart{"preview", std::move(*data.preview), "preview.jpg",
                                  "image/jpeg"});
  }
  return form;
}

// 404 gives "404 Not Found"; a code outside the table, such as 599, gives "599 <unknown status
// code>".
std::string status_text(long status) {
  const auto phrase = reason_phrase(status);
  return phrase.empty() ? fmt::format("{} <unknown status code>", status) : fmt::format("{} {}", status, phrase);
}

std::expected<void, std::string> upload(const std::string& base, const http::ServiceSettings& settings,
                                        DonationData data, std::string_view kind,
                                        std::chrono::milliseconds timeout) {
  http::Request request;
  request.url = http::endpoint_url(base, "/api/telemetry/donate");
  // The data is used up here, so a caller who wants to try again needs its own copy.
  request.form = upload_form(std::move(data), kind);
  request.timeout = timeout;
  request.ca_file = settings.ca_file;
  // Only the status decides the outcome below, so the reply's body is not needed.
  request.read_body = false;
  const auto reply = http::post(request);
  if (!reply) return std::unexpected(fmt::format("The upload failed: {}", reply.error().description));
  // Any status outside 200 to 299 that arrives here, a redirect included, counts as refused. A
  // request that got no reply has already returned with the other sentence.
  if (reply->status >= 200 && reply->status <= 299) return {};
  return std::unexpected(fmt::format("The upload was refused (HTTP {}).", status_text(reply->status)));
}

}  // namespace nightloom::donation
