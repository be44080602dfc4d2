/*
 * Blurs a plane into caller-kept storage; bad sizes or a failed blur leave it empty.
 */
#include "pipeline/finish/learned_stages_planes.hpp"

#include "engine/pixels/blur.hpp"
#include "util/numeric.hpp"

namespace nightloom::pipeline {

void PlaneBlur::operator()(std::span<const float> in, std::size_t width, std::size_t height, float sigma,
                           WorkPlane& out) {
  std::size_t count = 0;
  if (!num::mul_fits(width, height, count) || in.size() != count || count == 0) {
    out.clear();
    return;
  }
  // An in-place call skips the resize, which could move the samples `in` still views.
  if (out.data() != in.data()) out.resize(count);
  if (!planetary::gaussian_blur_into(in, width, height, sigma, {out.data(), count})) out.clear();
}

}  // namespace nightloom::pipeline
