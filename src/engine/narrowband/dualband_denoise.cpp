/*
 * Runs a U-Net over one line plane and takes its answer sample by sample, so a failed load, a
 * failed run or a non-finite network value leaves the input standing. One form copies the plane
 * and the other writes over the caller's; both ask for the model on each call and report whether
 * the network ran.
 */
#include "engine/narrowband/dualband_denoise.hpp"

#include <algorithm>
#include <cmath>

#include "engine/restoration/model_files.hpp"
#include "engine/restoration/tiled_restoration.hpp"

namespace nightloom::dualband {

DenoisedLine denoise_line(std::span<const float> plane, std::size_t width, std::size_t height) {
  return denoise_line(plane, width, height, process_environment());
}

DenoisedLine denoise_line(std::span<const float> plane, std::size_t width, std::size_t height,
                          const EnvLookup& env) {
  DenoisedLine out{std::vector<float>(plane.begin(), plane.end()), false};
  const auto model = learned::load_unet_model(env);
  if (!model) return out;
  const auto r = learned::restore_tiled(*model, plane, width, height);
  if (!r) return out;
  const std::size_t n = std::min(r->size(), out.plane.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isfinite((*r)[i])) out.plane[i] = (*r)[i];
  }
  out.learned = true;
  return out;
}

bool denoise_line_in_place(std::span<float> plane, std::size_t width, std::size_t height, const EnvLookup& env) {
  const auto model = learned::load_unet_model(env);
  if (!model) return false;
  const auto r = learned::restore_tiled(*model, plane, width, height);
  if (!r) return false;
  const std::size_t n = std::min(r->size(), plane.size());
  // restore_tiled has returned before the first write here, so no tile is computed from samples
  // already replaced.
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isfinite((*r)[i])) plane[i] = (*r)[i];
  }
  return true;
}

}  // namespace nightloom::dualband
