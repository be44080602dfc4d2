// A synthetic deep-sky session written as FITS files for the per-frame
// alignment and batch-pass tests: twelve 1024 x 768 mono lights of one star
// sky over a fine texture (faint blobs and grains that no star detector
// picks up), frame 0 the reference, the others shifted and turned by up to
// 2 degrees. The star lists are the true positions of the stars each frame
// shows, as a star detector would report them; frames 4 and 9 are star-poor
// (their lists hold 7 stars, as behind haze), too few to register, so only
// whole-frame correlation can place them. Built once per test program
// and shared read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/registration/affine.hpp"
#include "engine/registration_fixtures.hpp"
#include "engine/stars/stars.hpp"
#include "imagebuf/frame_meta.hpp"
#include "imagebuf/imagebuf.hpp"
#include "pipeline/stack/frame_preparation.hpp"
#include "pipeline/stack/per_frame_align.hpp"
#include "pipeline/session/session.hpp"
#include "support/fits_writer.hpp"
#include "support/rng.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"

namespace nightloom::test {

using pipeline::AlignContext;
using pipeline::PreparationContext;
using pipeline::prepare_frame;
using pipeline::registration_table;

struct StackSession {
  static constexpr std::size_t width = 1024;
  static constexpr std::size_t height = 768;
  static constexpr std::size_t frames = 12;
  static constexpr std::size_t star_poor[2] = {4, 9};

  testsupport::TempDir dir;
  std::vector<std::string> paths;
  std::vector<SessionFrame> session_frames;
  std::vector<testsupport::Affine> to_frame;  ///< reference -> frame, per frame
  std::vector<std::vector<stars::StarRecord>> stars;
  ImageBuf reference;  ///< frame 0 as prepared

  [[nodiscard]] static bool is_star_poor(std::size_t s) { return s == star_poor[0] || s == star_poor[1]; }

  /// Frame -> reference truth.
  [[nodiscard]] testsupport::Affine truth(std::size_t s) const { return to_frame[s].inverse(); }

  [[nodiscard]] PreparationContext preparation() const {
    PreparationContext p;
    p.frame_paths = paths;
    p.load_options = WhitePointHint::fixed(1.0f);
    return p;
  }

  /// An alignment context with the registration table of frames 1..11.
  void fill(AlignContext& context, bool correlation_allowed) const {
    context.preparation = preparation();
    context.out_width = width;
    context.out_height = height;
    context.reference = reference.clone();
    context.reference_stars = stars[0];
    context.frame_stars = stars;
    context.correlation_allowed = correlation_allowed;
    std::vector<std::uint64_t> others;
    for (std::uint64_t s = 1; s < frames; ++s) others.push_back(s);
    context.registration = registration_table(context.reference_stars, context.frame_stars, others);
  }

  static const StackSession& get() {
    static const std::unique_ptr<StackSession> session = make();
    return *session;
  }

 private:
  static std::unique_ptr<StackSession> make() {
    auto out = std::make_unique<StackSession>();
    const auto sky = sky_around(width, height, 150, 300, 3.0, 77);
    // Texture: broad faint blobs and a dense speckle of tiny grains.
    testsupport::Rng rng(91);
    std::vector<testsupport::Star> texture;
    for (std::size_t i = 0; i < 80; ++i) {
      testsupport::Star s;
      s.x = rng.uniform(-60, width + 60.0);
      s.y = rng.uniform(-60, height + 60.0);
      s.fwhm_px = rng.uniform(4, 30);
      s.flux = rng.uniform(0.02, 0.1) * s.fwhm_px * s.fwhm_px;
      texture.push_back(s);
    }
    for (std::size_t i = 0; i < (width + 40) * (height + 40) / 6; ++i) {
      testsupport::Star s;
      s.x = rng.uniform(-20, width + 20.0);
      s.y = rng.uniform(-20, height + 20.0);
      s.fwhm_px = rng.uniform(0.8, 1.5);
      s.flux = rng.uniform(0.1, 0.5);
      texture.push_back(s);
    }
    const double shifts[frames][3] = {{0, 0, 0},      {6.3, -4.1, 0.4},  {-11.7, 3.2, -1.1}, {2.4, 9.8, 2.0},
                                      {-5.5, -7.3, 1.2}, {14.2, 1.7, -2.0}, {-3.1, -12.6, 0.7}, {8.8, 6.6, -0.5},
                                      {-9.4, 10.1, 1.6}, {4.7, -2.9, -1.4}, {-13.3, -5.2, 0.9}, {1.1, 13.4, -1.8}};
    testsupport::PsfOptions psf;
    psf.sampling = testsupport::PsfSampling::point;
    for (std::size_t s = 0; s < frames; ++s) {
      const auto map = testsupport::Affine::similarity(shifts[s][0], shifts[s][1], shifts[s][2], 1.0, width / 2.0,
                                                       height / 2.0);
      out->to_frame.push_back(map);
      std::vector<testsupport::Star> content = testsupport::transform_stars(sky, map);
      const auto moved_texture = testsupport::transform_stars(texture, map);
      content.insert(content.end(), moved_texture.begin(), moved_texture.end());
      auto field = testsupport::render_star_field(width, height, content, psf);
      testsupport::add_sky(field.image, {0.05, 0, 0, 0});
      testsupport::add_gaussian_noise(field.image, 0.002, 1000 + s);
      // The sensor's white point: bright star cores saturate at 1.
      (void)testsupport::clip_saturation(field.image, 1.0f);
      const std::string name = fmt::format("light{:02}.fits", s);
      testsupport::fits::FitsFile file;
      file.primary = testsupport::fits::image_hdu(field.image, {.bitpix = -32, .white = 1.0});
      (void)testsupport::fits::write_file(out->dir.file(name), file);
      out->paths.push_back(out->dir.file(name).string());
      SessionFrame frame;
      frame.index = s;
      frame.file_name = name;
      frame.path = out->paths.back();
      out->session_frames.push_back(frame);
      // The star lists the registration pass would have measured: the
      // frame's stars at their true positions (a star-poor frame shows 7).
      std::vector<testsupport::Star> seen;
      for (const auto& star : testsupport::transform_stars(sky, map)) {
        if (star.x >= 0 && star.y >= 0 && star.x <= width - 1.0 && star.y <= height - 1.0) seen.push_back(star);
      }
      if (is_star_poor(s)) seen.resize(7);
      out->stars.push_back(star_records(seen));
    }
    out->reference = *prepare_frame(out->preparation(), 0);
    return out;
  }
};

}  // namespace nightloom::test
