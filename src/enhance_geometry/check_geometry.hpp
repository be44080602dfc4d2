// The geometry checks of an answer already brought into the sent picture's
// geometry: for a planet, the Moon or the Sun the body's outline, area,
// place, long axis, tilt and belts; for deep sky and nightscape the
// brightest stars (kept, not moved, none invented) and the correlation of
// the light. Thresholds come from the acceptance limits in force, read once
// after the measurements; the first failing check gives the why-text.
//
// Inputs:      sent and answer are three-plane pictures of one size; the
//              transform maps sent pixels to answer pixels; size is the
//              sent body's long axis (discs) or the longer side.
// Output:      the transform (refined for discs, at most two rounds), the
//              answer warped into the sent frame and the check record
//              (correction fields left absent). Never fails.
// Determinism: bit-identical for any thread count (warps and blurs write
//              disjoint rows; every sum is serial, in double precision).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "enhance/enhance_records.hpp"
#include "enhance_align/answer_transform.hpp"
#include "enhance_geometry/shape_measures.hpp"
#include "enhance_request/limits.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom::enhance_geometry {

inline constexpr const char* kNotAtSentSize = "the answer is not at the sent size";
inline constexpr const char* kNoObject = "no object to check against";

struct GeometryResult {
  enhance_align::AnswerTransform transform;
  ImageBuf warped;
  enhance::EnhanceCheck check;
};

/// What the body checks measure of the sent picture alone: its grey plane,
/// its bodies at the comparison levels, its outline at level 0.15 with the
/// outline's moments, and its belts. Made once per answer, it serves both
/// geometry checks of an alignment and its blur search. Empty for deepsky
/// and nightscape, whose checks measure the sent picture themselves.
struct SentMeasures {
  std::vector<float> grey;
  BodyLevels levels;
  std::vector<std::uint8_t> outline;
  MaskMoments outline_moments;
  std::optional<BeltDirection> belts;
};

[[nodiscard]] SentMeasures measure_sent(const ImageBuf& sent, enhance::SubjectClass cls);

/// The checks with the sent picture measured beforehand (measure_sent of
/// the same sent picture and class).
[[nodiscard]] GeometryResult check_geometry(const ImageBuf& sent, const ImageBuf& answer,
                                            const enhance_align::AnswerTransform& transform,
                                            enhance::SubjectClass cls, bool saturn, float size,
                                            const enhance_request::LimitsStore& limits,
                                            const SentMeasures& measured);

[[nodiscard]] GeometryResult check_geometry(const ImageBuf& sent, const ImageBuf& answer,
                                            const enhance_align::AnswerTransform& transform,
                                            enhance::SubjectClass cls, bool saturn, float size,
                                            const enhance_request::LimitsStore& limits);

/// Pearson correlation of two equally long planes in double precision; 0
/// when either has no variance.
[[nodiscard]] double light_correlation(std::span<const float> a, std::span<const float> b);

}  // namespace nightloom::enhance_geometry
