/*
 * Makes box-averaged copies of a session's master and renders them to resemble the full-size
 * render. The ensure functions build the proxy and the quick preview on demand and keep them in
 * the session. render_proxy finishes such a copy with values measured on the full master, handed
 * to the finishing chain through scope objects instead of arguments. quick_share renders the quick
 * preview repeatedly to find the learned-pass strength whose 20th-percentile luminance comes
 * closest to the full render's. It needs the preview built and a full render of the style in the
 * table.
 */
#include "pipeline/finish/reduced_copies.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "engine/finishing/master_black_point.hpp"
#include "engine/finishing/stretch.hpp"
#include "pipeline/finish/finish_style.hpp"
#include "pipeline/finish/finishing_stages.hpp"
#include "pipeline/finish/render_guards.hpp"
#include "pipeline/finish/render_slots.hpp"
#include "pipeline/finish/resolve_look.hpp"
#include "pipeline/finish/render_stars.hpp"
#include "util/parallel.hpp"

namespace nightloom::pipeline {

namespace {

// One plane of w x h reduced by f into `out` (ceil(w/f) x ceil(h/f)).
void reduce_plane(const float* in, std::size_t w, std::size_t h, std::size_t f, float* out) {
  // Rounds up, so a partial block at the edge still yields a pixel: 10 samples at f = 4 give 3,
  // the last one averaging 2.
  const std::size_t ow = (w + f - 1) / f;
  const std::size_t oh = (h + f - 1) / f;
  // An output row reads its own input rows and writes its own samples, so rows can run in parallel
  // without changing the result.
  par::for_chunks(oh, 1, [&](std::size_t y0, std::size_t y1) {
    std::vector<float> sums(ow);
    for (std::size_t oy = y0; oy < y1; ++oy) {
      const std::size_t r0 = oy * f;
      const std::size_t r1 = std::min(r0 + f, h);
      std::fill(sums.begin(), sums.end(), 0.0f);
      for (std::size_t y = r0; y < r1; ++y) {
        const float* row = in + y * w;
        for (std::size_t ox = 0; ox < ow; ++ox) {
          const std::size_t c0 = ox * f;
          const std::size_t c1 = std::min(c0 + f, w);
          float s = 0.0f;
          for (std::size_t x = c0; x < c1; ++x) s += row[x];
          sums[ox] += s;
        }
      }
      const std::size_t rows = r1 - r0;
      float* dst = out + oy * ow;
      for (std::size_t ox = 0; ox < ow; ++ox) {
        const std::size_t cols = std::min(ox * f + f, w) - ox * f;
        const std::size_t count = rows * cols;
        // Edge blocks divide by the samples they really hold. A NaN in a block makes its mean NaN.
        dst[ox] = count == 0 ? 0.0f : sums[ox] / static_cast<float>(count);
      }
    }
  });
}

TargetKind kind_of(const Session& session) {
  return session.analysis.target ? session.analysis.target->kind : TargetKind::unknown;
}

bool diag_copy_stats() { return std::getenv("NIGHTLOOM_DIAG_STATS") != nullptr; }

}  // namespace

ImageBuf downscale_box(const ImageBuf& picture, std::uint64_t factor) {
  const std::size_t f = std::max<std::uint64_t>(factor, 1);
  const std::size_t ow = (picture.width + f - 1) / f;
  const std::size_t oh = (picture.height + f - 1) / f;
  // The new samples start unset; the loop below writes each of them.
  ImageBuf out = ImageBuf::for_overwrite(ow, oh, picture.channels);
  const std::size_t in_plane = picture.plane_size();
  const std::size_t out_plane = out.plane_size();
  for (std::size_t c = 0; c < picture.channels; ++c) {
    reduce_plane(picture.data.data() + c * in_plane, picture.width, picture.height, f,
                 out.data.data() + c * out_plane);
  }
  return out;
}

std::vector<float> downscale_mask(std::span<const float> mask, std::size_t width, std::size_t height,
                                  std::uint64_t factor) {
  // A mask that does not match the given size yields an empty one, not a misaligned one.
  if (mask.empty() || mask.size() != width * height) return {};
  const std::size_t f = std::max<std::uint64_t>(factor, 1);
  std::vector<float> out(((width + f - 1) / f) * ((height + f - 1) / f));
  reduce_plane(mask.data(), width, height, f, out.data());
  return out;
}

std::optional<std::uint64_t> proxy_factor(std::size_t longer_side) noexcept {
  // The factor is the side over 1920, rounded to nearest, and must reach 2, so copies begin at
  // 2880; 6000 gives 6960 / 1920 = 3, a copy 2000 long.
  if (longer_side + 960 < 3840) return std::nullopt;
  return (longer_side + 960) / 1920;
}

std::optional<std::uint64_t> quick_factor(std::size_t longer_side) noexcept {
  // Rounds up, so the copy is never longer than 1280: 6000 gives 5 and a side of 1200, while 1280
  // gives 1 and no copy.
  const std::uint64_t k = std::max<std::uint64_t>((longer_side + 1279) / 1280, 1);
  if (k < 2) return std::nullopt;
  return k;
}

float luminance_p20(const ImageBuf& picture) {
  const std::vector<float> grey = imagebuf::luminance(picture);
  const std::size_t n = grey.size();
  if (n == 0) return 0.0f;
  // Evenly spaced samples, fewer than 400000 of them, bound the cost: 1000000 pixels give a step
  // of 5.
  const std::size_t step = std::max<std::size_t>(n / 200000, 1);
  std::vector<float> samples;
  samples.reserve(n / step + 1);
  for (std::size_t i = 0; i < n; i += step) {
    if (std::isfinite(grey[i])) samples.push_back(grey[i]);
  }
  if (samples.empty()) return 0.0f;
  const std::size_t k = samples.size() / 5;
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(k), samples.end());
  return samples[k];
}

bool has_channel_composition(const Session& session) noexcept { return session.colour_source[0] % 2 == 1; }

bool ensure_render_proxy(Session& session) {
  // An existing proxy is kept without comparing it to the master, so a changed master needs it
  // reset elsewhere.
  if (session.render_proxy) return true;
  if (!session.master) return false;
  const ImageBuf& m = *session.master;
  const auto f = proxy_factor(std::max(m.width, m.height));
  if (!f) return false;
  session.render_proxy =
      RenderProxy{downscale_box(m, *f), downscale_mask(session.sky_weight, m.width, m.height, *f), std::nullopt, *f};
  return true;
}

bool ensure_quick_preview(Session& session) {
  if (session.quick_preview) {
    const ImageBuf& q = session.quick_preview->image;
    // A stored preview longer than 1280 is dropped and built again, and the session's render stars
    // go with it.
    if (std::max(q.width, q.height) <= 1280) return true;
    session.quick_preview.reset();
    session.render_stars.reset();
  }
  if (!session.master) return false;
  const ImageBuf& m = *session.master;
  const auto k = quick_factor(std::max(m.width, m.height));
  if (!k) return false;
  session.quick_preview =
      QuickPreview{downscale_box(m, *k), downscale_mask(session.sky_weight, m.width, m.height, *k), std::nullopt, *k};
  return true;
}

std::expected<ImageBuf, std::string> render_proxy(const Session& session, const ImageBuf& copy,
                                                  std::span<const float> copy_sky, Style style,
                                                  const Adjustments& adjustments, const ColorAdjustments& colour,
                                                  float share) {
  assert(session.master && "a proxy has a master");
  if (!session.master) return std::unexpected(std::string("a proxy has a master"));
  std::optional<float> black;
  // For a learned session the black point comes from the full master, not the copy. The clip
  // factor holds for this measurement and ends with the block.
  if (session.learned) {
    stretch::ShadowClipFactorScope clip(is_small_aperture(session) ? 1.5f : 2.8f);
    black = stretch::master_black_point(*session.master, colour_balance_gains(adjustments));
  }
  std::optional<RenderStars> cached;
  // Stored stars are used only for the same style, and as a clone, because the session is const
  // and the installer takes its stars by move.
  if (session.render_stars && session.render_stars->style == style) cached = clone_render_stars(*session.render_stars);
  RenderStarsInstalled stars(std::move(cached));
  // These scopes act until the function returns, so they must be named variables that outlive the
  // finish_style call.
  LearnedStrengthScope strength(share);
  FixedBlackPointScope fixed(black);
  // A nightscape's ground floor, measured once on the full master as its
  // render measures it, so that the copy's black point is the full render's.
  HandedGroundFloorScope floor(ground_black_floor(*session.master, session.sky_weight, adjustments));
  return finish_style(copy, kind_of(session), style, adjustments, colour, session.colour_source, session.measurement,
                      copy_sky, session.picture_source, session.learned)
      .picture;
}

ShareSearch search_share(std::uint64_t k, float target, const std::function<float(float)>& p20_of_share) {
  ShareSearch out;
  auto error = [&](float s) {
    ++out.renders;
    // The relative error: a percentile of 0.08 against a target of 0.10 gives -0.2. The target
    // must not be 0.
    return p20_of_share(s) / target - 1.0f;
  };
  const float s0 = 1.0f / static_cast<float>(std::max<std::uint64_t>(k, 1));
  const float e0 = error(s0);
  float best_s = s0, best_e = e0;
  float lo = 0, hi = 0, e_lo = 0, e_hi = 0;
  bool search = false;
  // Too dark tries full strength and too bright tries none, on the assumption that the percentile
  // rises with the share. Without a sign change there is nothing to bracket, and the better of the
  // two shares wins.
  if (e0 < 0) {
    const float e1 = error(1.0f);
    if (std::fabs(e1) < std::fabs(best_e)) best_s = 1.0f, best_e = e1;
    if (e1 > 0) lo = s0, e_lo = e0, hi = 1.0f, e_hi = e1, search = true;
  } else if (e0 > 0) {
    const float ez = error(0.0f);
    if (std::fabs(ez) < std::fabs(best_e)) best_s = 0.0f, best_e = ez;
    if (ez < 0) lo = 0.0f, e_lo = ez, hi = s0, e_hi = e0, search = true;
  }
  // Which side the previous step moved: 0 none, -1 lo, +1 hi.
  int previous = 0;
  // At most six renders follow the first two, ending early once the best error is under 0.2
  // percent.
  for (int step = 0; search && step < 6 && !(std::fabs(best_e) < 0.002f); ++step) {
    // Takes the point where the line between the two ends crosses zero: errors of -0.2 at 0.25 and
    // 0.1 at 1 give 0.225 / 0.3 = 0.75.
    float x = (e_hi * lo - hi * e_lo) / (e_hi - e_lo);
    if (!std::isfinite(x)) x = 0.5f * (lo + hi);
    x = std::clamp(x, lo, hi);
    const float e = error(x);
    if (std::fabs(e) < std::fabs(best_e)) best_s = x, best_e = e;
    if (e < 0) {
      lo = x, e_lo = e;
      // When the same end moves twice running, the other end's error is halved, which pulls the
      // next point towards that end and keeps it from staying stuck.
      if (previous == -1) e_hi *= 0.5f;
      previous = -1;
    } else {
      hi = x, e_hi = e;
      if (previous == 1) e_lo *= 0.5f;
      previous = 1;
    }
  }
  out.share = best_s;
  return out;
}

float quick_share(Session& session, Style style) {
  if (!session.quick_preview) return 1.0f;
  QuickPreview& quick = *session.quick_preview;
  if (!has_channel_composition(session) || !session.learned || quick.factor < 2) return 1.0f;
  if (quick.share) return *quick.share;
  const auto full = session.render_table.find(style);
  // This 1 is not stored, so a later call can still search once the full render is there.
  if (full == session.render_table.end()) return 1.0f;
  const float target = luminance_p20(full->second);
  if (!(target > 0.0f) || !std::isfinite(target)) return 1.0f;
  ShareSearch found;
  {
    // The calibration switch: the learned pass keeps its network output
    // between the renders of one search, and drops it when the scope ends.
    LearnedCacheScope calibrating;
    found = search_share(quick.factor, target, [&](float s) {
      auto render = render_proxy(session, quick.image, quick.sky_mask, style, session.adjustments,
                                 session.color_adjustments, s);
      // A failed render counts as percentile 0, an error of -1, so the search takes it as too
      // dark.
      return render ? luminance_p20(*render) : 0.0f;
    });
  }
  if (diag_copy_stats()) {
    std::fputs(fmt::format("quick unet share: {:.3f} (1/k {:.3f})\n", found.share,
                           1.0f / static_cast<float>(quick.factor))
                   .c_str(),
               stderr);
  }
  quick.share = found.share;
  return found.share;
}

}  // namespace nightloom::pipeline
