/*
 * Decides whether a background model code must give way to the plane, and measures how far each
 * colour channel's sky level lies from the luminance of the three. The tests run cheapest first:
 * the nightscape flag, the code and field count, and only then the solve and the annotation, where
 * a failure hands the code back unchanged. The two functions share no state.
 */
#include "pipeline/stack/sky_rules.hpp"

#include <cmath>

#include "imagebuf/stats.hpp"

namespace nightloom::pipeline {

std::uint8_t force_plane_gradient(bool nightscape, std::uint8_t code, std::vector<std::string>& notes,
                                  std::uint64_t fields_joined, const Session& session, const ImageBuf& master,
                                  const SkyServices& services) {
  if (nightscape && code != plane_model_code) {
    notes.emplace_back(
        "Nightscape: the sky gradient was modelled as a plane rather than a curved surface, because a curved one "
        "would follow the Milky Way and subtract it.");
    return plane_model_code;
  }
  if (code == plane_model_code || fields_joined < 2) return code;

  const auto selected = selected_frame_indices(session);
  const auto frame = best_scored_frame(session, selected);
  if (!frame) return code;
  const auto solution = solve_master(master, session.analysis.frames[*frame].meta, services);
  if (!solution) return code;
  AnnotationOptions options;
  options.deep_sky = options.messier = options.ngc = options.ic = options.other_catalogues = true;
  options.stars = false;
  options.grid = false;
  options.max_labels = 60;
  const auto annotated = run_annotate_field(services, master.width, master.height, *solution, options);
  if (!annotated) return code;
  // The limit is 6% of the shorter side: a 4000 x 3000 master gives about 180, so a deep-sky entry
  // of radius 200 forces the plane and one of 150 does not.
  const float large = 0.06f * static_cast<float>(std::min(master.width, master.height));
  for (const Annotation& a : annotated->annotations) {
    if (a.kind == AnnotationKind::deep_sky && a.radius >= large) {
      notes.emplace_back(
          "The joined mosaic holds a large catalogued object, so the sky gradient was modelled as a plane rather "
          "than a curved surface, which would follow the object's faint outer parts and subtract them.");
      return plane_model_code;
    }
  }
  return code;
}

std::array<float, 3> sky_colour_offsets(const ImageBuf& image, std::span<const float> mask) {
  const std::size_t n = image.width * image.height;
  // The stride stays 1 below 600000 pixels; 6000 x 4000 pixels give 80, so about 300000 values
  // reach the median.
  const std::size_t stride = n / 300000 >= 2 ? n / 300000 : 1;
  const bool masked = !mask.empty();
  std::array<float, 3> level{0.0f, 0.0f, 0.0f};
  std::vector<float> samples;
  samples.reserve(n / stride + 1);
  for (std::size_t c = 0; c < 3 && c < image.channels; ++c) {
    const auto plane = image.plane(c);
    samples.clear();
    for (std::size_t i = 0; i < n; i += stride) {
      // Pixels past the end of a short mask count as masked out.
      if (masked && !(i < mask.size() && mask[i] > 0.5f)) continue;
      if (std::isfinite(plane[i])) samples.push_back(plane[i]);
    }
    level[c] = samples.empty() ? 0.0f : stats::upper_median(samples);
  }
  // Levels 0.2, 0.1, 0.1 give a luminance of 0.12126 and offsets of 0.07874, -0.02126, -0.02126.
  const float lum = 0.2126f * level[0] + 0.7152f * level[1] + 0.0722f * level[2];
  return {level[0] - lum, level[1] - lum, level[2] - lum};
}

}  // namespace nightloom::pipeline
