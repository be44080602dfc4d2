// The fixed checks of an answer to the session enhancement, and the
// correction and verdict of an answer that passes them.
//
// Order:        decoding; shape (aspect within 1 %); size; the object's
//               outline (overlap 0.92, area 5 %, shift 2 px; only from 400
//               object pixels); the 50 brightest sent stars (found within
//               1.5 px: at least 90 %, mean shift at most 0.75 px; only with
//               more than 4 stars outside the object). Then by subject: deep
//               sky and nightscape through the restoration guard (strict:
//               its own verdict; beginner: new stars, lost bright stars and
//               new sky light, every failing one reported); planets by the
//               body's area (5 %) and centre (2 px), then strict: the phone
//               restoration check, beginner: bright objects beside the body,
//               new white pixels and a lifted sky. The first failure ends
//               the checks with the "fail" report.
// Continuation: an answer that passed becomes a RegionEnhance (blurred
//               colour change, detail gain 0.35..1) laid on a copy of the
//               render, which is measured again; "pass" when the weakness
//               of the label got better and no other measure moved the
//               wrong way (strict: not at all, beginner: by up to 10 %),
//               else "not_better".
// Reports:      JSON with keys in ascending byte order: fail {numbers, used,
//               verdict, why}; pass / not_better {after, before, numbers,
//               used, verdict}; numbers {care, geometry[, guard]}.
// Limits:       fixed constants; the service's Limits record is not read.
// Determinism:  the same result bits for any thread count (blurs and the
//               region paste on the pool without reductions; every count,
//               sum and selection on the calling thread in index order).
// Failure:      only an answer that cannot be decoded (the decoder's
//               sentence); every refusal is a report.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "engine/finishing/finishing_records.hpp"
#include "enhance/enhance_records.hpp"
#include "enhance/region_paste.hpp"
#include "imagebuf/imagebuf.hpp"
#include "util/json.hpp"

namespace nightloom::enhance {

struct AnswerCheckInput {
  std::vector<std::uint8_t> answer;  ///< the PNG the service returned
  PictureFrame frame;                ///< the canvas sent (frame.picture) and its geometry
  ImageBuf render;                   ///< the full-size style render the canvas was cut from
  std::string label;                 ///< the weakness label of the request
  std::optional<ImageBuf> reference; ///< the faint-signal reference (deep sky)
  BodyMetrics before;                ///< the render's measures at request time
  bool strict = false;
  MeasureKind kind = MeasureKind::deepsky;
  Style style = Style::natural;
};

struct AnswerCheckResult {
  Json report;
  /// Only with "pass": the correction and the render it was laid on.
  std::optional<RegionEnhance> region;
  std::optional<ImageBuf> corrected;
};

/// Runs every check (see above).
[[nodiscard]] std::expected<AnswerCheckResult, std::string> check_answer(AnswerCheckInput input);

/// The largest 4-connected region above the threshold m + (bright - m) / 2
/// of the sigma-1.5 blur (m the median of every seventh sample): 1 inside.
[[nodiscard]] std::vector<std::uint8_t> object_mask(std::span<const float> grey, std::size_t width,
                                                    std::size_t height);

/// (count, mean column, mean row) of the grey samples above half the bright level.
[[nodiscard]] std::tuple<std::uint64_t, double, double> body_extent(const ImageBuf& picture);

/// The median grey level beyond 1.6 r + 6 of the centre; none under 64 samples.
[[nodiscard]] std::optional<float> sky_beside_body(std::span<const float> grey, double cx, double cy, double radius,
                                                   std::size_t width);

/// The local amount of fine structure: blur4(|g - blur2(g)|).
[[nodiscard]] std::vector<float> structure_map(std::span<const float> grey, std::size_t width, std::size_t height);

/// Whether the weakness of `label` got better without another measure
/// moving the wrong way.
[[nodiscard]] bool weakness_improved(bool deep, const BodyMetrics& before, const BodyMetrics& after,
                                     const std::string& label, bool strict);

}  // namespace nightloom::enhance
