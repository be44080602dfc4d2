// A small deep-sky session with known truth for the stacking run: 32-bit
// FITS lights (mono, or camera mosaics) of one star sky, dithered and turned
// a little, flat sky and Gaussian noise of known sigma; straight satellite
// trails cross some of them, along one path on the sky or one path a light.
// The lights may also pass through a sensor, with the dark, bias and flat
// frames that calibrate it. Built as a `Session` ready for the linear half
// of a stack (star lists as a detector would report them, frame 0 the
// reference by score), so tests and benchmarks can ask what the master
// holds along each trail and how much of the single frames' noise it kept.
//
// Seeded: the same plan writes the same files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imagebuf/imagebuf.hpp"
#include "pipeline/session/session.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"

namespace nightloom::testsupport {

struct TrailSessionPlan {
  std::size_t width = 384;
  std::size_t height = 288;
  std::size_t lights = 14;
  std::vector<std::size_t> trailed = {3, 7, 11};  ///< light numbers crossed by a trail
  double trail_brightness = 0.04;                 ///< above the sky, image units
  double trail_width_px = 3.0;
  double sky = 0.05;
  double noise = 0.004;  ///< sigma of every light's noise
  double dither_px = 12.0;
  double turn_deg = 0.4;
  std::size_t stars = 160;
  std::uint64_t seed = 74;
  /// Empty: mono lights. Otherwise the lights are camera mosaics of this
  /// 2x2 pattern ("RGGB", ...), said by a BAYERPAT card: the same grey sky,
  /// stars and trails, each pixel keeping one colour's sample.
  std::string bayer_pattern;
  /// False: every crossed light holds the same path on the sky. True: each
  /// crossed light holds a path of its own, at its own height and angle, so
  /// no pixel of the reference is crossed in more than a light or two.
  bool separate_paths = false;
  /// True: the lights go through a sensor as a camera's would: vignetting,
  /// for mosaics each colour's own response (R 0.55, G 1, B 0.75), a bias
  /// and a dark signal with a fixed pattern and warm pixels; five darks,
  /// five bias frames and five flats of the same sensor (written beside the
  /// lights, said in the session's calibration set) take them off again.
  bool calibrated = false;
  /// True: every frame is written as 16-bit unsigned integers (white 65535),
  /// as cameras write them; false: 32-bit floats (white 1.0).
  bool sixteen_bit = false;
  /// Every star's flux is multiplied by this. At 1 the stars' peaks reach
  /// 3-300 times the sky's white, which a float frame keeps; 0.003 brings
  /// them to 0.01-0.9, as a camera's integers hold them.
  double star_flux_scale = 1.0;
};

struct TrailSession {
  TempDir dir;
  Session session;
  std::vector<Star> sky;         ///< in the reference's (light 0's) pixels
  std::vector<Affine> to_frame;  ///< reference -> light, per light
  std::vector<Trail> trails;     ///< per light in its own pixels; brightness 0: none
  double noise = 0.0;
};

[[nodiscard]] std::unique_ptr<TrailSession> make_trail_session(const TrailSessionPlan& plan);

/// What a master on the reference's grid holds along one light's trail:
/// the mean of the samples on the trail's centre line, the mean on the two
/// lines `beside_px` to either side, both away from the true stars and the
/// frame edge, and the master's sky sigma (1.4826 MAD of its samples clear
/// of stars and the edge).
struct TrailContrast {
  double along = 0.0;
  double beside = 0.0;
  double sky_sigma = 0.0;
  std::size_t samples = 0;  ///< samples on the centre line
};

[[nodiscard]] TrailContrast trail_contrast(const ImageBuf& master, const TrailSession& session, std::size_t light,
                                           double beside_px = 10.0);

/// 1.4826 MAD of the samples of plane 0 at least `margin_px` inside the edge.
[[nodiscard]] double sky_sigma(const ImageBuf& image, std::size_t margin_px);

}  // namespace nightloom::testsupport
