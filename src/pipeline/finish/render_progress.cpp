#include "pipeline/finish/render_progress.hpp"

#include <array>
#include <cmath>
#include <utility>

#include "util/numeric.hpp"

namespace nightloom::pipeline {
namespace {

struct Place {
  std::string_view label;
  float place;
};

// In the chain's order. The stretch before the first checkpoint takes about
// 0.6 % of a render, the network (single-frame restoration or learned pass)
// up to 96.4 %, the star stages and detail 3.2 %, the colour stages and the
// end the rest.
constexpr std::array<Place, 21> kPlaces = {{
    {"pre_single", 0.006f}, {"pre_unet", 0.006f},   {"single", network_end_place}, {"unet", network_end_place},
    {"tilt", network_end_place}, {"start", 0.970f}, {"halo", 0.970f},   {"tighten", 0.975f},
    {"enhance", 0.996f},   {"reduce", 0.997f},     {"starsat", 0.997f}, {"green", 0.997f},
    {"neutralize", 0.998f}, {"skygreen", 0.998f},  {"wchroma", 0.998f}, {"magenta", 0.998f},
    {"nbstars", 0.998f},   {"saturation", 0.998f}, {"blackpoint", 0.999f}, {"faintlift", 0.999f},
    {"desat_hi", 1.0f},
}};

// The render on this thread (see the header for why it is per thread).
thread_local ForwardProgress* tl_render_progress = nullptr;

float whole_percent(float fraction) { return std::floor(fraction * 100.0f); }

}  // namespace

ForwardProgress::ForwardProgress(Job& job, float from, float to) noexcept
    : job_(&job), from_(from), to_(to), whole_(whole_percent(from)) {}

void ForwardProgress::at(float share) {
  const float s = num::clamp(share, 0.0f, 1.0f);
  if (!(s > share_)) return;
  share_ = s;
  const float fraction = from_ + (to_ - from_) * s;
  const float whole = whole_percent(fraction);
  if (!(whole > whole_)) return;
  whole_ = whole;
  (void)advance_job_progress(*job_, fraction);
}

std::optional<float> checkpoint_place(std::string_view label) noexcept {
  if (label == "end") return 1.0f;
  for (const Place& p : kPlaces) {
    if (p.label == label) return p.place;
  }
  return std::nullopt;
}

RenderProgressScope::RenderProgressScope(Job& job, float from, float to)
    : progress_(job, from, to), previous_(std::exchange(tl_render_progress, &progress_)) {}

RenderProgressScope::~RenderProgressScope() { tl_render_progress = previous_; }

void reach_render_checkpoint(std::string_view label) {
  ForwardProgress* const progress = tl_render_progress;
  if (progress == nullptr) return;
  if (const auto place = checkpoint_place(label)) progress->at(*place);
}

std::function<void(float)> long_step_progress() {
  ForwardProgress* const progress = tl_render_progress;
  if (progress == nullptr) return {};
  const float start = progress->reached();
  return [progress, start](float fraction) {
    progress->at(start + (network_end_place - start) * num::clamp(fraction, 0.0f, 1.0f));
  };
}

}  // namespace nightloom::pipeline
