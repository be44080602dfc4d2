// The production stage bodies of the finishing chain. Each stage Part fills
// its own row as it is built; an empty row leaves its stage out.
#include "pipeline/finish/finish_style.hpp"
#include "pipeline/finish/edge_step.hpp"
#include "pipeline/finish/faint_lift_stage.hpp"
#include "pipeline/finish/learned_stages.hpp"
#include "pipeline/finish/planet_ending.hpp"
#include "pipeline/finish/sky_colour_stages.hpp"
#include "pipeline/finish/star_stages.hpp"

namespace nightloom::pipeline {

const FinishingStages& finishing_stages() {
  static const FinishingStages table = [] {
    FinishingStages s;
    // Row 2: sky colour gradient, then the experimental edge step when switched on.
    s.sky_gradient = [](FinishContext& ctx) {
      sky_colour_gradient(ctx.picture, ctx.sky_weight());
      const EnvLookup env = process_environment();
      if (edge_step_switched_on(ctx.request.learned, env)) edge_step(ctx.picture, ctx.sky_weight(), env);
    };
    // Rows 3 to 5: single-frame restoration, learned pass and denoise stages.
    s.single_frame = [](FinishContext& ctx) { return single_frame_stage(ctx); };
    s.restoration = [](FinishContext& ctx) { restoration_stage(ctx); };
    // Rows 6 to 13: planet path; render stars, halos, tightening, detail,
    // star size, star colour and the green of star pixels.
    s.planet = [](FinishContext& ctx) { planet_stage(ctx); };
    s.render_stars = [](FinishContext& ctx) { render_stars_stage(ctx); };
    s.star_halos = [](FinishContext& ctx) { star_halo_stage(ctx); };
    s.star_tighten = [](FinishContext& ctx) { star_tighten_stage(ctx); };
    s.detail = [](FinishContext& ctx) { detail_stage(ctx); };
    s.star_reduce = [](FinishContext& ctx) { star_reduce_stage(ctx); };
    s.star_colour = [](FinishContext& ctx) { star_colour_stage(ctx); };
    s.star_green = [](FinishContext& ctx) { star_green_stage(ctx); };
    // Rows 14 to 17: sky colour, sky green, colour noise, magenta.
    s.sky_colour = [](FinishContext& ctx) { neutralise_sky(ctx.picture, ctx.request.measurement); };
    s.sky_green = [](FinishContext& ctx) { return remove_sky_green(ctx.picture, ctx.request.measurement); };
    s.colour_noise = [](FinishContext& ctx) { smooth_colour_noise(ctx.picture); };
    s.magenta = [](FinishContext& ctx) { remove_magenta(ctx.picture); };
    s.narrowband_stars = [](FinishContext& ctx) { narrowband_stars_stage(ctx); };
    // Row 21: faint nebula.
    s.faint_lift = [](FinishContext& ctx) { faint_lift_stage(ctx); };
    return s;
  }();
  return table;
}

}  // namespace nightloom::pipeline
