// How strongly a planetary, lunar or solar stack may be restored and
// sharpened: the limb-measured deconvolution step of the planetary path and
// of the solar branch, the share of fine wavelet energy on the disc and the
// layer gains that follow from it, and the blend that hands a solar limb
// back to the unsharpened picture.
//
// Stages:       each stage takes its inputs explicitly (pictures, options,
//               path flags, frame count, upscale, the environment) and
//               returns the new picture with the sentence it adds, if any.
// Environment:  NIGHTLOOM_PSF_SCALE (a number, finite and above 0; anything
//               else is ignored) widens the blur of the planetary path's
//               explicit restoration; the automatic decision reads it itself.
// Determinism:  the measure sums in double on the calling thread in a fixed
//               order; the blend is a per-sample kernel on the pool.
// Failures:     none; every refusal is a sentence for the user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/planetary/planetary_records.hpp"
#include "imagebuf/imagebuf.hpp"
#include "lib/folders.hpp"

namespace nightloom {
struct PlanetaryOptions;
}

namespace nightloom::planetary {

/// A box of a picture: columns x0..x1 - 1, rows y0..y1 - 1.
struct DetailBox {
  std::size_t x0 = 0;
  std::size_t y0 = 0;
  std::size_t x1 = 0;
  std::size_t y1 = 0;
};

/// What the chain keeps of an explicit or automatic deconvolution.
struct RestorationRecord {
  bool applied = false;
  float fwhm = 0.0f;  ///< the blur width used, pixels
  std::uint64_t iterations = 0;
};

/// A solar disc as the limb flattening measured it.
struct SolarDisc {
  float cx = 0.0f;
  float cy = 0.0f;
  float r = 0.0f;
  bool valid = false;
};

/// A restoration stage's result.
struct RestorationStep {
  ImageBuf picture;
  std::optional<std::string> note;
  RestorationRecord record;  ///< filled on the planetary path only
};

/// A fine-detail gate's result: the gains to sharpen with and its sentences.
struct DetailGate {
  WaveletParams gains;
  float fine = 0.0f;
  float scale_up = 1.0f;
  /// The solar gate's one sentence, or the planetary gate's small-planet sentence.
  std::optional<std::string> note;
  /// The planetary gate's little-fine-detail sentence.
  std::optional<std::string> soft_note;
};

inline constexpr const char* restoration_declined_note =
    "Restoration was asked for and declined: the limb did not give a blur estimate worth trusting.";
inline constexpr const char* lossy_solar_restoration_note =
    "No restoration: the video is compressed, so there is no fine detail on the disc to restore.";
inline constexpr const char* lossy_solar_sharpening_note =
    "Not sharpened: the video is compressed, and the finest detail on the disc is the compression's blocks.";

/// Share of the luminance's wavelet energy (six layers) inside the box that
/// lies in the second to fourth layers, and the gains it allows. A box is
/// clipped to the picture; one of 4 px or less in a direction measures 0.
[[nodiscard]] FineDetail fine_detail_measure(const ImageBuf& picture, const WaveletParams& gains,
                                             const DetailBox& box);

/// The gains a measured share allows: gains above 1 scaled up by
/// clamp(0.045 / fine, 1, 2.2) but never past max(g, 2.6); denoise unchanged.
[[nodiscard]] FineDetail gains_for_fine(const WaveletParams& gains, float fine);

/// Iterations of an explicit restoration strength v > 0: max(1, round(min(v, 1) 12)).
[[nodiscard]] std::uint64_t explicit_iterations(float v) noexcept;

/// The PSF widening of NIGHTLOOM_PSF_SCALE: finite and above 0, else none.
[[nodiscard]] std::optional<float> psf_scale(const EnvLookup& env);

/// The box round a solar disc (the whole picture for an invalid one).
[[nodiscard]] DetailBox solar_disc_box(const SolarDisc& disc, std::size_t width, std::size_t height);

/// The planetary path's restoration: nothing on the lunar or planet path or
/// after a learned restoration; an explicit strength deconvolves against the
/// limb's blur (undershoot guard on); otherwise the automatic decision, whose
/// record takes the reference's re-measured blur.
[[nodiscard]] RestorationStep restore_planetary(const ImageBuf& working, const ImageBuf& reference,
                                                const PlanetaryOptions& options, bool lunar_path,
                                                bool planet_path, bool learned_applied,
                                                std::uint64_t frames, float upscale,
                                                const EnvLookup& env);

/// The solar branch's restoration of the flattened picture in the disc's box.
[[nodiscard]] RestorationStep restore_solar(const ImageBuf& flattened, const SolarDisc& disc,
                                            const PlanetaryOptions& options, std::uint64_t frames,
                                            float upscale, const EnvLookup& env);

/// The solar gains: the measure's gains (all 1 for a compressed video) with
/// the two finest denoise values raised to at least 1.0 and 0.6.
[[nodiscard]] DetailGate solar_detail_gate(const ImageBuf& restored, const SolarDisc& disc,
                                           const PlanetaryOptions& options);

/// The planetary gains: the measure on find_disc's box; the options' gains
/// on the lunar and planet paths (where no measure is taken: fine stays 0);
/// softened for a small planet (< 200 frames) and for a lossy large disc.
[[nodiscard]] DetailGate planetary_detail_gate(const ImageBuf& working, const PlanetaryOptions& options,
                                               bool lunar_path, bool planet_path, bool planet_found,
                                               std::uint64_t frames);

/// The solar limb handed back to the unsharpened picture: from 0.95 r over
/// max(0.045 r, 3) px the blend moves from sharpened to unsharpened. An
/// invalid disc or pictures of different sample counts give a copy.
[[nodiscard]] ImageBuf limb_band(const ImageBuf& sharpened, const ImageBuf& unsharpened,
                                 const SolarDisc& disc);

}  // namespace nightloom::planetary
