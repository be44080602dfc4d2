// The brief of a picture sent for enhancement, built from the session's
// facts and from measurements of the pictures: the subject class, the body,
// the sky facts of the date, the geometry of the object and the faults.
//
// Class:       solar filter or a target of kind sun: sun; a body named by
//              the target, the session or a file name decides next; without
//              one the picture does (ground, a disc, a star field, a lone
//              Moon), see `decide_class`.
// Pictures:    the class tests and the faults read the whole render; the
//              geometry reads the picture argument (the sent picture without
//              its canvas margins, or the render itself).
// Cost:        the render's grey plane is made once per call and shared by
//              every measure; star detection runs at most twice on it.
// Determinism: every measure is bit-identical for any thread count.
// Failure:     none; what cannot be measured is left out.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/analysis/target.hpp"
#include "enhance/enhance_records.hpp"
#include "enhance_brief/brief_record.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom::enhance_brief {

/// Solar filter kind meaning hydrogen-alpha; any other value is white light.
inline constexpr std::uint8_t kSolarFilterHydrogenAlpha = 2;

/// The session facts the brief rests on.
struct BriefInputs {
  std::vector<std::string> names;          ///< target name, session name, input file names, in order
  std::optional<std::string> target_name;  ///< absent for a solar-system target
  std::optional<std::string> date;         ///< "YYYY-MM-DD[THH:MM]" or the frames' date text
  bool solar_system = false;
  bool planetary = false;
  bool wide_lens = false;
  bool nightscape = false;
  std::optional<std::uint8_t> solar_filter;
  std::optional<TargetKind> target_kind;
};

/// The class and, for the disc classes, the body it names.
struct ClassDecision {
  enhance::SubjectClass cls = enhance::SubjectClass::deepsky;
  std::optional<std::string> body;  ///< "Sun", "Moon" or a planet's name
};

/// The first body named by the texts ("Sun", "Moon" or a planet; Pluto is
/// passed over).
[[nodiscard]] std::optional<std::string> named_body(std::span<const std::string> names);

/// The subject class of a render for these facts.
[[nodiscard]] ClassDecision decide_class(const BriefInputs& inputs, const ImageBuf& render);

/// What the brief reads of the render: its class and its faults, measured
/// on one grey plane of it.
struct RenderFacts {
  ClassDecision decision;
  std::vector<enhance::EnhanceFault> faults;
};
[[nodiscard]] RenderFacts measure_render(const BriefInputs& inputs, const ImageBuf& render, const ImageBuf* master);

/// The brief of measured render facts with the geometry of `picture`.
[[nodiscard]] EnhanceBrief brief_from(const BriefInputs& inputs, RenderFacts facts, const ImageBuf& picture,
                                      float band_coherence_min);

/// `brief_from` with the geometry of the frame's picture without its
/// margins (`enhance::resample_rgb` of frame.picture), read from the canvas
/// in place rather than from a copy of it.
[[nodiscard]] EnhanceBrief brief_from_frame(const BriefInputs& inputs, RenderFacts facts,
                                            const enhance::PictureFrame& frame, float band_coherence_min);

/// The brief: class from the render, faults from the render (and the master
/// of the render's size, when given), geometry from `picture`. A planet's
/// band angle is kept when the belts' coherence reaches `band_coherence_min`.
[[nodiscard]] EnhanceBrief build_brief(const BriefInputs& inputs, const ImageBuf& render, const ImageBuf& picture,
                                       const ImageBuf* master, float band_coherence_min);

// The class tests, each on one picture.

/// "Moon", "Saturn", "Mars" or none.
[[nodiscard]] std::optional<std::string> planet_from_picture(const ImageBuf& picture);
/// The v extent of the points within 1.5 of u0 along u (+1), 0 with fewer
/// than two such points. Points are (u, v) pairs.
[[nodiscard]] float thickness_at(std::span<const std::array<float, 2>> points, float u0);
/// A compact bright disc over a darker background.
[[nodiscard]] bool looks_like_planet(const ImageBuf& picture);
/// No star field: no stars, or at most 300 whose median FWHM is above 8 px.
[[nodiscard]] bool lacks_star_field(const ImageBuf& picture);
/// A large, filled Moon-like disc with fewer than 8 bright stars clear of it.
[[nodiscard]] bool lone_moon(const ImageBuf& picture);
/// The bright body is colourless (mean saturation below 0.08), or the
/// picture has fewer than three planes.
[[nodiscard]] bool grey_disc(const ImageBuf& picture);

// The picture measures.

/// The finite value at rank round(q (n - 1)), q clamped to 0..1; 0 when none.
[[nodiscard]] float quantile(std::span<const float> values, float q);

struct SkyMeasures {
  float sky_level = 0;
  float colour_cast = 0;  ///< spread of the first three planes' sky medians; 0 for grey
};
/// Sky level and colour cast over the pixels at or below the grey median.
[[nodiscard]] SkyMeasures sky_measures(const ImageBuf& picture, std::span<const float> grey);

/// The faults of a render for its class, sorted, highest severity first.
[[nodiscard]] std::vector<enhance::EnhanceFault> brief_faults(enhance::SubjectClass cls, const ImageBuf& render,
                                                              const ImageBuf* master);

/// The object's geometry on a picture for its class.
[[nodiscard]] EnhanceGeometry brief_geometry(enhance::SubjectClass cls, const ImageBuf& picture,
                                             float band_coherence_min);
/// The same on the frame's picture without its margins, measured on the
/// canvas in place.
[[nodiscard]] EnhanceGeometry frame_geometry(enhance::SubjectClass cls, const enhance::PictureFrame& frame,
                                             float band_coherence_min);

}  // namespace nightloom::enhance_brief
