/*
 * Renders one look again with new adjustments and answers it as a pair of encoded pictures. Both
 * entry points follow the same path: settle the colour tools, choose a source picture, render,
 * finish the look, encode, and only then change the tables and saved records. quick_render hands
 * over to render_with_adjustments when no quick preview can be had. The saved records are what
 * ensure_style_render later reads, which ties a reduced preview to the full-size look made after
 * it.
 */
#include "pipeline/finish/rerender.hpp"

#include <optional>
#include <utility>

#include <tbb/parallel_invoke.h>

#include "engine/export/png_data_url.hpp"
#include "pipeline/finish/finish_style.hpp"
#include "pipeline/finish/reduced_copies.hpp"
#include "pipeline/finish/render_guards.hpp"
#include "pipeline/finish/render_slots.hpp"
#include "pipeline/finish/render_stars.hpp"
#include "pipeline/finish/render_table.hpp"

namespace nightloom::pipeline {

namespace {

TargetKind rerender_kind(const Session& session) {
  return session.analysis.target ? session.analysis.target->kind : TargetKind::unknown;
}

std::expected<StylePreview, std::string> encode(const ImageBuf& picture, Style style, std::uint32_t edge) {
  // The two pictures are encoded side by side: each compresses its rows on
  // one thread, so the thumbnail's compression overlaps the large one's.
  std::optional<Result<std::string>> large, thumb;
  tbb::parallel_invoke([&] { large = exporting::encode_png_data_url(picture, edge); },
                       [&] { thumb = exporting::encode_png_data_url(picture, thumb_edge); });
  // parallel_invoke returns after both tasks have ended, so both optionals are filled. The first
  // star opens the optional, the second the encoding result. If both encodings fail, the large
  // picture's message is the one returned.
  if (!*large) return std::unexpected(std::move(large->error().message));
  if (!*thumb) return std::unexpected(std::move(thumb->error().message));
  return style_preview(style, std::move(**large), std::move(**thumb));
}

void save_records(Session& session, Style style, const Adjustments& adjustments, ColorAdjustments colour) {
  session.adjustments = adjustments;
  session.color_adjustments = std::move(colour);
  session.active_style = style;
}

// Both tables must be cleared: ensure_style_render would store a pending picture without
// rendering, which would bring back the look made with the old adjustments.
void forget_look(Session& session, Style style) {
  session.render_table.erase(style);
  session.palette_pending.erase(style);
}

}  // namespace

// Any value other than enhanced or dramatic reads as Natural. The views point at string literals,
// so they stay valid for the whole run.
std::string_view style_label(Style style) noexcept {
  switch (style) {
    case Style::enhanced: return "Enhanced";
    case Style::dramatic: return "Dramatic";
    default: return "Natural";
  }
}

std::string_view style_description(Style style) noexcept {
  switch (style) {
    case Style::enhanced: return "More detail and contrast, still faithful to the frames.";
    case Style::dramatic: return "Bold and shareable, without inventing anything.";
    default: return "Scientifically conservative. What the data actually holds.";
  }
}

StylePreview style_preview(Style style, std::string data_url, std::string thumb_data_url) {
  return StylePreview{style, std::string(style_label(style)), std::string(style_description(style)),
                      std::move(data_url), std::move(thumb_data_url)};
}

ColorAdjustments saved_color_adjustments(const Session& session) { return session.color_adjustments; }

std::expected<StylePreview, std::string> render_with_adjustments(Session& session, Style style,
                                                                 const Adjustments& adjustments,
                                                                 const std::optional<ColorAdjustments>& colour) {
  if (!session.master) return std::unexpected(std::string(not_processed_message));
  const bool on_proxy = ensure_render_proxy(session);
  // The cost is reckoned from the master's size, so it is only asked for when the master itself is
  // rendered.
  if (!on_proxy) {
    if (auto fits = take_on_look_build(session); !fits) return std::unexpected(std::move(fits.error()));
  }
  // No colour tools given means the saved ones are kept, not reset. This is a copy of its own, so
  // it can be moved into the session at the end.
  ColorAdjustments tools = colour ? *colour : saved_color_adjustments(session);
  const ImageBuf& source = on_proxy ? session.render_proxy->image : *session.master;
  // The sky plane must come from the same source as the picture: ground_black_limit finds no limit
  // when their sizes differ.
  std::span<const float> sky = on_proxy ? std::span<const float>(session.render_proxy->sky_mask)
                                        : std::span<const float>(session.sky_weight);
  std::optional<RenderStars> cached;
  if (session.render_stars && session.render_stars->style == style) cached = clone_render_stars(*session.render_stars);
  ImageBuf picture;
  {
    RenderStarsInstalled stars(std::move(cached));
    picture = finish_style(source, rerender_kind(session), style, adjustments, tools,
                           session.colour_source, session.measurement, sky, session.picture_source,
                           session.learned)
                  .picture;
  }
  (void)take_render_notes();
  (void)take_faint_nebula_note();
  picture = finish_session_look(session, style, std::move(picture));
  // Encoding needs the pixels, so it comes before the picture is moved into the table.
  auto preview = encode(picture, style, full_preview_edge);
  if (!preview) return preview;
  if (on_proxy) {
    forget_look(session, style);
  } else {
    refresh_render_stars(session, picture, style);
    session.render_table[style] = std::move(picture);
  }
  save_records(session, style, adjustments, std::move(tools));
  return preview;
}

std::expected<StylePreview, std::string> quick_render(Session& session, Style style, const Adjustments& adjustments,
                                                      const std::optional<ColorAdjustments>& colour) {
  // Settled before the fallback below, so the full render receives the same tools the quick one
  // would have used.
  ColorAdjustments tools = colour ? *colour : saved_color_adjustments(session);
  if (!session.master) return std::unexpected(std::string(not_processed_message));
  if (!ensure_quick_preview(session)) return render_with_adjustments(session, style, adjustments, tools);
  const float share = quick_share(session, style);
  const QuickPreview& quick = *session.quick_preview;
  auto rendered = render_proxy(session, quick.image, quick.sky_mask, style, adjustments, tools, share);
  (void)take_render_notes();
  (void)take_faint_nebula_note();
  // Checked only after the notes are taken, so a failed render does not leave its notes for the
  // next one.
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  ImageBuf picture = finish_session_look(session, style, std::move(*rendered));
  auto preview = encode(picture, style, quick_preview_edge);
  if (!preview) return preview;
  // The star record is not refreshed here, since this picture is smaller than the master. With
  // both entries gone, the next ensure_style_render renders the look from the master with the
  // records saved below.
  forget_look(session, style);
  save_records(session, style, adjustments, std::move(tools));
  return preview;
}

}  // namespace nightloom::pipeline
