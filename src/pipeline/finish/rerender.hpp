// Re-rendering one look of a processed session with the user's adjustments:
// the full render (on the master, or on the RenderProxy of a master of
// 2880 px and more) and the quick render (on the QuickPreview of at most
// 1280 px), each answering the look as a StylePreview and saving the
// records it used on the session.
//
// Full render: the look is stored in the render table when it was made from
// the master (render stars refreshed); a proxy render removes the look from
// the render table and the palette-pending table instead, so that the next
// full-size request renders it again with the saved records. The quick
// render always removes it. An encoding failure keeps the saved records,
// the render table and the active style.
// Threads: the caller holds the session's lock; thread slots are set and
// emptied around each render.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pipeline/session/session.hpp"

namespace nightloom::pipeline {

/// "Natural", "Enhanced", "Dramatic".
[[nodiscard]] std::string_view style_label(Style style) noexcept;
/// The one-sentence description of a look.
[[nodiscard]] std::string_view style_description(Style style) noexcept;
/// A preview record with the style's label and description.
[[nodiscard]] StylePreview style_preview(Style style, std::string data_url, std::string thumb_data_url);

/// Longest sides of the encoded pictures.
inline constexpr std::uint32_t full_preview_edge = 3840;
inline constexpr std::uint32_t quick_preview_edge = 1280;
inline constexpr std::uint32_t thumb_edge = 800;

/// An independent copy of the session's saved colour tools.
[[nodiscard]] ColorAdjustments saved_color_adjustments(const Session& session);

/// The full render of `style` (see the header).
[[nodiscard]] std::expected<StylePreview, std::string> render_with_adjustments(
    Session& session, Style style, const Adjustments& adjustments, const std::optional<ColorAdjustments>& colour);

/// The quick render of `style`; a master of 1280 px or less falls back to
/// the full render.
[[nodiscard]] std::expected<StylePreview, std::string> quick_render(Session& session, Style style,
                                                                    const Adjustments& adjustments,
                                                                    const std::optional<ColorAdjustments>& colour);

}  // namespace nightloom::pipeline
