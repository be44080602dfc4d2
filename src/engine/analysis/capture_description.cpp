/*
 * Turns a planetary capture into its record by joining pixel measurements with facts about the
 * file. The result of measure_capture_frames, if there is one, is handed to describe_capture. That
 * function probes the container or reads the notes according to the file's extension, lets
 * capture_evidence choose the device, then fills the quality fields and the summary. The
 * restoration note comes last because it reads those quality fields. Nothing is kept between
 * calls.
 */
#include "engine/analysis/capture_description.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

#include "engine/planetary/frame_measures.hpp"
#include "imagebuf/frame_meta.hpp"
#include "engine/analysis/capture_recognition.hpp"
#include "engine/analysis/capture_words.hpp"

namespace nightloom::capture_class {
namespace {

// round(v) limited to 0..hi; a non-finite v gives 0.
std::size_t index_near(float v, std::size_t hi) {
  if (!std::isfinite(v) || v <= 0.0f) return 0;
  const double r = std::round(static_cast<double>(v));
  // The limit is tested in double before the cast, since converting a double too large for size_t
  // is undefined.
  return r >= static_cast<double>(hi) ? hi : static_cast<std::size_t>(r);
}

// Scans from index 0 for the first sample at or above each level and returns the distance in whole
// samples. With levels 0.2 and 0.8, the profile 0, 0.3, 0.5, 0.9 crosses at 1 and 3, so the width
// is 2. A profile that never reaches the high level has no width.
template <typename Profile>
std::optional<float> rise_width(std::size_t n, Profile at, float lo, float hi) {
  std::optional<std::size_t> first_lo, first_hi;
  for (std::size_t i = 0; i < n && !(first_lo && first_hi); ++i) {
    const float v = at(i);
    if (!first_lo && v >= lo) first_lo = i;
    if (!first_hi && v >= hi) first_hi = i;
  }
  if (!first_lo || !first_hi || *first_hi < *first_lo) return std::nullopt;
  return static_cast<float>(*first_hi - *first_lo);
}

std::optional<std::string> read_notes_file(const std::filesystem::path& p) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec) || ec) return std::nullopt;
  const auto size = std::filesystem::file_size(p, ec);
  if (ec || size > max_capture_notes_file_bytes) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Text that lossy_utf8 would change is not UTF-8, and the whole file is refused rather than
  // repaired.
  if (in.bad() || lossy_utf8(bytes) != bytes) return std::nullopt;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Continuation bytes (10xxxxxx) are not counted, so the cut falls on the first byte of the
    // character past the limit and splits none.
    if ((static_cast<unsigned char>(bytes[i]) & 0xC0u) == 0x80u) continue;
    if (chars == max_capture_notes_chars) {
      bytes.resize(i);
      break;
    }
    ++chars;
  }
  return bytes;
}

}  // namespace

LimbMeasure measure_capture_frames(const ImageBuf& image) {
  const std::vector<float> plane = imagebuf::luminance(image);
  const std::size_t w = image.width;
  const std::size_t h = image.height;
  LimbMeasure m;
  if (w == 0 || h == 0 || plane.size() < w * h) return m;
  const planetary::DiscEstimate disc = planetary::find_disc(plane, w, h);
  const std::size_t bw = disc.x1 > disc.x0 ? disc.x1 - disc.x0 : 0;
  const std::size_t bh = disc.y1 > disc.y0 ? disc.y1 - disc.y0 : 0;
  // Set before the later early returns, so a disc whose limb cannot be measured still reports its
  // size.
  m.disc_px = static_cast<float>(std::max(bw, bh));
  if (bw == 0 || bh == 0) return m;

  std::vector<float> box;
  box.reserve(bw * bh);
  for (std::size_t y = disc.y0; y < disc.y1 && y < h; ++y) {
    for (std::size_t x = disc.x0; x < disc.x1 && x < w; ++x) box.push_back(plane[y * w + x]);
  }
  if (box.empty()) return m;
  // nth_element reorders its input, so the picture is ranked in copies; the profiles below need
  // the plane in its own order.
  const auto at_rank = [](std::vector<float>& v, std::size_t k) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
  };
  // Rank at 98 % of the box: of 101 pixels, index 98. A few hot pixels therefore do not set the
  // disc's level.
  const float bright = at_rank(
      box, static_cast<std::size_t>(std::round(static_cast<double>(box.size() - 1) * 0.98)));
  std::vector<float> all(plane.begin(), plane.begin() + static_cast<std::ptrdiff_t>(w * h));
  const float sky = at_rank(all, all.size() / 2);
  if (!(bright > sky)) return m;
  // With sky 0.1 and bright 0.6 the two levels are 0.2 and 0.5.
  const float lo = sky + 0.2f * (bright - sky);
  const float hi = sky + 0.8f * (bright - sky);

  const std::size_t row = index_near(disc.cy, h - 1);
  const std::size_t col = index_near(disc.cx, w - 1);
  const float* r = plane.data() + row * w;
  std::vector<float> widths;
  const auto keep = [&](std::optional<float> v) {
    if (v) widths.push_back(*v);
  };
  keep(rise_width(
      w, [&](std::size_t i) { return r[i]; }, lo, hi));
  keep(rise_width(
      w, [&](std::size_t i) { return r[w - 1 - i]; }, lo, hi));
  keep(rise_width(
      h, [&](std::size_t i) { return plane[i * w + col]; }, lo, hi));
  keep(rise_width(
      h, [&](std::size_t i) { return plane[(h - 1 - i) * w + col]; }, lo, hi));
  // An even count takes the upper of the two middle widths: 2, 3, 5, 8 gives 5.
  if (!widths.empty()) m.limb_blur_px = at_rank(widths, widths.size() / 2);
  return m;
}

std::optional<std::string> read_capture_notes(const std::filesystem::path& path) {
  std::filesystem::path whole = path;
  whole += ".txt";
  // A first candidate that is too large or not UTF-8 falls through to the second; an empty file
  // counts as found.
  if (auto notes = read_notes_file(whole)) return notes;
  if (path.has_filename() && path.has_stem()) {
    std::filesystem::path beside = path.parent_path() / path.stem();
    beside += ".txt";
    return read_notes_file(beside);
  }
  return std::nullopt;
}

CaptureClass describe_capture(const VideoInfo& info, const std::filesystem::path& path,
                              std::uint64_t frames, const std::optional<LimbMeasure>& measure) {
  const CaptureFileKind kind = capture_file_kind(path);
  std::optional<ContainerProbe> probe;
  std::optional<std::string> notes;
  if (kind == CaptureFileKind::mp4) probe = probe_container(path);
  if (kind == CaptureFileKind::avi) notes = read_capture_notes(path);
  const std::string file_name = path.filename().string();

  CaptureFacts facts;
  facts.file_names = {file_name};
  facts.camera = info.instrument;
  facts.telescope = info.telescope;
  facts.extra_text = info.observer;
  facts.codec = info.codec;
  facts.probe = probe;
  facts.notes = notes;
  facts.width = info.width;
  facts.height = info.height;
  facts.lossy = info.lossy;
  facts.kind = kind;
  CaptureEvidence decided = capture_evidence(facts);

  CaptureClass record;
  record.device = decided.device;
  record.rule = std::move(decided.rule);
  record.evidence = std::move(decided.evidence);

  if (record.device == CaptureDevice::smartTelescope && info.lossy) {
    if (is_seestar_video_name(file_name)) {
      record.app_sharpened = true;
    } else {
      std::vector<std::optional<std::string>> texts = {info.instrument, info.telescope,
                                                       info.observer, file_name};
      // The container's maker strings join the search here; the name test in capture_evidence does
      // not look at them.
      if (probe) {
        for (auto& s : maker_strings(*probe)) texts.emplace_back(std::move(s));
      }
      const auto model = recognise_smart_telescope(texts);
      record.app_sharpened = model && model->id.size() >= 7 && model->id.starts_with("seestar");
    }
  }

  // Three states matter below: no line makes the summary show codec and size, an empty line adds
  // no piece, and a filled one is shown as it is.
  std::optional<std::string> codec_line;
  if (probe)
    codec_line = codec_description(*probe);
  else if (info.lossy)
    codec_line = "lossy video";

  CaptureQuality& q = record.quality;
  q.subject = CaptureSubject::planet;
  q.frames = frames;
  q.bit_depth = static_cast<std::int32_t>(std::min<std::uint64_t>(info.bit_depth, INT32_MAX));
  q.lossy = info.lossy;
  q.codec = codec_line;
  // 4:0:0 has no colour to subsample. Without a probe, lossy video is taken as subsampled.
  q.chroma_subsampled =
      probe ? (probe->chroma && *probe->chroma != "4:4:4" && *probe->chroma != "4:0:0")
            : info.lossy;
  if (measure) {
    q.disc_px = measure->disc_px;
    q.limb_blur_px = measure->limb_blur_px;
  }

  const bool video =
      kind == CaptureFileKind::ser || kind == CaptureFileKind::avi || kind == CaptureFileKind::mp4;
  std::vector<std::string> pieces;
  pieces.push_back(
      fmt::format("{} {}", class_display_name(record.device), video ? "video" : "image sequence"));
  if (measure) pieces.push_back(fmt::format("{:.0f} px disc", measure->disc_px));
  if (codec_line) {
    if (!codec_line->empty()) pieces.push_back(*codec_line);
  } else {
    pieces.push_back(fmt::format("{} {}x{}", info.codec, info.width, info.height));
  }
  if (frames != 0) pieces.push_back(fmt::format("{} frame{}", frames, frames == 1 ? "" : "s"));
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) record.summary += ", ";
    record.summary += pieces[i];
  }
  record.restoration = restoration_note(record.device, record);
  return record;
}

}  // namespace nightloom::capture_class
