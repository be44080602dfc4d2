/*
 * Builds the faint lift's inputs from the render context, runs the lift and words its outcome for
 * the user. The stage and the dump derive flags, star map and discs through the same helpers, so
 * the dumped inputs follow the live rules. The dump writes ctx.picture as it stands, so the place
 * of its call in the chain decides what the file holds. A process-wide counter numbers the dumps,
 * and the note goes to the slot behind set_faint_nebula_note.
 */
#include "pipeline/finish/faint_lift_stage.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "crash/crash.hpp"
#include "pipeline/finish/render_slots.hpp"
#include "util/parallel.hpp"

namespace nightloom::pipeline {
namespace {

// Relaxed order is enough because the counter orders no other memory; the atomic increment alone
// gives each dump its own number.
std::atomic<std::uint64_t> g_dump_counter{0};

bool diag_stats() {
  const char* v = std::getenv("NIGHTLOOM_DIAG_STATS");
  // A value that is set but is not valid UTF-8 counts as absent.
  return v != nullptr && crash::is_valid_utf8(v);
}

// fill and emission steer the lift; want goes into the dump's JSON and does not reach the lift.
struct LiftFlags {
  bool fill = false, emission = false, want = false;
};

LiftFlags lift_flags(const FinishContext& ctx) {
  LiftFlags f;
  const auto& m = ctx.request.measurement;
  // Without a measurement all three flags stay false.
  if (!m) return f;
  f.fill = m->nebula_fills_field;
  f.emission = m->narrowband && !m->ha_in_green && ctx.picture.channels >= 3;
  f.want = m->small_aperture && !m->subject_fills_frame && !m->single_frame &&
           (!m->narrowband || (ctx.picture.channels >= 3 && !m->ha_in_green));
  return f;
}

/// A double in its shortest exact form; null when not finite.
std::string json_number(float v) {
  // JSON has no NaN or infinity. Finite floats are widened to double first, so 0.1f is written as
  // 0.10000000149011612 and reads back to the same value.
  if (!std::isfinite(v)) return "null";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(v));
  return std::string(buf, r.ptr);
}

}  // namespace

util::OverwriteVector<float> faint_lift_star_map(const StarWork& stars) {
  const std::size_t n = std::min(stars.narrow_mask.size(), stars.wide_mask.size());
  util::OverwriteVector<float> map(n);
  // The storage starts uninitialised, so the chunks together must write every element up to n.
  par::for_chunks(n, std::size_t{1} << 16, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) map[i] = std::max(stars.narrow_mask[i], stars.wide_mask[i]);
  });
  return map;
}

std::vector<faintlift::StarDisc> faint_lift_discs(const StarWork& stars) {
  std::vector<faintlift::StarDisc> discs;
  discs.reserve(stars.halo_stars.size());
  // A star with fwhm 4 and 100 pixels gets radius max(12, 20) = 20, and one with fwhm 8 gets 24:
  // the pixel count takes over for stars whose area is large for their width.
  for (const auto& s : stars.halo_stars)
    discs.push_back({s.x, s.y, std::max(3.0f * s.fwhm, 2.0f * std::sqrt(static_cast<float>(s.pixels)))});
  return discs;
}

std::optional<std::string> faint_nebula_note_for(const std::optional<faintlift::FaintLiftReport>& r) {
  if (!r)
    return std::string(
        "Faint nebula: none stands clear of the sky's noise in this session, so nothing was lifted. More "
        "integration time would bring it out.");
  // A gain this close to 1 changed nothing visible, so there is nothing to tell the user.
  if (r->gain <= 1.0001f) return std::nullopt;
  // With area 0.12 and gain 2.5, shown = 0.1 reads "over 12.0% of the frame and lifted 2.5x above
  // the sky"; shown = 0.06 gives the wording that asks for more integration time.
  if (r->shown >= 0.0999f)
    return fmt::format("Faint nebula: found by its emission colour over {:.1f}% of the frame and lifted {:.1f}x above "
                       "the sky.",
                       100.0f * r->area, r->gain);
  return fmt::format("Faint nebula: found over {:.1f}% of the frame and lifted {:.1f}x, as far as its noise allows; "
                     "it stays dim. More integration time would bring it out.",
                     100.0f * r->area, r->gain);
}

void faint_lift_stage(FinishContext& ctx) {
  const LiftFlags f = lift_flags(ctx);
  const util::OverwriteVector<float> map = faint_lift_star_map(ctx.stars);
  const std::vector<faintlift::StarDisc> discs = faint_lift_discs(ctx.stars);
  const auto report = faintlift::lift_faint_nebula(ctx.picture, map, discs, f.fill, f.emission,
                                                   faintlift::FaintLiftOptions{3.0f, 6.0f, 0.1f, 3.0f});
  if (diag_stats())
    std::fputs(fmt::format("faint lift {}x{}: {}\n", ctx.picture.width, ctx.picture.height,
                           faintlift::debug_form(report))
                   .c_str(),
               stderr);
  // Outside emission mode the slot is not touched, whatever the lift reports.
  if (f.emission) set_faint_nebula_note(faint_nebula_note_for(report));
}

void faint_lift_dump(const FinishContext& ctx) {
  const char* folder = std::getenv("NIGHTLOOM_DUMP_FAINTLIFT");
  if (folder == nullptr) return;
  const std::uint64_t k = g_dump_counter.fetch_add(1, std::memory_order_relaxed);
  const std::filesystem::path dir(folder);
  std::error_code ec;
  // The error code overload keeps a folder that cannot be made from throwing into the render.
  std::filesystem::create_directories(dir, ec);
  const LiftFlags f = lift_flags(ctx);
  const util::OverwriteVector<float> map = faint_lift_star_map(ctx.stars);
  const std::vector<faintlift::StarDisc> discs = faint_lift_discs(ctx.stars);
  {
    // The file has no header: all picture planes come first, then the star map, as raw floats. A
    // reader needs w, h and c from the JSON with the same number to find where the map starts.
    std::ofstream out(dir / fmt::format("{}.bin", k), std::ios::binary);
    static_assert(std::endian::native == std::endian::little);
    out.write(reinterpret_cast<const char*>(ctx.picture.data.data()),
              static_cast<std::streamsize>(ctx.picture.data.size() * sizeof(float)));
    out.write(reinterpret_cast<const char*>(map.data()), static_cast<std::streamsize>(map.size() * sizeof(float)));
  }
  const auto& m = ctx.request.measurement;
  // A missing measurement is written as false, the same as a flag that is not set.
  const auto flag = [&](bool SceneMeasurement::*field) { return m && (*m).*field ? "true" : "false"; };
  std::string halos = "[";
  for (std::size_t i = 0; i < discs.size(); ++i) {
    if (i) halos += ',';
    halos += "[" + json_number(discs[i].x) + "," + json_number(discs[i].y) + "," + json_number(discs[i].radius) + "]";
  }
  halos += "]";
  // Arguments meet their keys by position alone, so a new key needs its argument at the same place
  // in the list. The doubled braces print as single ones.
  const std::string json = fmt::format(
      "{{\"c\":{},\"emission\":{},\"fill\":{},\"fills_frame\":{},\"h\":{},\"halos\":{},\"single_frame\":{},"
      "\"small_aperture\":{},\"target_background\":{},\"w\":{},\"want\":{}}}",
      ctx.picture.channels, f.emission, f.fill, flag(&SceneMeasurement::subject_fills_frame), ctx.picture.height,
      halos, flag(&SceneMeasurement::single_frame), flag(&SceneMeasurement::small_aperture),
      json_number(ctx.params.target_background), ctx.picture.width, f.want);
  std::ofstream(dir / fmt::format("{}.json", k)) << json;
}

}  // namespace nightloom::pipeline
