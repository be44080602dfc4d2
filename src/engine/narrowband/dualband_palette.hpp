// Dual-band palettes: a finished colour look of a dual-band session turned
// into the HOO or the Hubble colouring.
//
// split_palette, in order: the picture is split into a starless layer S
// and a stars-only layer T (star removal, regions protected); extended
// structure the removal took (line openings of T's luminance, halo
// components of bright stars excepted) and colour that does not belong to
// a star goes back to S (`keep_extended`); a star mask is built from what
// stays in T (`build_star_mask`); the lines of S are separated
// (`separate_lines`); S is recoloured pixel by pixel (`recolour_pixel`)
// from a stretch fitted on the nebula; the stars come back with gain 1,
// clamped. When the line signal share is below 0.05 the input comes back
// unchanged with `too_little_signal`.
//
// Input:        any picture; fewer than 3 channels gives a copy with the
//               flag false. The input is never changed. Non-finite samples
//               never crash; the output is finite (a non-finite weight,
//               ratio or luminance counts as 0).
// Determinism:  per-pixel loops on the pool write disjoint outputs; the
//               labelling, discs, excess transfer and statistics run on the
//               caller: bit-identical for any thread count.
// Timing:       NIGHTLOOM_DUALBAND_TIMING prints each stage's seconds.
// Failures:     none.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "engine/narrowband/dualband.hpp"
#include "engine/narrowband/line_separation.hpp"
#include "engine/starmgmt/star_removal.hpp"
#include "engine/stars/stars.hpp"
#include "imagebuf/imagebuf.hpp"
#include "lib/folders.hpp"

namespace nightloom::dualband {

struct DualBandPaletteResult {
  ImageBuf picture;  ///< the recoloured picture, or a copy of the input
  bool too_little_signal = false;
  float signal_share = 0;       ///< from the line separation
  float beta = 0;               ///< stretch factor
  float share_lo = 0;           ///< OIII-share limits of the Hubble blend
  float share_hi = 0;
  std::size_t moved_back = 0;   ///< pixels moved back as extended structure
  bool denoised = false;        ///< the learned line denoise ran
};

/// Constants of one palette (any value but hubble takes the HOO row).
struct PaletteConstants {
  std::array<float, 3> base;  ///< base colour, luminance 1
  float k = 0;                ///< level of the 99th-percentile emission
  float target = 0;           ///< level of the 25th-percentile emission
  bool hubble = false;
};
[[nodiscard]] PaletteConstants palette_constants(DualBandPalette palette) noexcept;

/// The statistics recolour_pixel reads.
struct RecolourParams {
  PaletteConstants palette;
  float level = 0;  ///< background level l
  float q99 = 1e-4f;
  float q25 = 1e-5f;
  float share_lo = 0.3f;
  float share_hi = 0.45f;
  float qm = 1e-4f;
  float beta = 1;
};

/// The per-pixel samples recolour_pixel reads.
struct RecolourInput {
  float y = 0;       ///< starless luminance
  float yb = 0;      ///< its radius-2 box blur
  float z = 0;       ///< filled luminance above the background level
  float weight = 0;  ///< nebula weight
  float halpha = 0;
  float oiii = 0;
};

/// One recoloured RGB triple.
[[nodiscard]] std::array<float, 3> recolour_pixel(const RecolourInput& in, const RecolourParams& p) noexcept;

/// Stretch factor by 40 bisection steps on 1..60.
[[nodiscard]] float stretch_beta(float k, float target, float q25, float q99) noexcept;

/// Field FWHM: the median FWHM of unsaturated stars with peak < 0.8 when at
/// least 10 qualify, else 3. `qualified` receives whether 10 did.
[[nodiscard]] float field_fwhm(std::span<const stars::StarRecord> stars, bool* qualified = nullptr);

/// Line radius min(max(round(1.5 f), 3), 12).
[[nodiscard]] std::size_t line_radius(float fwhm) noexcept;

/// Extended structure and non-star colour moved from T back to S (in place);
/// answers the number of pixels with a transfer weight above 0.
std::size_t keep_extended(const ImageBuf& picture, starmgmt::StarlessLayers& layers,
                          std::span<const stars::StarRecord> stars, float fwhm);

/// The star mask K of the stars-only layer and the star list.
[[nodiscard]] SampleVector build_star_mask(const ImageBuf& stars_only, std::span<const stars::StarRecord> stars,
                                                 float disc_base);

/// The star list split_palette detects on the picture's luminance.
[[nodiscard]] std::vector<stars::StarRecord> palette_stars(std::span<const float> luminance, std::size_t width,
                                                           std::size_t height);

/// What a caller may want to look at after a run (tests).
struct PaletteTrace {
  std::vector<float> weight;
  ImageBuf starless;    ///< S after keep_extended
  ImageBuf stars_only;  ///< T after keep_extended
};

[[nodiscard]] DualBandPaletteResult split_palette(const ImageBuf& picture, DualBandPalette palette,
                                                  std::span<const starmgmt::DeepSkyRegion> regions);
[[nodiscard]] DualBandPaletteResult split_palette(const ImageBuf& picture, DualBandPalette palette,
                                                  std::span<const starmgmt::DeepSkyRegion> regions,
                                                  const EnvLookup& env, PaletteTrace* trace = nullptr);

}  // namespace nightloom::dualband
