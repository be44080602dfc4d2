// Scope guards for the per-thread render-star slot: a render's callers put
// the stars they want reused (or nothing) into the slot just before the
// render and empty it just after, also when the render throws, so that no
// stars of one render reach the next render on the same thread.
#pragma once

#include <optional>
#include <utility>

#include "pipeline/finish/render_slots.hpp"

namespace nightloom::pipeline {

class RenderStarsInstalled {
 public:
  explicit RenderStarsInstalled(std::optional<RenderStars> stars) { install_render_stars(std::move(stars)); }
  ~RenderStarsInstalled() { (void)take_render_stars(); }
  RenderStarsInstalled(const RenderStarsInstalled&) = delete;
  RenderStarsInstalled& operator=(const RenderStarsInstalled&) = delete;
};

}  // namespace nightloom::pipeline
