// The star stages of the finishing chain's star path, between the early
// stages and the colour stages: the render's stars and star masks, the
// halo repaint, the tightening, the detail stage, the star-size stage, the
// star colour, the green cap of star pixels and the narrowband stars. Each
// works on the chain's context: the working picture and the star data the
// first of them prepares (`FinishContext::stars`).
//
// Masks:        the narrow mask (discs at 1.5 FWHM, times the sky weight)
//               comes from the session's star cache when it fits the
//               picture's aspect, else from a fresh detection; the wide mask
//               from the cache, or made at the tightening gate when the
//               masks were made here. A mask of the wrong length is never
//               read past its end: the stages that need it take their
//               unprotected or unchanged fallbacks.
// Environment:  NIGHTLOOM_TMP_HALO_HUE, NIGHTLOOM_TIGHTEN,
//               NIGHTLOOM_TIGHTEN_DEBUG, NIGHTLOOM_DSO_LC, NIGHTLOOM_DSO_WINGS,
//               NIGHTLOOM_DIAG_STAR_RINGS, NIGHTLOOM_DIAG_OLD_GREEN; a number
//               that does not parse counts as absent, "nan" as an amount not
//               above 0.
// Threads:      star loops on the render's thread, pixel passes on the pool.
#pragma once

#include <span>
#include <vector>

#include "pipeline/finish/finish_style.hpp"

namespace nightloom::pipeline {

/// Whether a star cache measured on cw x ch serves a w x h picture (and the
/// factor w / cw it is scaled by).
[[nodiscard]] bool cache_fits(std::uint64_t cw, std::uint64_t ch, std::size_t w, std::size_t h) noexcept;

/// The stars of the large-star list that sit on the sky (weight above 0.5
/// at their rounded centre); the whole list without a usable weight.
[[nodiscard]] std::vector<stars::StarRecord> halo_star_list(std::span<const stars::StarRecord> large,
                                                            std::span<const float> sky_weight, std::size_t w,
                                                            std::size_t h);

/// max(narrow, wide) over the shorter length; a NaN gives the other value.
[[nodiscard]] std::vector<float> combined_star_map(std::span<const float> narrow, std::span<const float> wide);

void render_stars_stage(FinishContext& ctx);
void star_halo_stage(FinishContext& ctx);
/// Makes the wide mask when the masks were made here, then tightens when
/// the amount is above 0 and "tighten" is not skipped.
void star_tighten_stage(FinishContext& ctx);
/// Scales the look's detail strengths by NIGHTLOOM_DSO_LC, then enhances
/// when one is above 0 and "enhance" is not skipped.
void detail_stage(FinishContext& ctx);
void star_reduce_stage(FinishContext& ctx);
void star_colour_stage(FinishContext& ctx);
void star_green_stage(FinishContext& ctx);
void narrowband_stars_stage(FinishContext& ctx);

}  // namespace nightloom::pipeline
