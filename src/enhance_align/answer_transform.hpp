// The correction from sent-picture pixels to answer pixels:
//   T(p) = answer centre + shift + scale * R(turn) * (p - sent centre),
// R the rotation [[cos, -sin], [sin, cos]] in pixel coordinates (x to the
// right, y downwards), turn in degrees. blur is the Gaussian sigma (sent
// pixels) applied to the answer before it is compared; 0 means none.
// The arithmetic is that of SimilarityWarp: sent centre = output centre,
// answer centre = source centre.
#pragma once

#include <cmath>
#include <cstddef>

#include "imagebuf/imagebuf.hpp"

namespace nightloom::enhance_align {

struct AnswerTransform {
  float sent_x = 0;
  float sent_y = 0;
  float answer_x = 0;
  float answer_y = 0;
  float shift_x = 0;
  float shift_y = 0;
  float scale = 1;
  float turn = 0;  ///< degrees
  float blur = 0;  ///< sent pixels

  /// Both centres at (w/2, h/2), no shift, scale 1, no turn, no blur.
  [[nodiscard]] static AnswerTransform identity(std::size_t w, std::size_t h) {
    AnswerTransform t;
    t.sent_x = t.answer_x = static_cast<float>(w) / 2.0f;
    t.sent_y = t.answer_y = static_cast<float>(h) / 2.0f;
    return t;
  }

  /// T(x, y), in the same float steps as warp_similarity.
  void apply(float x, float y, float& ox, float& oy) const {
    const float rad = turn * 0.017453292f;
    const float s = std::sin(rad), k = std::cos(rad);
    const float dx = x - sent_x, dy = y - sent_y;
    const float rx = (k * dx - s * dy) * scale;
    const float ry = (s * dx + k * dy) * scale;
    ox = shift_x + (answer_x + rx);
    oy = shift_y + (answer_y + ry);
  }

  /// How far the sent reference point moves: |answer centre + shift - sent centre|.
  [[nodiscard]] float moved_px() const {
    return std::hypot(answer_x + shift_x - sent_x, answer_y + shift_y - sent_y);
  }

  [[nodiscard]] SimilarityWarp warp() const {
    return SimilarityWarp{sent_x, sent_y, answer_x, answer_y, shift_x, shift_y, scale, turn};
  }
};

}  // namespace nightloom::enhance_align
