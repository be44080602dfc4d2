/*
 * Turns, flips or crops a session's pictures as a set and returns a fresh look with a matching
 * before picture. Control runs from a capacity check through recovering the unframed pictures,
 * framing them and emptying caches to a quick render and a PNG encoding. Each new frame starts
 * from the unframed set, so successive frames replace one another and don't add up.
 */
#include "pipeline/finish/reframe.hpp"

#include <utility>

#include "engine/export/png_data_url.hpp"
#include "engine/pixels/geometry.hpp"
#include "pipeline/finish/render_table.hpp"
#include "pipeline/finish/rerender.hpp"

namespace nightloom::pipeline {

namespace {

std::vector<float> frame_mask(const std::vector<float>& mask, std::size_t w, std::size_t h, const Frame& frame) {
  // A mask whose length is not w * h cannot be read as one plane, so it comes back unturned, as an
  // empty one does.
  if (mask.empty() || mask.size() != w * h) return mask;
  ImageBuf plane(SampleVector(mask), w, h, 1);
  ImageBuf turned = geometry::apply_frame_orientation(plane, frame);
  return std::vector<float>(turned.data.begin(), turned.data.end());
}

std::optional<ImageBuf> frame_optional(const std::optional<ImageBuf>& picture, const Frame& frame) {
  if (!picture) return std::nullopt;
  return geometry::apply_frame_orientation(*picture, frame);
}

}  // namespace

void drop_render_caches(Session& session) {
  session.render_table.clear();
  session.palette_pending.clear();
  session.deferred_looks.clear();
  session.render_stars.reset();
  session.render_proxy.reset();
  session.quick_preview.reset();
}

std::expected<Reframed, std::string> reframe_session(Session& session, Style style, Frame frame) {
  if (!session.master) return std::unexpected(std::string(not_processed_message));
  // The turned copies and the look made from them are taken on first: a
  // refusal leaves the session as it was.
  if (auto fits = take_on_look_build(session); !fits) return std::unexpected(std::move(fits.error()));
  UnframedPictures unframed;
  // An already framed session hands over its kept set by move; otherwise the current pictures are
  // still unframed and are copied.
  if (session.unframed) {
    unframed = std::move(*session.unframed);
    session.unframed.reset();
  } else {
    unframed = UnframedPictures{session.master->clone(), session.before, session.second_picture, session.sky_weight};
  }
  // Reduced before the neutrality test, so a rotate of 4 reaches it as 0 and 5 as 1.
  frame.rotate = static_cast<std::uint8_t>(frame.rotate % 4);
  if (frame_is_needed(frame)) {
    const ImageBuf& m = unframed.master;
    session.master = geometry::apply_frame_orientation(m, frame);
    session.before = frame_optional(unframed.before, frame);
    session.second_picture = frame_optional(unframed.second_picture, frame);
    session.sky_weight = frame_mask(unframed.sky_weight, m.width, m.height, frame);
    // Moved last, because m refers into unframed and the mask needs its width and height, not
    // those of the turned master.
    session.unframed = std::move(unframed);
  } else {
    session.master = std::move(unframed.master);
    session.before = std::move(unframed.before);
    session.second_picture = std::move(unframed.second_picture);
    session.sky_weight = std::move(unframed.sky_weight);
  }
  session.frame = frame;
  // The stored plate solution fits the unframed master only.
  session.plate_solution_stale = frame_is_needed(frame);
  // Must precede the quick render, which would otherwise find looks and reduced copies of the
  // former geometry in the session.
  drop_render_caches(session);

  const Adjustments adjustments = session.adjustments;
  auto preview = quick_render(session, style, adjustments, std::nullopt);
  if (!preview) return std::unexpected(std::move(preview.error()));
  const ImageBuf& shown = session.before ? *session.before : *session.master;
  auto before = exporting::encode_png_data_url(shown, full_preview_edge);
  if (!before) return std::unexpected(std::move(before.error().message));
  return Reframed{std::move(*preview), std::move(*before), session.master->width, session.master->height, frame};
}

}  // namespace nightloom::pipeline
