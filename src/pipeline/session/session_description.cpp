/*
 * Builds the capture record of a still-frame session out of metadata, star and sky metrics and an
 * optional ground split. describe_session gathers the equipment facts, lets capture_evidence
 * decide the device, reduces the metrics to medians, chooses the subject and words the summary. A
 * JPEG first frame without a camera in its metadata goes through the EXIF reader: the file's
 * prefix is walked segment by segment, and the TIFF block inside yields make and model.
 * is_lens_capture is a separate question that looks at metadata alone. No state is kept between
 * calls.
 */
#include "pipeline/session/session_description.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "engine/analysis/capture_recognition.hpp"
#include "engine/analysis/capture_words.hpp"
#include "imagebuf/regular_file.hpp"
#include "util/text.hpp"

namespace nightloom::pipeline {
namespace {

using capture_class::CaptureFileKind;

// Works on its own copy because nth_element reorders the values. An even count gives the upper
// middle value: {1, 2, 3, 4} has k = 2 and returns 3. Callers must keep NaN out, since it breaks
// the ordering nth_element relies on.
std::optional<float> median_of(std::vector<float> values) {
  if (values.empty()) return std::nullopt;
  const std::size_t k = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return values[k];
}

// A scale in the metadata wins. Otherwise it follows from the small-angle rule, where 206.265 is
// the arcseconds in a radian divided by 1000 for micrometres over millimetres: 4 um at 40 mm gives
// about 20.6. The tests for above zero also keep the division valid.
std::optional<double> plate_scale(const FrameMeta& f) {
  if (f.pixel_scale_arcsec) return f.pixel_scale_arcsec;
  if (f.pixel_size_um && f.focal_length_mm && *f.pixel_size_um > 0 && *f.focal_length_mm > 0) {
    return *f.pixel_size_um * 206.265 / *f.focal_length_mm;
  }
  return std::nullopt;
}

bool names_phone(const std::optional<std::string>& camera) {
  return camera && capture_class::first_token_in(*camera, capture_class::PHONE_WORDS).has_value();
}

// Reads the first directory only: its offset stands at byte 4, followed there by a two-byte count
// and entries of 12 bytes (tag, type, value count, value or offset). Offsets count from the start
// of the block. Any read outside the block gives up on the whole camera.
std::optional<std::string> parse_tiff(const TiffBlock& t) {
  const std::uint64_t n = t.bytes.size();
  const auto dir = tiff_u32(t, 4);
  if (!dir) return std::nullopt;
  const auto count = tiff_u16(t, *dir);
  if (!count || *count == 0) return std::nullopt;
  std::string make, model;
  for (std::uint64_t i = 0; i < *count; ++i) {
    // With the directory at 8, entry 1 starts at 8 + 2 + 12 = 22.
    const std::uint64_t entry = *dir + 2 + 12 * i;
    const auto tag = tiff_u16(t, entry);
    const auto type = tiff_u16(t, entry + 2);
    const auto values = tiff_u32(t, entry + 4);
    if (!tag || !type || !values) return std::nullopt;
    // Type 2 is ASCII text; 0x010F is the make and 0x0110 the model.
    if (*type != 2 || (*tag != 0x010F && *tag != 0x0110)) continue;
    // Text of up to four bytes sits in the entry itself; longer text is reached through the offset
    // stored in its place.
    std::uint64_t at = entry + 8;
    if (*values > 4) {
      const auto offset = tiff_u32(t, entry + 8);
      if (!offset) return std::nullopt;
      at = *offset;
    }
    // The offset is tested first so that n - at cannot wrap.
    if (at > n || *values > n - at) return std::nullopt;
    std::string text = capture_class::clean_text(t.bytes.subspan(at, *values));
    (*tag == 0x010F ? make : model) = std::move(text);
  }
  if (make.empty() && model.empty()) return std::nullopt;
  // Case is ignored, so make "ACME" and model "Acme X1" give "Acme X1". An empty make also lands
  // here, as every text starts with it; an empty model does not, and the trim below removes the
  // space left after the make.
  if (capture_class::ascii_lower(model).starts_with(capture_class::ascii_lower(make))) return model;
  return std::string(text::trim(fmt::format("{} {}", make, model)));
}

}  // namespace

GroundFacts ground_facts(const nightscape::GroundSplit& split) {
  GroundFacts g;
  g.found = split.measured;
  g.ground_share = split.ground_share;
  // Without a fitted circle the misfit is not finite, and the intrusion then says nothing about a
  // fisheye.
  g.image_circle = std::isfinite(split.circle_misfit) && split.corner_intrusion > 0.0f
                       ? split.corner_intrusion
                       : 0.0f;
  g.dark_corners = split.dark_corners;
  return g;
}

std::optional<std::uint32_t> tiff_u32(const TiffBlock& block, std::uint64_t offset) {
  const auto& b = block.bytes;
  // The offset is compared before the subtraction, which would wrap otherwise. In a block of 10
  // bytes, offset 6 is the last that can be read.
  if (offset > b.size() || b.size() - offset < 4) return std::nullopt;
  const std::uint8_t* p = b.data() + offset;
  if (block.little_endian) {
    // Each byte is widened to 32 unsigned bits before the shift; as a promoted int, a high byte
    // shifted by 24 would reach the sign bit.
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
  }
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

std::optional<std::uint16_t> tiff_u16(const TiffBlock& block, std::uint64_t offset) {
  const auto& b = block.bytes;
  if (offset > b.size() || b.size() - offset < 2) return std::nullopt;
  const std::uint8_t* p = b.data() + offset;
  return static_cast<std::uint16_t>(block.little_endian ? (p[0] | (p[1] << 8))
                                                        : ((p[0] << 8) | p[1]));
}

std::optional<std::string> exif_camera_from_bytes(std::span<const std::uint8_t> d) {
  if (d.size() < 2 || d[0] != 0xFF || d[1] != 0xD8) return std::nullopt;
  std::size_t pos = 2;
  // The length check at the loop's end keeps pos within d.size(), so this subtraction cannot wrap.
  while (d.size() - pos >= 4 && d[pos] == 0xFF) {
    const std::uint8_t marker = d[pos + 1];
    // The length is big-endian whatever the TIFF block's order, and counts its own two bytes but
    // not the marker's two.
    const std::size_t length = (std::size_t{d[pos + 2]} << 8) | d[pos + 3];
    if (marker == 0xE1) {
      if (d.size() - pos < 10) return std::nullopt;
      static constexpr std::uint8_t kExif[] = {'E', 'x', 'i', 'f', 0, 0};
      // A 0xE1 segment with another signature is skipped like any other segment.
      if (std::equal(std::begin(kExif), std::end(kExif),
                     d.begin() + static_cast<std::ptrdiff_t>(pos + 4))) {
        const std::size_t end = pos + 2 + length;
        // The second test leaves at least two bytes in the block for the byte-order mark read
        // below. A segment running past the bytes given is refused whole.
        if (end > d.size() || end < pos + 12) return std::nullopt;
        const auto block = d.subspan(pos + 10, end - (pos + 10));
        if (block[0] != block[1] || (block[0] != 'I' && block[0] != 'M')) return std::nullopt;
        return parse_tiff(TiffBlock{block, block[0] == 'I'});
      }
    } else if (marker == 0xDA) {
      // Compressed image data follows this marker, so the walk by segment lengths ends here.
      return std::nullopt;
    }
    // A length below 2 could not cover its own field. With pos 2 and length 16 the next marker is
    // expected at 20.
    if (length < 2 || length > d.size() - pos - 2) return std::nullopt;
    pos += 2 + length;
  }
  return std::nullopt;
}

std::optional<std::string> exif_camera(const std::filesystem::path& path) {
  // Opened without blocking: a FIFO or device among the frames reads as empty.
  const std::string text = read_regular_file_prefix(path.string(), max_exif_read_bytes);
  // Plain char may be signed; as uint8_t the comparisons with 0xFF hold.
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  return exif_camera_from_bytes(bytes);
}

bool is_lens_capture(std::span<const FrameMeta> frames) {
  if (frames.empty()) return false;
  // Later frames are not consulted, and no file is opened: the camera comes from the metadata
  // only.
  const FrameMeta& f = frames.front();
  if (capture_class::capture_file_kind(f.path) == CaptureFileKind::jpeg) return true;
  if (f.lens_focal_mm && *f.lens_focal_mm > 0 && *f.lens_focal_mm <= 100) return true;
  if (f.focal_length_mm && *f.focal_length_mm > 0 && *f.focal_length_mm <= 100) return true;
  if (const auto scale = plate_scale(f); scale && *scale >= 20) return true;
  return names_phone(f.camera);
}

CaptureClass describe_session(std::span<const FrameMeta> frames,
                              std::span<const FrameMetrics> metrics,
                              const std::optional<GroundFacts>& ground) {
  // Stands in for the first frame of an empty session and must outlive the reference below.
  const FrameMeta empty;
  const FrameMeta& first = frames.empty() ? empty : frames.front();
  const CaptureFileKind kind =
      frames.empty() ? CaptureFileKind::none : capture_class::capture_file_kind(first.path);
  std::optional<std::string> camera = first.camera;
  if (!camera && kind == CaptureFileKind::jpeg) camera = exif_camera(first.path);

  capture_class::CaptureFacts facts;
  for (std::size_t i = 0; i < frames.size() && i < 3; ++i)
    facts.file_names.push_back(frames[i].file_name);
  facts.camera = camera;
  // Returns the first value set in frame order, so different facts may come from different frames.
  // Camera, size and bit depth are taken from the first frame alone.
  const auto first_with = [&](auto member) {
    for (const FrameMeta& f : frames) {
      if (f.*member) return f.*member;
    }
    return decltype(FrameMeta{}.*member){};
  };
  facts.telescope = first_with(&FrameMeta::telescope);
  facts.extra_text = first_with(&FrameMeta::software);
  facts.lens_focal_mm = first_with(&FrameMeta::lens_focal_mm);
  facts.focal_length_mm = first_with(&FrameMeta::focal_length_mm);
  facts.pixel_size_um = first_with(&FrameMeta::pixel_size_um);
  facts.pixel_scale_arcsec = first_with(&FrameMeta::pixel_scale_arcsec);
  facts.width = first.width;
  facts.height = first.height;
  facts.lossy = false;
  facts.kind = kind;
  capture_class::CaptureEvidence decided = capture_class::capture_evidence(facts);

  std::vector<float> noise, fwhm, trailing, gradient;
  for (const FrameMetrics& m : metrics) {
    // Both must be above zero: the level is the divisor, and a zero noise would pull the median
    // down.
    if (m.background_noise > 0 && m.background_level > 0) {
      const float ratio = m.background_noise / m.background_level;
      if (std::isfinite(ratio)) noise.push_back(ratio);
    }
    // A frame with fewer than five stars still counts for noise and gradient, so the medians may
    // rest on different numbers of frames.
    if (m.star_count >= 5 && std::isfinite(m.fwhm) && m.fwhm > 0) fwhm.push_back(m.fwhm);
    if (m.star_count >= 5 && std::isfinite(m.eccentricity)) trailing.push_back(m.eccentricity);
    if (std::isfinite(m.background_gradient)) gradient.push_back(m.background_gradient);
  }
  const std::uint64_t n = frames.size();

  // The focal length of the frames (a telescope's too) and whether it is a
  // camera lens's.
  const std::optional<double>& lens = facts.lens_focal_mm;
  const std::optional<double>& optics = facts.focal_length_mm;
  const std::optional<double> focal = (lens && *lens > 0) ? lens : optics;
  // An optics focal length above 100 mm is taken for a telescope's: focal is then set, but
  // lens_known stays false.
  const bool lens_known = (lens && *lens > 0) || (optics && *optics > 0 && *optics <= 100);

  CaptureSubject subject = CaptureSubject::deepSky;
  // A measured ground needs a further sign: a share of 0.03 without circle or dark corners is not
  // enough. Failing that, a camera lens of up to 50 mm still makes a nightscape, while one of 85
  // mm stays deep sky.
  if (ground && ground->found &&
      (ground->image_circle > 0 || ground->dark_corners != 0 || ground->ground_share > 0.05f)) {
    subject = CaptureSubject::nightscape;
  } else if (lens_known && focal && *focal <= 50) {
    subject = CaptureSubject::nightscape;
  }

  CaptureClass record;
  record.device = decided.device;
  record.rule = std::move(decided.rule);
  record.evidence = std::move(decided.evidence);
  CaptureQuality& q = record.quality;
  q.subject = subject;
  q.frames = n;
  q.bit_depth = first.bit_depth;
  q.lossy = false;
  q.chroma_subsampled = kind == CaptureFileKind::jpeg;
  q.noise_over_sky = median_of(std::move(noise));
  if (q.noise_over_sky) {
    // Noise averages down with the square root of the frame count: 0.10 over 25 frames becomes
    // 0.02. The max keeps the divisor at 1 or more when there are no frames.
    q.stacked_noise_over_sky =
        static_cast<float>(static_cast<double>(*q.noise_over_sky) /
                           std::sqrt(static_cast<double>(std::max<std::uint64_t>(n, 1))));
  }
  q.star_fwhm_px = median_of(std::move(fwhm));
  q.gradient = median_of(std::move(gradient));
  q.trailing = median_of(std::move(trailing));
  q.lossy_stills =
      kind == CaptureFileKind::jpeg || (kind == CaptureFileKind::cameraRaw && names_phone(camera));
  if (lens_known) q.lens_mm = focal;
  if (ground) {
    q.lens_circle = ground->image_circle;
    q.ground_share = ground->ground_share;
  }

  std::vector<std::string> pieces;
  pieces.push_back(fmt::format("{} {}", capture_class::class_display_name(record.device),
                               subject == CaptureSubject::nightscape ? "nightscape" : "deep sky"));
  // The kind none is itself "frames" and is not named twice.
  if (kind == CaptureFileKind::none) {
    pieces.push_back(fmt::format("{} frame{}", n, n == 1 ? "" : "s"));
  } else {
    pieces.push_back(
        fmt::format("{} {} frame{}", n, capture_class::kind_name(kind), n == 1 ? "" : "s"));
  }
  if (q.bit_depth > 0) pieces.push_back(fmt::format("{}-bit", q.bit_depth));
  // A negative depth marks floating point: -32 reads "32-bit float". Zero adds no piece.
  if (q.bit_depth < 0)
    pieces.push_back(fmt::format("{}-bit float", -static_cast<std::int64_t>(q.bit_depth)));
  if (q.star_fwhm_px) pieces.push_back(fmt::format("stars {:.1f} px", *q.star_fwhm_px));
  if (q.noise_over_sky) {
    pieces.push_back(
        fmt::format("sky noise {:.1f}% per frame", static_cast<double>(*q.noise_over_sky) * 100.0));
  }
  if (lens_known && focal) pieces.push_back(fmt::format("{:.0f} mm lens", *focal));
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) record.summary += ", ";
    record.summary += pieces[i];
  }
  // Takes the whole record, so it comes after the quality facts and the summary are filled in.
  record.restoration = capture_class::restoration_note(record.device, record);
  record.app_sharpened = false;
  return record;
}

}  // namespace nightloom::pipeline
