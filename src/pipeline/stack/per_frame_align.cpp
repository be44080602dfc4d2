/*
 * Brings one light frame at a time onto the reference's pixel grid. registration_table runs first
 * and stores a star-match verdict per session index; per_frame_align then looks up that verdict,
 * loads the frame, and blanks, measures, warps and normalises it in that order. A context with a
 * solar disc goes through align_solar instead, which uses neither the table, the sky weights nor
 * normalisation. Calls share one AlignContext and write only its atomic counters here, so
 * set_sky_weights has to finish before the first frame is aligned.
 */
#include "pipeline/stack/per_frame_align.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "engine/nightscape/blank_ground.hpp"
#include "engine/registration/correlate.hpp"
#include "engine/stacking/local_normalisation.hpp"
#include "util/parallel.hpp"

namespace nightloom::pipeline {
namespace {

using Clock = std::chrono::steady_clock;

// A negative count becomes 0, since casting it to unsigned would add a huge value to a running
// total.
std::uint64_t align_micros_since(Clock::time_point start) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  return us > 0 ? static_cast<std::uint64_t>(us) : 0;
}

std::expected<AlignedFrame, std::string> align_solar(AlignContext& context, std::uint64_t index) {
  auto frame = prepare_frame(context.preparation, index);
  if (!frame) return std::unexpected(std::move(frame.error()));
  const std::vector<float> lum = imagebuf::luminance(*frame);
  const auto disc = solar::find_disc(lum, frame->width, frame->height);
  if (!disc) return std::unexpected(std::string(no_solar_disc_message));
  // Only the translation is set, as reference centre minus frame centre: a disc at x = 500 with
  // the reference at 510 gives tx = 10.
  AffineTransform shift;
  shift.tx = context.solar->cx - disc->cx;
  shift.ty = context.solar->cy - disc->cy;
  AlignedFrame out;
  out.spread_before_warp = level_and_spread(*frame).spread;
  out.image = reg::warp_affine(*frame, shift, context.out_width, context.out_height);
  out.transform = shift;
  return out;
}

}  // namespace

// Needs `reference` to be in place already, because the masked copy is cloned from it. `reference`
// itself stays unblanked, as correlation still reads it. With weights of another size the copy is
// left unblanked but is installed all the same.
void AlignContext::set_sky_weights(std::vector<float> weights, std::uint64_t width, std::uint64_t height) {
  ImageBuf masked = reference.clone();
  if (width == reference.width && height == reference.height) {
    for (std::size_t c = 0; c < masked.channels; ++c) nightscape::blank_ground(masked.plane_mut(c), weights);
  }
  sky_weights = std::move(weights);
  sky_width = width;
  sky_height = height;
  masked_reference = std::move(masked);
}

std::expected<AlignedFrame, std::string> per_frame_align(AlignContext& context, std::uint64_t index) {
  if (context.solar) return align_solar(context, index);

  // at() throws for an index beyond the table instead of reading past its end.
  const RegistrationEntry& entry = context.registration.at(index);
  std::optional<ImageBuf> frame;
  AffineTransform transform;
  switch (entry.state) {
    case RegistrationEntry::State::absent:
      return std::unexpected(std::string(no_pattern_message));
    case RegistrationEntry::State::matched: {
      transform = entry.transform;
      const auto start = Clock::now();
      auto prepared = prepare_frame(context.preparation, index);
      context.load_us.fetch_add(align_micros_since(start), std::memory_order_relaxed);
      if (!prepared) return std::unexpected(std::move(prepared.error()));
      frame = std::move(*prepared);
      break;
    }
    case RegistrationEntry::State::refused: {
      if (!context.correlation_allowed) return std::unexpected(entry.error.message());
      auto prepared = prepare_frame(context.preparation, index);
      if (!prepared) return std::unexpected(std::move(prepared.error()));
      std::optional<float> hint;
      if (const auto it = context.rotation_hints.find(index); it != context.rotation_hints.end()) hint = it->second;
      // A frame without a star list passes an empty span, so the lookup cannot run past the end of
      // frame_stars.
      const std::span<const stars::StarRecord> own_stars =
          index < context.frame_stars.size() ? std::span<const stars::StarRecord>(context.frame_stars[index])
                                             : std::span<const stars::StarRecord>();
      const auto aligned =
          corralign::align_by_correlation(*prepared, context.reference, own_stars, context.reference_stars, hint);
      if (!aligned) {
        return std::unexpected(
            fmt::format("{}; by whole-frame correlation, {}", entry.error.message(), aligned.error().message()));
      }
      transform = *aligned;
      // Counted only once correlation has succeeded. Relaxed order is enough because no other data
      // is published through the counter.
      context.correlation_count.fetch_add(1, std::memory_order_relaxed);
      frame = std::move(*prepared);
      break;
    }
  }

  // The weights are applied in the frame's own pixels, so this has to come before the warp moves
  // them. A frame of another size goes on unblanked.
  if (context.sky_weights && frame->width == context.sky_width && frame->height == context.sky_height &&
      frame->channels >= 1) {
    for (std::size_t c = 0; c < frame->channels; ++c) nightscape::blank_ground(frame->plane_mut(c), *context.sky_weights);
  }

  AlignedFrame out;
  out.spread_before_warp = level_and_spread(*frame).spread;
  auto start = Clock::now();
  out.image = reg::warp_affine(*frame, transform, context.out_width, context.out_height);
  context.warp_us.fetch_add(align_micros_since(start), std::memory_order_relaxed);
  // Frees the loaded frame before normalisation, so that only the warped copy is held; nothing
  // below may read `frame`.
  frame.reset();

  start = Clock::now();
  // Once sky weights are set, the comparison is with the masked copy, so that blanked ground is
  // not measured against the reference's real ground.
  const ImageBuf& against = context.masked_reference ? *context.masked_reference : context.reference;
  out.ln_applied = localnorm::normalise_to_reference(out.image, against);
  context.normalisation_us.fetch_add(align_micros_since(start), std::memory_order_relaxed);
  out.transform = transform;
  return out;
}

std::vector<RegistrationEntry> registration_table(std::span<const stars::StarRecord> reference_stars,
                                                  std::span<const std::vector<stars::StarRecord>> frame_stars,
                                                  std::span<const std::uint64_t> frames) {
  std::vector<RegistrationEntry> table(frame_stars.size());
  // Each worker writes only its own slot here, so no lock is needed even if a session index is
  // listed twice; the serial loop below then lets the last one stand. With five star lists and
  // frames {1, 3}, entries 0, 2 and 4 stay absent, and per_frame_align answers those with
  // no_pattern_message.
  std::vector<RegistrationEntry> found(frames.size());
  par::for_each_index(frames.size(), [&](std::size_t i) {
    if (frames[i] >= frame_stars.size()) return;
    const auto match = reg::match_stars(reference_stars, frame_stars[frames[i]], 0.85f, 1.18f);
    found[i] = match ? RegistrationEntry::matched(match->transform) : RegistrationEntry::refused(match.error());
  });
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i] < table.size()) table[frames[i]] = found[i];
  }
  return table;
}

}  // namespace nightloom::pipeline
