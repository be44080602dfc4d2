/*
 * Turns a stacked picture of the Sun, the Moon or a planet into the finished one, together with
 * the sentences that explain what was done. Solar pictures take a branch of their own and return
 * early. The others pass through prepare, restore, sharpen and finish_late in that order, each
 * reading from ChainState what the earlier ones stored there. Two flags, lunar_path and
 * planet_path, are set in restore and steer the stages after it; with neither set, the picture may
 * be deconvolved and is sharpened with limb ripple repair.
 */
#include "engine/planetary/finishing_chain.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/pixels/blur.hpp"
#include "engine/planetary/detail_boost.hpp"
#include "engine/planetary/disc_colour.hpp"
#include "engine/planetary/disc_levels.hpp"
#include "engine/planetary/env_switch.hpp"
#include "engine/planetary/fine_detail.hpp"
#include "engine/planetary/frame_measures.hpp"
#include "engine/planetary/late_stages.hpp"
#include "engine/planetary/limb_band.hpp"
#include "engine/planetary/limb_sharpening.hpp"
#include "engine/planetary/lunar_shoulder.hpp"
#include "engine/planetary/measured_denoise.hpp"
#include "engine/planetary/phone_restoration.hpp"
#include "engine/solar/limb_darkening.hpp"
#include "engine/solar/solar_finishing.hpp"

namespace nightloom::planetary {
namespace {

constexpr const char* edge_colour_note =
    "The colour at the planet's edge was taken from its body: a compressed video stores colour at half "
    "resolution, and the edge's own colour is the codec's.";

/// The wavelets a lunar surface with dark sky is sharpened with instead of the seeing preset.
constexpr WaveletParams dark_sky_lunar_wavelets{{5.0f, 3.5f, 2.2f, 1.5f, 1.1f, 1.0f},
                                                {0.8f, 0.4f, 0.15f, 0.05f, 0.0f, 0.0f}};

/// Largest side of a small disc from a compressed video, at the camera's scale.
constexpr float small_disc_px = 200.0f;

/// Everything the chain decides and keeps on the way, so the late stages and
/// the measured denoise see exactly what the earlier stages used.
struct ChainState {
  PlanetaryOptions options;  ///< in use (the dark-sky lunar swap applied)
  float upscale = 1.0f;
  // Measured only for a lunar surface; it stays false for everything else.
  bool little_sky = false;
  bool grey = false;
  // Set at the end of prepare. It opens the burnt-globe check, the learned restoration and the
  // edge colour repair.
  bool small_lossy = false;
  bool seeing_preset = false;
  bool lunar_path = false;
  bool planet_path = false;

  ImageBuf working_copy;                     ///< rebuilt and colour-gained, not levelled
  std::optional<ImageBuf> half_difference;   ///< with the same colour gains
  // Belongs together with offsets: both must describe the same mapping, so they are replaced as a
  // pair.
  DiscLevels levels;                         ///< what the working copy was mapped with
  ChannelSkyOffsets offsets;
  ImageBuf working;                          ///< the working picture
  ImageBuf reference;                        ///< the working picture before restoration
  ImageBuf input;                            ///< the sharpening stages' input
  // Stays at its defaults on the lunar and planet paths and after a learned restoration, where no
  // deconvolution runs.
  RestorationRecord restoration;
  WaveletParams gains;                       ///< in use for the final sharpening
  ImageBuf result;

  std::optional<std::string> restoration_note;
  std::optional<std::string> refusal_note;
  std::optional<std::string> burnt_note;
  std::optional<std::string> soft_note;
  std::optional<std::string> small_planet_note;
  std::optional<std::string> refused_reason;
};

// The order of the pointers is the order of the sentences. Null, unset and empty entries are
// skipped without leaving a double space, and if nothing remains the result is unset instead of an
// empty string.
std::optional<std::string> join_notes(const std::vector<const std::optional<std::string>*>& parts) {
  std::string joined;
  for (const auto* p : parts) {
    if (p == nullptr || !*p || (*p)->empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += **p;
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

std::string layers_text(const WaveletParams& gains) {
  std::string out = "[";
  for (std::size_t k = 0; k < gains.layers.size(); ++k) {
    if (k) out += ", ";
    out += fmt::format("{}", gains.layers[k]);
  }
  return out + "]";
}

// Flattens the limb darkening first, then restores, sharpens, limits the change, eases the limb
// back and colours the result. The half-stack difference, planet count and clipped share play no
// part here.
ChainResult finish_solar_branch(const ImageBuf& stack, const PlanetaryOptions& options, SolarPalette palette,
                                std::uint64_t frames, float upscale, const EnvLookup& env) {
  solar::LimbResult limb = solar::flatten_limb_darkening(stack, !options.lossy_source);
  // Set on the result itself because finish_solar receives limb, not the options.
  limb.compressed = options.lossy_source;
  const SolarDisc disc{limb.cx, limb.cy, limb.radius, limb.found};
  // Refers to the stack or to the picture inside limb, so limb must not be moved from before
  // limb_band has read it.
  const ImageBuf& flattened = limb.image.empty() ? stack : limb.image;
  RestorationStep restored = restore_solar(flattened, disc, options, frames, upscale, env);
  const DetailGate gate = solar_detail_gate(restored.picture, disc, options);
  ImageBuf sharpened = detail_boost(restored.picture, gate.gains, upscale);
  clamp01_par(sharpened.data);
  // The picture is held to the restored one, not to the flattened one, so the limit bounds the
  // sharpening alone. A compressed video gets the smaller limit, 0.1.
  const ImageBuf held =
      limit_to_reference(sharpened, restored.picture.data, options.lossy_source ? 0.1f : 0.3f);
  // Blends towards the picture from before the deconvolution, so the outermost limb loses the
  // restoration as well as the sharpening.
  const ImageBuf banded = limb_band(held, flattened, disc);
  solar::SolarResult finished = solar::finish_solar(banded, limb, palette);
  std::string note = fmt::format("{} Palette: {}.", finished.note, solar::palette_display_name(palette));
  // as_const gives both pointers the same type, which the braced list needs for its element type
  // to be deduced. The restoration sentence comes before the sharpening one.
  for (const std::optional<std::string>* extra : {&std::as_const(restored.note), &gate.note}) {
    if (*extra && !(*extra)->empty()) note += " " + **extra;
  }
  ChainResult out;
  out.picture = std::move(finished.image);
  out.note = std::move(note);
  return out;
}

/// S2 P1 to P5: grey flag, working copy, colour gains, levelling, small lossy disc.
void prepare(ChainState& st, const ImageBuf& stack, const ImageBuf* half_difference, const EnvLookup& env) {
  st.grey = is_grey(stack);
  st.working_copy = rebuild_clipped_channels(stack);
  // Taken before any colour gain. These levels are used again below if the gains are applied.
  const DiscLevels first_levels = measure_levels(st.working_copy);
  // stretch_to_disc of the working copy, with its levels and offsets kept.
  ImageBuf rebuilt = rebuild_clipped_channels(st.working_copy);
  // An exact comparison: when the second rebuild changed nothing, the first levels still hold and
  // need not be measured again.
  const bool rebuild_changed = !std::equal(rebuilt.data.begin(), rebuilt.data.end(), st.working_copy.data.begin(),
                                           st.working_copy.data.end());
  const DiscLevels stretch_levels = rebuild_changed ? measure_levels(rebuilt) : first_levels;
  const ChannelSkyOffsets stretch_offsets = channel_sky_offsets(rebuilt);
  ImageBuf stretched = map_levels(rebuilt, stretch_offsets, stretch_levels.sky, stretch_levels.span);

  // A private copy, because it receives the colour gains and the caller's picture must stay as it
  // was.
  if (half_difference != nullptr) st.half_difference = half_difference->clone();
  const bool gained =
      neutralise_disc_colour(st.working_copy, stretched, st.grey, st.options.lossy_large_disc, st.options.lunar,
                             st.half_difference ? &*st.half_difference : nullptr);
  // The gains changed the working copy, so the stretched picture no longer matches it. The mapping
  // is redone with the levels from before the gains, but with sky offsets measured on the gained
  // copy. Without gains the stretched picture is kept along with the levels and offsets that made
  // it.
  if (gained) {
    st.levels = first_levels;
    st.offsets = channel_sky_offsets(st.working_copy);
    st.working = map_levels(st.working_copy, st.offsets, st.levels.sky, st.levels.span);
  } else {
    st.levels = stretch_levels;
    st.offsets = stretch_offsets;
    st.working = std::move(stretched);
  }

  if (env_default_on(env, "NIGHTLOOM_LOSSY_SMALL") && st.options.lossy_source && !st.options.solar_palette &&
      !st.options.lossy_large_disc) {
    const std::vector<float> lum = imagebuf::luminance(st.working_copy);
    const DiscEstimate d = find_disc(lum, st.working_copy.width, st.working_copy.height);
    // Uses the longer side of the box, so a disc that is wide in only one direction does not count
    // as small.
    st.small_lossy = is_small_disc(std::max(d.x1 - d.x0, d.y1 - d.y0), st.upscale);
  }
}

/// P6 to P13: burnt globe, reference, learned restoration, paths, restoration, gains, notes.
void restore(ChainState& st, std::uint32_t planet_found, std::uint64_t frames, const EnvLookup& env) {
  // Cleared on entry so that a refusal from an earlier picture is not reported for this one.
  PHONE_MODEL_REFUSED.reset();
  if (st.small_lossy) st.burnt_note = burnt_globe(st.working);
  // Cloned before the learned restoration and the deconvolution, since the blur record and the
  // limb stages need the picture as it was without them.
  st.reference = st.working.clone();
  bool learned_applied = false;
  std::optional<std::string> learned_note;
  if (st.small_lossy) {
    PhoneRestoration phone = restore_phone_planet(st.working, st.upscale, env);
    switch (phone.outcome) {
      case PhoneOutcome::applied:
        learned_applied = true;
        // Held in a local for now, because the deconvolution step below overwrites
        // restoration_note.
        learned_note = std::move(phone.note);
        break;
      case PhoneOutcome::refused:
        // learned_applied stays false, so a refused picture can still be deconvolved, and both
        // sentences may then appear.
        st.refusal_note = std::move(phone.note);
        st.refused_reason = std::move(phone.refused);
        PHONE_MODEL_REFUSED = st.refused_reason;
        break;
      case PhoneOutcome::off:
      case PhoneOutcome::skipped:
        break;
    }
  }

  st.seeing_preset = is_seeing_preset(st.options.wavelets);
  // A lunar surface with dark sky, or from a lossy large disc, gets neither path: the next line
  // excludes every lunar surface. It is then treated like a disc and may be deconvolved.
  st.lunar_path = st.options.lunar_surface && st.little_sky && !st.options.lossy_large_disc;
  st.planet_path = !st.options.lunar_surface && !st.options.solar_palette && !st.options.lossy_source;
  if (env_presence(env, "NIGHTLOOM_DIAG_STATS")) {
    std::fputs(fmt::format("finish chain: lunar {} planet {} layers {}\n", st.lunar_path, st.planet_path,
                           layers_text(st.options.wavelets))
                   .c_str(),
               stderr);
  }

  // restore_planetary would return the picture unchanged on either path; testing here saves the
  // disc search and the copy.
  if (!st.lunar_path && !st.planet_path) {
    RestorationStep step = restore_planetary(st.working, st.reference, st.options, st.lunar_path, st.planet_path,
                                             learned_applied, frames, st.upscale, env);
    st.working = std::move(step.picture);
    st.restoration = step.record;
    st.restoration_note = std::move(step.note);
  }
  // Must follow the block above. After a learned restoration that step returns no sentence, and
  // this one takes its place.
  if (learned_applied) st.restoration_note = std::move(learned_note);

  // Measured on the picture after restoration, so detail the deconvolution brought back counts
  // towards the share and lowers the scale-up.
  DetailGate gate =
      planetary_detail_gate(st.working, st.options, st.lunar_path, st.planet_path, planet_found != 0, frames);
  st.gains = gate.gains;
  st.soft_note = std::move(gate.soft_note);
  st.small_planet_note = std::move(gate.note);
}

/// P14 to P16: the sharpening.
void sharpen(ChainState& st, const EnvLookup& env) {
  float pad = 0.0f;
  if (!st.little_sky) {
    const auto v = env_number(env, "NIGHTLOOM_LIMB_PAD");
    // Unset, malformed and NaN values give 16. Other numbers pass as they are, including 0,
    // negative ones and infinity.
    pad = v && !std::isnan(*v) ? *v : 16.0f;
  }
  if (st.lunar_path) {
    LunarStrength lunar = lunar_strength(st.working, st.options.wavelets, st.upscale, env);
    st.input = std::move(lunar.input);
    // Replaces the gate's gains, so that the measured denoise later sees the gains this sharpening
    // used.
    st.gains = lunar.gains;
  } else {
    // Cloned so that the limb stages can compare the sharpened result with exactly what went in.
    st.input = st.working.clone();
  }
  if (st.lunar_path || st.planet_path) {
    st.result = detail_boost(st.input, st.gains, st.upscale);
  } else {
    st.result = repair_limb_ripple(st.input, st.gains, st.upscale, pad, env);
  }
}

/// S3: limb stages, measured denoise and the late stages.
void finish_late(ChainState& st, float clipped_share, const EnvLookup& env) {
  // The result is moved in and assigned back, while input and reference are lent by pointer and
  // must stay in the state until the call returns.
  st.result = limb_stages(std::move(st.result),
                          {&st.input, &st.reference, st.upscale, st.planet_path, st.little_sky, clipped_share}, env);
  if (st.half_difference && !st.planet_path && env_default_on(env, "NIGHTLOOM_MEASURED_DENOISE")) {
    // Passes on the levels, offsets, blur record and gains that the picture itself went through.
    // They have to match it, or the noise estimate would describe a different picture.
    HalfStackInputs in;
    in.working_copy = &st.working_copy;
    in.half_difference = &*st.half_difference;
    in.levels = st.levels;
    in.offsets = st.offsets;
    in.restoration = st.restoration;
    in.lunar_path = st.lunar_path;
    in.gains = st.gains;
    in.upscale = st.upscale;
    st.result = measured_denoise_stage(st.result, in, env);
  }
  if (st.small_lossy && !st.grey && st.result.channels >= 3) st.result = colour_from_body(st.result, st.upscale);
  apply_lunar_shoulder(st.result);
  // The colour steps are skipped for a grey stack, which has no colour to balance; the shoulder
  // and the shadow floor run regardless.
  if (!st.grey && !st.options.lossy_large_disc) balance_disc_colour(st.result, st.options.lunar, st.options.gas_giant);
  if (!st.grey) limit_limb_fringe(st.result);
  floor_shadows(st.result, st.lunar_path);
}

}  // namespace

bool is_small_disc(std::size_t box_side, float upscale) noexcept {
  const float s = upscale > 1.0f ? upscale : 1.0f;  // NaN counts as 1
  // The side is brought back to the camera's scale first: 360 px at 2x counts as 180 and is small,
  // 420 px counts as 210 and is not. An upscale below 1 does not enlarge the side, and a side of 0
  // counts as small.
  return static_cast<float>(box_side) / s <= small_disc_px;
}

ChainResult sharpen_limb_aware(const ImageBuf& stack, std::uint32_t planet_found, const PlanetaryOptions& options,
                               std::uint64_t frames, const ImageBuf* half_difference, float upscale,
                               float clipped_share, const EnvLookup& env) {
  ChainState st;
  // A copy, so the dark-sky swap below leaves the caller's options alone.
  st.options = options;
  st.upscale = upscale > 0.0f ? upscale : 1.0f;  // NaN and <= 0 count as 1

  // S0: a lunar surface with little sky takes the lunar path; one with dark
  // sky is sharpened like a disc, with gains meant for one.
  if (options.lunar_surface) st.little_sky = lacks_dark_sky(imagebuf::luminance(stack));
  // Only the seeing preset is swapped; gains chosen in any other way are kept.
  if (options.lunar_surface && !st.little_sky && is_seeing_preset(options.wavelets)) {
    st.options.wavelets = dark_sky_lunar_wavelets;
  }

  if (st.options.solar_palette) {
    return finish_solar_branch(stack, st.options, *st.options.solar_palette, frames, st.upscale, env);
  }

  prepare(st, stack, half_difference, env);
  restore(st, planet_found, frames, env);
  const std::optional<std::string> edge_note =
      st.small_lossy && !st.grey ? std::optional<std::string>(edge_colour_note) : std::nullopt;
  sharpen(st, env);
  finish_late(st, clipped_share, env);

  ChainResult out;
  out.picture = std::move(st.result);
  // The soft-seeing and small-planet sentences never appear together, because the small-planet
  // case resets the scale-up to 1.
  out.note = join_notes({&st.restoration_note, &st.refusal_note, &st.burnt_note, &st.soft_note,
                         &st.small_planet_note, &edge_note});
  out.phone_model_refused = st.refused_reason;
  return out;
}

}  // namespace nightloom::planetary
