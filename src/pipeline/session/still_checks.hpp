// Telling single pictures and small frame sets apart: a star field, a
// planet, the Moon or the Sun, or a large bright subject filling the frame.
//
// Star detection here always uses the fixed single-frame options (5..900
// pixels per star, fill cap 40000, at most 1500 stars, 64-pixel tiles,
// threshold 5, saturation 0.985, FWHM up to 30, no pre-smoothing).
//
// Determinism:  pure functions of their inputs; luminance, star detection
//               and the disc searches parallelise inside and are
//               bit-identical for any thread count. The star evidence runs
//               its independent measures (stars, disc, lit share, and for
//               the star-field check the ground) side by side on the pool.
// Memory:       the star-field check writes the luminance over the loaded
//               picture's first plane rather than into a plane of its own.
// Failures:     none; unreadable pictures answer none or false.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "engine/analysis/subject_measure.hpp"
#include "engine/analysis/target.hpp"
#include "engine/planetary/planetcheck.hpp"
#include "imagebuf/frame_meta.hpp"
#include "pipeline/session/frame_analysis.hpp"

namespace nightloom {

namespace pipeline {

/// The star-field evidence of one still.
struct StarFieldEvidence {
  std::uint64_t stars = 0;               ///< stars detected on the luminance
  bool body = false;                     ///< a planet, Moon or Sun disc was found
  std::uint64_t bright_beside_body = 0;  ///< bright stars clear of the disc; `stars` without one
  float lit_share = 0.0f;                ///< share of pixels clearly above the sky
  bool lunar = false;                    ///< the bright subject is as large as the Moon's
  std::optional<double> exposure_sec;    ///< as the caller passed it
};

/// StarFieldEvidence { stars: …, body: …, bright_beside_body: …, lit_share:
/// …, lunar: …, exposure_sec: None | Some(seconds) }.
[[nodiscard]] std::string describe_evidence(const StarFieldEvidence& e);

/// Enough stars (at least 8 bright ones beside a disc, at least 20 without
/// one) on a dark sky (lit share below 0.05).
[[nodiscard]] bool looks_like_star_field(const StarFieldEvidence& e) noexcept;

/// What a set of analysed frames says about a planet, Moon or Sun capture.
struct PlanetLikeEvidence {
  std::optional<planetcheck::PlanetFind> disc;  ///< none when no disc was found
  std::uint64_t median_star_count = 0;
  std::uint64_t stars_outside_disc = 0;
  std::uint64_t bright_stars_outside_disc = 0;
};

/// Loads one frame again; `load_frame` unless a caller counts its loads.
using FrameLoader =
    std::function<std::expected<LoadedFrame, std::string>(const std::string&, WhitePointHint)>;

/// The fixed star detection of the still checks.
[[nodiscard]] stars::StarDetectOptions still_detect_options() noexcept;

/// A star lies outside a disc beyond 1.6 R + 4 pixels from its centre; it is
/// bright when its peak reaches 0.05 of the disc's brightness spread.
[[nodiscard]] bool star_outside_disc(const stars::StarRecord& s, const planetcheck::PlanetFind& d);
[[nodiscard]] bool star_bright_for_disc(const stars::StarRecord& s, const planetcheck::PlanetFind& d);

/// Whether the evidence includes the lunar flag (the bright subject's
/// measure, a further pass over the picture); without it `lunar` is false.
enum class EvidenceScope : std::uint8_t { with_lunar, without_lunar };

/// Needs at least one pixel; an empty picture gives all zero.
[[nodiscard]] StarFieldEvidence measure_still_evidence(const ImageBuf& image,
                                                   std::optional<double> exposure,
                                                   EvidenceScope scope = EvidenceScope::with_lunar);

/// None without usable frames, for a catalogued, Sun or Milky Way target,
/// for a median star count above 200 (unless forced) or when the middle
/// usable frame cannot be loaded again.
[[nodiscard]] std::optional<PlanetLikeEvidence> check_planet_like(
    std::span<const FrameAnalysis> analyses, std::span<const std::size_t> usable,
    std::span<const std::string> paths, const std::optional<Target>& target,
    std::optional<float> white_override, bool force, const FrameLoader& loader = {});

/// Whether one picture shows a planet, the Moon or the Sun: a disc with at
/// most 7 bright stars round it, or else a few wide stars (median FWHM of
/// at least 9 pixels) on a large subject. Unreadable pictures answer false.
[[nodiscard]] bool still_is_solar_system_job(const std::string& path);

/// Whether one picture is a field of stars: the evidence looks like one and
/// no landscape takes 15 % or more of the frame. Unreadable pictures answer
/// false; a header without an exposure only leaves it out of the evidence.
[[nodiscard]] bool still_is_star_field_job(const std::string& path);

}  // namespace pipeline
}  // namespace nightloom
