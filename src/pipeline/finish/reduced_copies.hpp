// Reduced working copies of a session's master and the renders made on
// them: the RenderProxy (full-mode renders of masters of 2880 px and more,
// factor floor((m + 960) / 1920)) and the QuickPreview (quick renders,
// factor ceil(m / 1280), none for m <= 1280), with the two measures that tie
// a copy's render to the full-size data: the black point of the full master
// (learned sessions) and the learned-pass share calibrated against the
// full-size look (composed learned sessions).
//
// Threads: the caller holds the session's lock. The per-thread render
// inputs (learned share, fixed black point, calibration switch, shadow clip
// factor, render-star slot) are set by scope guards around one render and
// are back at their defaults afterwards, also when the render throws.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pipeline/session/session.hpp"

namespace nightloom::pipeline {

/// Block average by `factor` (at least 1): ceil(w / f) x ceil(h / f), edge
/// blocks average only the pixels that exist. Rows on the pool.
[[nodiscard]] ImageBuf downscale_box(const ImageBuf& picture, std::uint64_t factor);

/// A one-plane mask of `width` x `height` reduced like a picture; empty
/// stays empty, and so does a mask of another length.
[[nodiscard]] std::vector<float> downscale_mask(std::span<const float> mask, std::size_t width,
                                                std::size_t height, std::uint64_t factor);

/// The RenderProxy factor for a master's longer side; none below 2880 px.
[[nodiscard]] std::optional<std::uint64_t> proxy_factor(std::size_t longer_side) noexcept;
/// The QuickPreview factor; none for 1280 px and less.
[[nodiscard]] std::optional<std::uint64_t> quick_factor(std::size_t longer_side) noexcept;

/// The 20th percentile of the luminance, sampled on a stride of
/// max(floor(n / 200000), 1); 0 when no sample is finite.
[[nodiscard]] float luminance_p20(const ImageBuf& picture);

/// Makes the session's RenderProxy when it has none and the master
/// qualifies. Answers whether the session now holds one.
bool ensure_render_proxy(Session& session);

/// Brings the QuickPreview up to date: a copy of more than 1280 px is
/// dropped with the session's render stars; a missing one is made when the
/// master exceeds 1280 px. Answers whether the session now holds one.
bool ensure_quick_preview(Session& session);

/// Whether the session's channel-composition indicator is present.
[[nodiscard]] bool has_channel_composition(const Session& session) noexcept;

/// A look rendered on a reduced copy: the black point of the full master
/// for learned sessions, the session's stars of this style, `share` as the
/// learned-pass share. The session must have a master.
[[nodiscard]] std::expected<ImageBuf, std::string> render_proxy(const Session& session, const ImageBuf& copy,
                                                              std::span<const float> copy_sky, Style style,
                                                              const Adjustments& adjustments,
                                                              const ColorAdjustments& colour, float share);

/// The outcome of a share search: the best share and how many renders it took.
struct ShareSearch {
  float share = 1.0f;
  std::uint32_t renders = 0;
};

/// The share search: e(s) = p20(s) / target - 1 from s0 = 1 / k, bracketed
/// with 1 or 0, then regula falsi with the Illinois correction (at most six
/// steps, until |e| < 0.002). `p20_of_share` renders one share.
[[nodiscard]] ShareSearch search_share(std::uint64_t k, float target, const std::function<float(float)>& p20_of_share);

/// The learned-pass share of a quick render of `style` on the session's
/// QuickPreview (which must be present): 1 unless the session is composed,
/// learned and reduced by 2 or more; else the stored share, or one
/// calibrated against the full-size look in the render table and stored.
[[nodiscard]] float quick_share(Session& session, Style style);

}  // namespace nightloom::pipeline
