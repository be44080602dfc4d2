/*
 * Takes a picture through a neural network and back, writing to it only once the result has passed
 * its check. The call without a model picks one and hands over to the call with a model, which
 * shrinks the picture to camera scale, divides by its bright level, pads it, runs the network in
 * tiles, then undoes those steps in reverse. One level serves the input, the output and the check,
 * so all three share a scale. Until acceptance the work happens in separate buffers, which is why
 * a refusal can simply return.
 */
#include "engine/planetary/phone_restoration.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "engine/pixels/resample.hpp"
#include "engine/restoration/tiled_restoration.hpp"
#include "engine/finishing/bright_level.hpp"
#include "lib/machine.hpp"
#include "util/parallel.hpp"

namespace nightloom::planetary {

// Only a refusal writes here; a run that is applied, skipped or off leaves an older reason
// standing, so a caller must empty the slot before a run to tell whose reason it reads.
thread_local std::optional<std::string> PHONE_MODEL_REFUSED;

namespace {

constexpr std::size_t kMinSide = 16;
// A multiple of 4, so adding it on both sides keeps the padded sides multiples of 4, as the
// network call demands.
constexpr std::size_t kPad = 16;
constexpr float kMinLevel = 1e-5f;

// Samples per band for the per-pixel passes.
constexpr std::size_t kBand = par::min_band_samples;

bool valid_phone_frame(const ImageBuf& p) {
  return p.channels > 0 && p.width > 0 && p.height > 0 && p.data.size() == p.width * p.height * p.channels;
}

// Which working plane feeds network plane k: one plane feeds all three, two
// planes feed their second to the second and third.
std::size_t source_plane(std::size_t channels, std::size_t k) { return std::min(k, channels - 1); }

// Ascending order with NaN above everything.
bool nan_last_order(float a, float b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

PhoneRestoration refused(std::string reason) {
  // The reason is copied into the slot and the note first, and moved into the result last, since
  // it cannot be relied on after the move.
  PHONE_MODEL_REFUSED = reason;
  PhoneRestoration r;
  r.outcome = PhoneOutcome::refused;
  r.note = phone_set_aside_note(reason);
  r.refused = std::move(reason);
  return r;
}

}  // namespace

std::optional<std::string> take_phone_model_refused() {
  std::optional<std::string> out = std::move(PHONE_MODEL_REFUSED);
  // Moving from an optional leaves it engaged with a moved-from string, so without this reset the
  // next take would report a refusal that never happened.
  PHONE_MODEL_REFUSED.reset();
  return out;
}

std::string phone_set_aside_note(std::string_view reason) {
  return fmt::format("The learned restoration for a phone video was set aside, and the plain stack kept: {}.",
                     reason);
}

// Divides by the upscale, then rounds each side up to a multiple of 4 and pads it. 1000 x 750 at
// 1.5 gives a camera size of 667 x 500, padded to 668 + 32 = 700 by 500 + 32 = 532, with a ring of
// 500 / 10 = 50.
PhoneGeometry phone_geometry(std::size_t width, std::size_t height, float upscale) {
  const double s = upscale > 1.0f ? static_cast<double>(upscale) : 1.0;
  auto side = [s](std::size_t v) {
    const double r = std::round(static_cast<double>(v) / s);  // halves away from zero
    return std::max(kMinSide, static_cast<std::size_t>(r));
  };
  PhoneGeometry g;
  g.camera_width = side(width);
  g.camera_height = side(height);
  g.padded_width = (g.camera_width + 3) / 4 * 4 + 2 * kPad;
  g.padded_height = (g.camera_height + 3) / 4 * 4 + 2 * kPad;
  g.ring = std::max<std::size_t>(2, std::min(g.camera_width, g.camera_height) / 10);
  return g;
}

PhoneModelChoice choose_phone_model(const EnvLookup& env) {
  PhoneModelChoice c;
  // An empty lookup reads nothing: every variable unset.
  const EnvLookup lookup = env ? env : EnvLookup([](std::string_view) { return std::optional<std::string>(); });
  if (lookup("NIGHTLOOM_PHONE_PLANET_OFF").has_value()) return c;  // off, whatever its value
  c.model = learned::load_phone_planet_model(lookup);
  c.outcome = c.model ? PhoneOutcome::applied : PhoneOutcome::skipped;
  return c;
}

PhoneRestoration restore_phone_planet(ImageBuf& picture, float upscale, const EnvLookup& env) {
  PhoneModelChoice choice = choose_phone_model(env);
  if (!choice.model) {
    PhoneRestoration r;
    r.outcome = choice.outcome;
    return r;
  }
  return restore_phone_planet(picture, upscale, *choice.model, env);
}

learned::Evaluated phone_network_tiled(const learned::Model& model, const learned::Planes& planes, std::size_t width,
                                       std::size_t height) {
  using learned::tile_margin_px;
  if (width == 0 || height == 0 || width % 4 != 0 || height % 4 != 0 || planes.size() != 3) {
    return std::unexpected(std::string(learned::evaluation_misuse_message));
  }
  for (const auto& p : planes) {
    if (p.size() != width * height) return std::unexpected(std::string(learned::evaluation_misuse_message));
  }
  const std::vector<learned::Tile> tiles = learned::plan_tiles(width, height);
  const std::size_t threads = static_cast<std::size_t>(std::max(par::thread_count(), 0));
  const std::size_t batch = learned::batch_size(read_memory_status().total_bytes, threads);
  const auto unet = learned::pack_unet(model);
  // One scratch per slot of a batch: tiles of the same batch run side by side and must not share
  // one, while the next batch reuses them.
  std::vector<learned::EvaluationScratch> scratch(std::min(batch, tiles.size()));
  learned::Planes out(3);
  for (auto& p : out) p.resize(width * height);  // every sample is written by exactly one tile
  for (std::size_t first = 0; first < tiles.size(); first += batch) {
    const std::size_t count = std::min(batch, tiles.size() - first);
    // Each task writes only its own entry, so no lock is needed, and the scan after the batch
    // reports the failure of the lowest tile whichever finished first.
    std::vector<std::string> failure(count);
    par::for_each_index(count, [&](std::size_t k) {
      const learned::Tile& t = tiles[first + k];
      // Tile edges and margins are multiples of 4 (so are the plane's sides),
      // so the network's pooling grid inside a tile is the whole plane's.
      const std::size_t xs = t.x0 >= tile_margin_px ? t.x0 - tile_margin_px : 0;
      // Margins are cut at the plane's borders. A tile from 256 to 512 in a plane 700 wide reads
      // 208 to 560, so tw is 352 and its own samples start at offset 48 of the result.
      const std::size_t xe = std::min(width, t.x1 + tile_margin_px);
      const std::size_t ys = t.y0 >= tile_margin_px ? t.y0 - tile_margin_px : 0;
      const std::size_t ye = std::min(height, t.y1 + tile_margin_px);
      const std::size_t tw = xe - xs, th = ye - ys;
      learned::Planes in(3);
      for (std::size_t c = 0; c < 3; ++c) {
        in[c].resize(tw * th);
        for (std::size_t v = 0; v < th; ++v) {
          const float* src = planes[c].data() + (ys + v) * width + xs;
          std::copy(src, src + tw, in[c].data() + v * tw);
        }
      }
      auto res = learned::unet_forward(*unet, in, tw, th, scratch[k]);
      if (!res || res->size() != 3) {
        failure[k] = res ? std::string(learned::evaluation_misuse_message) : res.error();
        return;
      }
      for (std::size_t c = 0; c < 3; ++c) {
        for (std::size_t y = t.y0; y < t.y1; ++y) {
          const float* src = (*res)[c].data() + (y - ys) * tw + (t.x0 - xs);
          std::copy(src, src + (t.x1 - t.x0), out[c].data() + y * width + t.x0);
        }
      }
    });
    for (const auto& f : failure) {
      if (!f.empty()) return std::unexpected(f);
    }
  }
  return out;
}

PhoneRestoration restore_phone_planet(ImageBuf& picture, float upscale, const learned::Model& model,
                                      const EnvLookup& env) {
  // Runs before the validity test, so a picture with a zero side is refused with a reason, while
  // one whose buffer does not fit its sizes is skipped silently.
  if (picture.width < kMinSide || picture.height < kMinSide) return refused(std::string(phone_too_small_message));
  if (!valid_phone_frame(picture)) return PhoneRestoration{PhoneOutcome::skipped, {}, {}, {}};
  const std::size_t w = picture.width, h = picture.height;
  const PhoneGeometry g = phone_geometry(w, h, upscale);
  const std::size_t cw = g.camera_width, chh = g.camera_height, cn = cw * chh;
  const bool same = cw == w && chh == h;

  // Camera scale: three planes whatever the working picture holds.
  ImageBuf camera = ImageBuf::for_overwrite(cw, chh, 3);
  for (std::size_t k = 0; k < 3; ++k) {
    const auto src = picture.plane(source_plane(picture.channels, k));
    auto dst = camera.plane_mut(k);
    if (same) {
      std::copy(src.begin(), src.end(), dst.begin());
    } else {
      const std::vector<float> r = resample_separable(src, w, h, cw, chh);
      std::copy(r.begin(), r.end(), dst.begin());
    }
  }

  // The level the network's input is scaled by.
  const std::vector<float> lum = imagebuf::luminance(camera);
  const float level = enhance::bright_level(lum);
  if (!std::isfinite(level) || !(level > kMinLevel)) return refused(std::string(phone_no_level_message));

  // Padded, normalised input: edge rows and columns repeat outward.
  const std::size_t pw = g.padded_width, ph = g.padded_height;
  learned::Planes input(3);
  for (std::size_t k = 0; k < 3; ++k) {
    input[k].resize(pw * ph);
    const float* src = camera.plane(k).data();
    float* dst = input[k].data();
    par::for_rows(ph, pw, [&](std::size_t y0, std::size_t y1) {
      for (std::size_t y = y0; y < y1; ++y) {
        // Maps a padded row to its camera row without unsigned wrap. With 500 camera rows, row 10
        // reads 0, row 16 reads 0, row 17 reads 1 and row 516 reads 499.
        const std::size_t sy = std::min(chh - 1, y > kPad ? y - kPad : 0);
        for (std::size_t x = 0; x < pw; ++x) {
          const std::size_t sx = std::min(cw - 1, x > kPad ? x - kPad : 0);
          const float v = src[sy * cw + sx] / level;
          // A NaN or infinity would spread through the convolutions to its whole neighbourhood, so
          // it enters as 0.
          dst[y * pw + x] = std::isfinite(v) ? v : 0.0f;
        }
      }
    }, kBand);
  }

  auto net = phone_network_tiled(model, input, pw, ph);
  // Frees the padded input before the answer is allocated, which lowers the peak memory.
  input.clear();
  input.shrink_to_fit();
  if (!net) return refused(net.error());

  // Crop and scale back.
  ImageBuf answer = ImageBuf::for_overwrite(cw, chh, 3);
  for (std::size_t k = 0; k < 3; ++k) {
    const float* src = (*net)[k].data();
    float* dst = answer.plane_mut(k).data();
    for (std::size_t y = 0; y < chh; ++y) {
      std::copy(src + (y + kPad) * pw + kPad, src + (y + kPad) * pw + kPad + cw, dst + y * cw);
    }
  }
  net->clear();
  // Has to precede the clamp below, which would turn a negative infinity into a plain 0 and hide
  // it.
  for (const float v : answer.data) {
    if (!std::isfinite(v)) return refused(std::string(phone_not_a_number_message));
  }
  par::for_chunks(answer.data.size(), kBand, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) answer.data[i] = std::max(answer.data[i], 0.0f) * level;
  });

  // Remove a lift of the sky measured on the border ring.
  {
    // The ring is taken to be sky. Each plane's median difference from the camera picture is its
    // own lift, so a tinted lift goes too. With a lift of 0.02, a sample of 0.03 becomes 0.01 and
    // one of 0.01 becomes 0. A median of 0 or below, or NaN, changes nothing.
    const std::size_t m = g.ring;
    std::vector<float> diffs;
    diffs.reserve(cn);
    for (std::size_t k = 0; k < 3; ++k) {
      const float* a = answer.plane(k).data();
      const float* c = camera.plane(k).data();
      diffs.clear();
      for (std::size_t y = 0; y < chh; ++y) {
        const bool edge_row = y < m || y + m >= chh;
        for (std::size_t x = 0; x < cw; ++x) {
          if (edge_row || x < m || x + m >= cw) diffs.push_back(a[y * cw + x] - c[y * cw + x]);
        }
      }
      if (diffs.empty()) continue;
      const auto mid = diffs.begin() + static_cast<std::ptrdiff_t>(diffs.size() / 2);
      std::nth_element(diffs.begin(), mid, diffs.end(), nan_last_order);
      const float lift = *mid;
      if (!(lift > 0.0f)) continue;
      auto plane = answer.plane_mut(k);
      par::for_chunks(plane.size(), kBand, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) plane[i] = std::max(plane[i] - lift, 0.0f);
      });
    }
  }

  // The check may pull the answer's highlights down in place, and it is this changed answer that
  // is written back below.
  auto check = check_phone_restoration(camera, answer, level, env);
  if (!check) return refused(std::move(check.error()));

  // Accept: back to the working size, never below 0, the working plane count.
  const std::size_t planes_out = std::min<std::size_t>(picture.channels, 3);
  for (std::size_t k = 0; k < planes_out; ++k) {
    auto dst = picture.plane_mut(k);
    if (same) {
      const auto src = answer.plane(k);
      std::copy(src.begin(), src.end(), dst.begin());
    } else {
      const std::vector<float> r = resample_separable(answer.plane(k), cw, chh, w, h);
      std::copy(r.begin(), r.end(), dst.begin());
    }
    par::for_chunks(dst.size(), kBand, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) dst[i] = std::max(dst[i], 0.0f);
    });
  }
  PhoneRestoration r;
  r.outcome = PhoneOutcome::applied;
  // The note must be copied before the next line moves the check away.
  r.note = check->note;
  r.check = std::move(*check);
  return r;
}

}  // namespace nightloom::planetary
