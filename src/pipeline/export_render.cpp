/*
 * Turns one picture held by a session into a file on disk. render_export picks the source picture,
 * gathers the FITS facts, and either encodes the picture as it stands or draws on a private clone
 * first. Drawing sizes come from annotation_style, which depends on the picture's dimensions
 * alone, so place_label and draw_annotations agree on every position. Samples are stored plane by
 * plane, and drawing blends straight into them. Size checks come before the clone and before
 * encoding, because both can need a great deal of memory.
 */
#include "pipeline/export_render.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <system_error>

#include <fmt/format.h>

#include "engine/export/convert.hpp"
#include "engine/export/part_file.hpp"
#include "engine/export/tiff_writer.hpp"
#include "engine/watermark/draw_mark.hpp"
#include "engine/watermark/label_font.hpp"
#include "engine/watermark/text.hpp"
#include "pipeline/render_table.hpp"
#include "util/overwrite_buffer.hpp"
#include "util/parallel.hpp"

namespace nightloom::pipeline {

namespace {

using watermark::LabelFont;

// Within this bound, sums and squares of coordinates stay finite in float: 1e7 squared is only
// 1e14. draw_ring and half_extent rely on that.
constexpr double kLargestCoordinate = 1e7;

bool sane(float v) { return std::isfinite(v) && std::fabs(v) <= kLargestCoordinate; }

// The optional values are tested only when present, so a plain circle passes without them. Both
// drawing and placement ask this first, so a rejected record gets neither ring nor label.
bool drawable(const Annotation& a) {
  if (!sane(a.x) || !sane(a.y) || !sane(a.radius)) return false;
  if (a.minor_radius && !sane(*a.minor_radius)) return false;
  if (a.angle_deg && !sane(*a.angle_deg)) return false;
  return true;
}

// This test also guards the dereferences of minor_radius and angle_deg in half_extent and
// draw_ring. A record with just one of the two is treated as a circle.
bool is_ellipse(const Annotation& a) { return a.minor_radius.has_value() && a.angle_deg.has_value(); }

// The floor keeps small markers visible: in a picture 1800 px wide u is 2, so a radius of 3 is
// drawn as 12.
float drawn_radius(const Annotation& a, const AnnotationStyle& st) {
  return a.kind == AnnotationKind::grid ? a.radius : std::max(a.radius, st.min_radius);
}

// The label's vertical half-extent above and below the centre.
float half_extent(const Annotation& a, const AnnotationStyle& st) {
  // The topmost point of a rotated ellipse lies sqrt((a sin)^2 + (b cos)^2) above its centre. With
  // radii 50 and 20 at 30 degrees that is sqrt(25^2 + 17.3^2), about 30.4 px.
  if (is_ellipse(a)) {
    const float th = *a.angle_deg * std::numbers::pi_v<float> / 180.0f;
    const float s = a.radius * std::sin(th);
    const float c = *a.minor_radius * std::cos(th);
    return std::sqrt(s * s + c * c);
  }
  return drawn_radius(a, st);
}

// Blends the ring of one record towards white over its clipped scan box.
void draw_ring(ImageBuf& img, const Annotation& a, const AnnotationStyle& st) {
  const auto W = static_cast<double>(img.width);
  const auto H = static_cast<double>(img.height);
  const float ra = drawn_radius(a, st);
  const float opacity = a.kind == AnnotationKind::grid ? 0.35f : 0.85f;
  const bool ellipse = is_ellipse(a);
  float rb = 0, ct = 1, sn = 0;
  if (ellipse) {
    rb = std::max(*a.minor_radius, st.min_radius);
    const float th = *a.angle_deg * std::numbers::pi_v<float> / 180.0f;
    ct = std::cos(th);
    sn = std::sin(th);
    // Grid records have no minimum radius, so ra can be zero here, and the ellipse formula below
    // divides by it.
    if (!(ra > 0) || !(rb > 0)) return;
  }
  // The ring's outer edge is half a stroke beyond the radius; the extra pixel leaves room for the
  // soft edge.
  const double e = static_cast<double>(ra) + st.half_stroke + 1.0;
  // Clipped in double before any integer conversion.
  const double x0d = std::max(std::floor(a.x - e), 0.0);
  const double x1d = std::min(std::ceil(a.x + e), W - 1.0);
  const double y0d = std::max(std::floor(a.y - e), 0.0);
  const double y1d = std::min(std::ceil(a.y + e), H - 1.0);
  // A marker wholly outside the picture ends up with its upper bound below its lower one, for
  // example x1d = -5 against x0d = 0. Leaving here keeps negative values out of the unsigned casts
  // below.
  if (!(x1d > x0d) || !(y1d > y0d)) return;
  const auto x0 = static_cast<std::size_t>(x0d), x1 = static_cast<std::size_t>(x1d);
  const auto y0 = static_cast<std::size_t>(y0d), y1 = static_cast<std::size_t>(y1d);
  // At most three planes are blended; a fourth would stay as it was.
  const std::size_t planes = std::min<std::size_t>(img.channels, 3);
  const std::size_t plane = img.width * img.height;
  for (std::size_t y = y0; y <= y1; ++y) {
    // Distances are measured from pixel centres, hence the half pixel added to the index.
    const float dy = static_cast<float>(y) + 0.5f - a.y;
    for (std::size_t x = x0; x <= x1; ++x) {
      const float dx = static_cast<float>(x) + 0.5f - a.x;
      float d = 0;
      if (ellipse) {
        // Turns the offset into the ellipse's own axes, so that r is 1 exactly on the curve, below
        // 1 inside and above 1 outside.
        const float xi = dx * ct + dy * sn;
        const float eta = dy * ct - dx * sn;
        const float r = std::sqrt((xi / ra) * (xi / ra) + (eta / rb) * (eta / rb));
        // At the exact centre 1/r is infinite and the product below would be NaN.
        if (r == 0.0f) continue;
        // Distance to the curve along the ray from the centre, not the shortest distance. With
        // radii 20 and 10 at angle 0, a pixel 12 px straight below has r = 1.2 and d = 12 x (1 -
        // 1/1.2) = 2.
        d = std::fabs(std::sqrt(dx * dx + dy * dy) * (1.0f - 1.0f / r));
      } else {
        d = std::fabs(std::sqrt(dx * dx + dy * dy) - ra);
      }
      // Coverage falls from 1 to 0 over one pixel around the stroke's edge. With a half stroke of
      // 1.1 it is full up to d = 0.6, 0.5 at d = 1.1 and zero from d = 1.6.
      const float c = std::clamp(st.half_stroke + 0.5f - d, 0.0f, 1.0f);
      if (!(c > 0.0f)) continue;
      const float alpha = opacity * c;
      float* p = img.data.data() + y * img.width + x;
      // Blending towards 1.0, which is white: at opacity 0.85 and half coverage alpha is 0.425, so
      // a sample of 0.2 becomes 0.54.
      for (std::size_t k = 0; k < planes; ++k) p[k * plane] = alpha + (1.0f - alpha) * p[k * plane];
    }
  }
}

// Chooses the label's position and, when laid is not null, hands back the laid-out line so the
// caller need not lay it out again. *laid is written only when a placement is returned.
std::optional<LabelPlacement> place(const LabelFont& font, const Annotation& a, std::size_t width,
                                    std::size_t height, watermark::LaidOutLine* laid) {
  if (a.kind == AnnotationKind::grid || !drawable(a)) return std::nullopt;
  const AnnotationStyle st = annotation_style(width, height);
  const auto W = static_cast<float>(width);
  const auto H = static_cast<float>(height);
  const float t = st.text_size;
  const auto n = static_cast<float>(watermark::decode_utf8(a.label).size());
  // Estimated half width of the label, taking 0.6 t per character; the measured width replaces it
  // further down.
  const float q = 0.3f * t * n;
  // The clamp needs its lower bound not above its upper one, so a label estimated too wide for the
  // picture is centred instead. With W = 900, ten characters give q = 39, and a marker at x = 20
  // gets cx = 41.
  const float cx = 2 * q + 4 * st.unit >= W ? W / 2 : std::clamp(a.x, 2 * st.unit + q, W - 2 * st.unit - q);
  const float h = half_extent(a, st);
  // The fallback puts the text at the very top. For u = 1 (t = 13), a radius of 10 at y = 100
  // gives a baseline of 86 above the marker; at y = 20 that would be 6, less than t, so it goes
  // below at 47. A radius of 60 exceeds 45.5 and puts the label inside, 18.2 px under the marker's
  // top.
  float baseline = t;
  if (h > 3.5f * t) {
    baseline = a.y - h + 1.4f * t;
  } else if (a.y - h - st.gap >= t) {
    baseline = a.y - h - st.gap;
  } else if (a.y + h + t + st.gap < H) {
    baseline = a.y + h + t + st.gap;
  }
  const std::string_view text = watermark::trim_space(a.label);
  if (text.empty()) return std::nullopt;
  watermark::LaidOutLine line = watermark::layout_line(font, text, t);
  const float w = line.width;
  // The same guard for the clamp, now with the measured width: a line that cannot fit between the
  // insets is centred and may run past both edges.
  const float left = w + 2 * st.inset >= W ? (W - w) / 2 : std::clamp(cx - w / 2, st.inset, W - w - st.inset);
  if (laid) *laid = std::move(line);
  return LabelPlacement{left, baseline, w};
}

std::string system_text(const std::error_code& ec) { return ec.message(); }

}  // namespace

AnnotationStyle annotation_style(std::size_t width, std::size_t height) {
  AnnotationStyle s;
  // The 0.35 floor takes over when the longer side is under 315 px. A 6000 x 4000 picture has u =
  // 6.67 and text of about 87 px.
  s.unit = std::max(static_cast<float>(std::max(width, height)) / 900.0f, 0.35f);
  s.stroke = std::max(1.1f * s.unit, 1.0f);
  s.half_stroke = s.stroke / 2;
  s.min_radius = 6 * s.unit;
  s.text_size = 13 * s.unit;
  s.gap = 4 * s.unit;
  s.inset = std::max(0.15f * s.text_size, 1.0f);
  s.outline = std::max(s.text_size / 11.0f, 1.0f);
  return s;
}

std::optional<LabelPlacement> place_label(const Annotation& a, std::size_t width, std::size_t height) {
  const auto font = LabelFont::open();
  if (!font) return std::nullopt;
  return place(*font, a, width, height, nullptr);
}

void draw_annotations(ImageBuf& picture, std::span<const Annotation> annotations) {
  if (picture.width == 0 || picture.height == 0 || annotations.empty()) return;
  const AnnotationStyle st = annotation_style(picture.width, picture.height);
  // Without a font the rings are still drawn and just the labels are left out.
  const auto font = LabelFont::open();
  const float o = st.outline;
  // Four dark copies shifted by the outline width come first and the white text last, so the white
  // stays on top of its outline.
  const std::array<watermark::TextPass, 5> passes = {
      watermark::TextPass{-o, 0, 0, 0.65f}, watermark::TextPass{o, 0, 0, 0.65f},
      watermark::TextPass{0, -o, 0, 0.65f}, watermark::TextPass{0, o, 0, 0.65f},
      watermark::TextPass{0, 0, 1, 0.95f}};
  watermark::LaidOutLine line;
  for (const Annotation& a : annotations) {
    if (!drawable(a)) continue;
    draw_ring(picture, a, st);
    if (!font) continue;
    if (const auto at = place(*font, a, picture.width, picture.height, &line)) {
      watermark::draw_line(picture, *font, line, at->left, at->baseline, passes);
    }
  }
}

exporting::FitsHeaderFacts export_fits_facts(const Session& session, bool object_from_frames) {
  exporting::FitsHeaderFacts f;
  const SessionAnalysis& an = session.analysis;
  // An identified target takes precedence over the name in the first frame's metadata.
  if (an.target) {
    f.object = an.target->name;
  } else if (object_from_frames && !an.frames.empty() && an.frames.front().meta.object) {
    f.object = an.frames.front().meta.object;
  }
  f.telescope = an.telescope;
  f.instrument = an.camera;
  // With a stacking result, exposure, frame count and log describe what was integrated. Before
  // that, just the exposure of the selected frames is known, and the count and history stay unset.
  if (session.result) {
    f.exposure_seconds = session.result->total_exposure_sec;
    f.frames_integrated = session.result->frames_stacked;
    f.history = session.result->log;
  } else {
    f.exposure_seconds = an.selected_exposure_sec;
  }
  return f;
}

std::uint64_t export_memory_budget() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  // sysconf answers -1 when it cannot tell, so a budget of 8 GiB stands in.
  if (pages <= 0 || page <= 0) return std::uint64_t{8} << 30;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) / 2;
}

std::expected<void, std::string> check_output_size(std::uint32_t width, std::uint32_t height,
                                                   const exporting::EncodeOptions& options,
                                                   std::uint64_t budget_bytes) {
  if (options.format == ExportFormat::fits) return {};  // written at its own size
  const exporting::OutputSize out = exporting::encoded_size(width, height, options);
  // A picture that keeps its size is accepted whatever its sides or the budget; the limits apply
  // to resized output.
  if (out.width == width && out.height == height) return {};
  if (std::max(out.width, out.height) > kMaxExportSide) {
    return std::unexpected(fmt::format(
        "That enlargement would make the picture {} x {} pixels; an exported picture can be at most {} "
        "pixels on a side. Choose a smaller enlargement.",
        out.width, out.height, kMaxExportSide));
  }
  // The converted picture at its own size and at the new size, 16-bit RGB
  // (8-bit for JPEG): what the resampling holds at once.
  const std::uint64_t sample = options.format == ExportFormat::jpeg ? 3 : 6;
  // Widened to 64 bits before multiplying, since the products can exceed 32 bits. Doubling 6000 x
  // 4000 in 16 bits needs 6 x (96 + 24) million = 720 million bytes.
  const std::uint64_t need = sample * (std::uint64_t{out.width} * out.height + std::uint64_t{width} * height);
  if (need > budget_bytes) {
    return std::unexpected(fmt::format(
        "That enlargement would make the picture {} x {} pixels, more than this computer has memory to "
        "spare for. Choose a smaller enlargement.",
        out.width, out.height));
  }
  return {};
}

std::expected<void, std::string> write_float_tiff(const ImageBuf& picture, const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(system_text(ec));
  }
  const std::size_t w = picture.width, h = picture.height;
  const std::size_t need = w * h * 3;
  // The conversion reads every plane in full, so a buffer shorter than its stated dimensions is
  // turned away first.
  if (picture.channels == 0 || picture.data.size() < w * h * picture.channels) {
    return std::unexpected(std::string("image size mismatch"));
  }
  util::OverwriteVector<float> samples(need);
  exporting::convert_rows(picture, samples);
  if (samples.size() < need) return std::unexpected(std::string("image size mismatch"));
  auto file = exporting::PartFile::create(target, 8192);
  if (!file) return std::unexpected(std::move(file.error()));
  exporting::TiffPixels px;
  px.width = static_cast<std::uint32_t>(w);
  px.height = static_cast<std::uint32_t>(h);
  px.f32 = samples;
  const auto written = exporting::write_tiff_rgb(*file, px, {});
  // Closed before the size is read, so that the size reflects everything written.
  const auto closed = file->close();
  const auto size = file->size_on_disk();
  const std::uint64_t least = 12ull * w * h;
  // Checked ahead of the write and close errors, so a short file gets the message about the disk
  // rather than a lower-level one. Three 4-byte samples per pixel make 288,000,000 bytes for 6000
  // x 4000. If the size cannot be read, the errors below decide.
  if (size && *size < least) {
    file->discard();
    return std::unexpected(
        std::string("The TIFF was only partly written. The usual cause is a full disk. Nothing was saved."));
  }
  if (!written) return std::unexpected(written.error());
  if (!closed) return std::unexpected(closed.error());
  // The last step: the target path gets the new file only after the size, write and close checks
  // have passed.
  if (auto done = file->commit(); !done) return std::unexpected(std::move(done.error()));
  return {};
}

std::expected<void, std::string> render_export(Session& session, Style style, bool stacked, const std::string& path,
                                               const exporting::EncodeOptions& options,
                                               const std::optional<Mark>& watermark,
                                               const std::optional<Mark>& caption,
                                               const std::optional<std::vector<Annotation>>& annotations) {
  const ImageBuf* picture = nullptr;
  if (stacked) {
    // The linear stack is preferred, with the before picture as the substitute.
    picture = session.linear_stack ? &*session.linear_stack
                                   : session.before ? &*session.before : nullptr;
    if (!picture) return std::unexpected(std::string("This session has no stacked image yet."));
  } else {
    // Must run before the lookup, as it may add the render to the table.
    if (auto made = ensure_style_render(session, style); !made) return std::unexpected(made.error());
    const auto it = session.render_table.find(style);
    if (it == session.render_table.end()) {
      return std::unexpected(std::string("That style has not been rendered yet. Process the session first."));
    }
    // Points into the session's table rather than at a copy, so the entry has to stay in place
    // until encoding ends.
    picture = &it->second;
  }
  const exporting::FitsHeaderFacts facts = export_fits_facts(session);

  const auto encode = [&](const ImageBuf& img) -> std::expected<void, std::string> {
    if (auto fits = check_output_size(static_cast<std::uint32_t>(img.width), static_cast<std::uint32_t>(img.height),
                                      options, export_memory_budget());
        !fits) {
      return fits;
    }
    if (auto r = exporting::encode_image(img, path, options, facts); !r) return std::unexpected(r.error().message);
    return {};
  };

  // Stacked exports return from this block, so labels, watermark and caption are never drawn on
  // them. TIFF and FITS take the linear data, and TIFF bypasses the encoder and its resizing
  // options; other formats prefer the before picture.
  if (stacked) {
    if (session.linear_stack) {
      if (options.format == ExportFormat::tiff) return write_float_tiff(*session.linear_stack, path);
      if (options.format == ExportFormat::fits) return encode(*session.linear_stack);
      return encode(session.before ? *session.before : *session.linear_stack);
    }
    return encode(*picture);
  }

  // A mark whose text and logo are both missing or just white space counts as absent, which avoids
  // a needless clone.
  const auto blank = [](const std::optional<Mark>& m) {
    if (!m) return true;
    const bool text = !watermark::trim_space(m->text).empty();
    const bool logo = m->logo && !watermark::trim_space(*m->logo).empty();
    return !text && !logo;
  };
  const bool labels = annotations && !annotations->empty();
  const bool marks = !blank(watermark) || !blank(caption);
  if (!labels && !marks) return encode(*picture);
  // Refused before the working copy is made.
  if (auto fits = check_output_size(static_cast<std::uint32_t>(picture->width),
                                    static_cast<std::uint32_t>(picture->height), options, export_memory_budget());
      !fits) {
    return fits;
  }
  // One working copy takes the labels and both marks.
  ImageBuf work = picture->clone();
  // The order decides what lies on top: the watermark covers labels, and the caption covers both.
  if (labels) draw_annotations(work, *annotations);
  if (!blank(watermark)) watermark::draw_mark_into(work, *watermark);
  if (!blank(caption)) watermark::draw_mark_into(work, *caption);
  return encode(work);
}

}  // namespace nightloom::pipeline
