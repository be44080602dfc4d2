/*
 * Holds finished pictures in memory until they are uploaded, sends one with a PUT, and turns a
 * picture inside a data URL into a small JPEG. The three jobs share no state: only PictureStore
 * has a mutex, and upload_picture works on a picture its caller already holds. The inline path
 * runs in one direction, from base64 text through the PNG or JPEG decoder and an optional shrink
 * to the JPEG encoder. Any step that fails ends it with no picture.
 */
#include "enhance_session/telemetry.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>

#include "engine/export/base64.hpp"
#include "engine/export/convert.hpp"
#include "engine/export/jpeg_writer.hpp"
#include "engine/export/png_data_url.hpp"
#include "engine/export/resample_rgb.hpp"
#include "enhance/answer_picture.hpp"

namespace nightloom::telemetry {
namespace {

// The size test comes first because std::equal reads head.size() bytes from the start of the
// input; an input shorter than the head is simply no match.
bool starts_with(std::span<const std::uint8_t> bytes, std::initializer_list<std::uint8_t> head) {
  return bytes.size() >= head.size() && std::equal(head.begin(), head.end(), bytes.begin());
}

std::optional<exporting::Rgb8Image> decode_jpeg(std::span<const std::uint8_t> bytes) {
  // The handle is tied to tjDestroy here, so each early return below frees it.
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), tjDestroy);
  if (!tj) return std::nullopt;
  int w = 0, h = 0, subsamp = 0, colourspace = 0;
  if (tjDecompressHeader3(tj.get(), bytes.data(), static_cast<unsigned long>(bytes.size()), &w, &h, &subsamp,
                          &colourspace) != 0)
    return std::nullopt;
  // The declared size is judged before anything is allocated.
  if (w <= 0 || h <= 0 || static_cast<std::uint32_t>(w) > enhance::max_answer_side_px ||
      static_cast<std::uint32_t>(h) > enhance::max_answer_side_px ||
      static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) > enhance::max_answer_pixels)
    return std::nullopt;
  auto out = exporting::Rgb8Image::for_overwrite(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
  // A pitch of 0 tells TurboJPEG that rows are packed at 3 * w bytes, with no padding between
  // them.
  if (tjDecompress2(tj.get(), bytes.data(), static_cast<unsigned long>(bytes.size()), out.samples.get(), w, 0, h,
                    TJPF_RGB, TJFLAG_ACCURATEDCT) != 0)
    return std::nullopt;
  return out;
}

std::optional<exporting::Rgb8Image> decode_picture(std::span<const std::uint8_t> bytes) {
  // The format is judged by the leading bytes; the type a data URL declares is never consulted.
  if (starts_with(bytes, {0x89, 'P', 'N', 'G'})) {
    auto picture = enhance::decode_answer(bytes);  // v / 255 per sample: to_rgb8 gives the bytes back
    if (!picture) return std::nullopt;
    return exporting::to_rgb8(*picture);
  }
  if (starts_with(bytes, {0xFF, 0xD8, 0xFF})) return decode_jpeg(bytes);
  return std::nullopt;
}

}  // namespace

void PictureStore::add(StoredPicture picture) {
  // Must stay declared before the lock: locals are destroyed in reverse order, so the mutex is
  // released first and other threads do not wait while large buffers are freed.
  std::deque<StoredPicture> dropped;  // freed after the mutex is released
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(picture));
  while (entries_.size() > kCapacity) {
    dropped.push_back(std::move(entries_.front()));
    entries_.pop_front();
  }
}

std::optional<StoredPicture> PictureStore::take(std::string_view id) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const StoredPicture& p) { return p.id == id; });
  if (it == entries_.end()) return std::nullopt;
  // The picture is moved out before the erase, which would destroy it and invalidate the iterator.
  // A second entry with the same id stays in the store.
  StoredPicture out = std::move(*it);
  entries_.erase(it);
  return out;
}

void PictureStore::discard(std::string_view id) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const StoredPicture& p) { return p.id == id; });
}

std::size_t PictureStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool opted_out(const std::optional<std::filesystem::path>& data_dir) {
  if (!data_dir) return false;
  std::error_code ec;
  (void)std::filesystem::symlink_status(*data_dir / kNoTelemetryFile, ec);
  // symlink_status looks at the entry itself and does not follow it, so a marker that is a
  // dangling link still counts.
  return !ec;
}

bool upload_picture(const StoredPicture& picture, const std::string& url, const http::ServiceSettings& settings,
                    std::chrono::milliseconds timeout) {
  // Checked before a request is built. The caller sees the same false for a refused address as for
  // a failed upload.
  if (!http::storage_upload_allowed(url, settings.storage_host)) return false;
  http::Request request;
  request.url = url;
  request.timeout = timeout;
  request.ca_file = settings.ca_file;
  request.read_body = false;
  http::PutBody body{picture.bytes, picture.mime, {{"x-upsert", "false"}}};
  const auto reply = http::put(request, body);
  return reply && reply->status >= 200 && reply->status <= 299;
}

std::optional<std::vector<std::uint8_t>> preview_jpeg(std::string_view data_url, std::uint32_t max_edge,
                                                      std::uint32_t quality) {
  // The limit applies to the text, before anything is reserved: 64 MiB of base64 decodes to at
  // most 48 MiB.
  if (data_url.size() > kMaxDataUrlBytes) return std::nullopt;
  // Everything up to the first comma is skipped unread; text without a comma is taken as bare
  // base64.
  const auto comma = data_url.find(',');
  const std::string_view text = comma == std::string_view::npos ? data_url : data_url.substr(comma + 1);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  const auto decoded = exporting::decode_base64(text, 1u << 20, [&](std::span<const std::uint8_t> piece) {
    bytes.insert(bytes.end(), piece.begin(), piece.end());
    return true;
  });
  if (!decoded) return std::nullopt;
  auto picture = decode_picture(bytes);
  bytes = {};
  if (!picture) return std::nullopt;

  const auto size = exporting::preview_size(picture->width, picture->height, max_edge);
  if (size.width != picture->width || size.height != picture->height) {
    auto small = exporting::Rgb8Image::for_overwrite(size.width, size.height);
    exporting::resample_lanczos3(picture->view(), picture->width, picture->height, 3, small.view_mut(), small.width,
                                 small.height);
    picture = std::move(small);
  }
  const auto samples = picture->view();
  // Tested after the shrink, on the samples that would be encoded. One sample of 8 or more is
  // enough to keep the picture.
  if (std::all_of(samples.begin(), samples.end(), [](std::uint8_t v) { return v < 8; })) return std::nullopt;
  // Capped before the narrowing cast, which would otherwise wrap: 300 would become 44 instead of
  // 255.
  const auto q = static_cast<std::uint8_t>(std::min<std::uint32_t>(quality, 255));
  auto jpeg = exporting::encode_jpeg(*picture, q, {});
  if (!jpeg) return std::nullopt;
  return std::move(*jpeg);
}

}  // namespace nightloom::telemetry
