/*
 * Fills the session's render table one look at a time, by the cheapest road open to it. Roads that
 * render from the master pass the memory check first, run with a chosen star record in the
 * thread's slot, and then go through finish_session_look. Only the ordinary render refreshes the
 * session's star record; the pending and deferred roads leave it alone.
 */
#include "pipeline/finish/render_table.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "enhance/region_paste.hpp"
#include "lib/memory_budget.hpp"
#include "pipeline/finish/dual_band_palette.hpp"
#include "pipeline/finish/finish_style.hpp"
#include "pipeline/finish/render_slots.hpp"
#include "pipeline/finish/render_stars.hpp"
#include "pipeline/finish/tuning_notes.hpp"

namespace nightloom::pipeline {

namespace {

// Installs a render-star record for one render and puts back what the slot
// held before, also when the render leaves by an exception.
class RenderStarsSlot {
 public:
  // The slot is emptied into previous_ before the body installs the new record; the other order
  // would lose what it held.
  explicit RenderStarsSlot(std::optional<RenderStars> stars) : previous_(take_render_stars()) {
    install_render_stars(std::move(stars));
  }
  ~RenderStarsSlot() { install_render_stars(std::move(previous_)); }
  // A copy would put the previous record back a second time.
  RenderStarsSlot(const RenderStarsSlot&) = delete;
  RenderStarsSlot& operator=(const RenderStarsSlot&) = delete;

 private:
  std::optional<RenderStars> previous_;
};

TargetKind kind_of(const Session& session) {
  return session.analysis.target ? session.analysis.target->kind : TargetKind::unknown;
}

// Reads the master without a check, so callers must have made sure it exists.
ImageBuf render(const Session& session, Style style, std::optional<SceneMeasurement> measurement) {
  return finish_style(*session.master, kind_of(session), style, session.adjustments, session.color_adjustments,
                      session.colour_source, measurement, session.sky_weight, session.picture_source,
                      session.learned)
      .picture;
}

}  // namespace

// The per-pixel figure is in bytes: one plane gives 4 x 10 = 40, three give 4 x 18 = 72, and
// further planes add nothing.
std::uint64_t look_build_cost_bytes(std::uint64_t width, std::uint64_t height, std::uint64_t planes) {
  return working_memory_bytes(width, height, 4 * (6 + 4 * std::min<std::uint64_t>(planes, 3)),
                              std::uint64_t{128} << 20);
}

std::expected<void, std::string> take_on_look_build(const Session& session) {
  if (!session.master) return {};
  const ImageBuf& m = *session.master;
  return check_work_budget(m.width, m.height, look_build_cost_bytes(m.width, m.height, m.channels));
}

ImageBuf finish_session_look(Session& session, Style style, ImageBuf picture) {
  picture = apply_dual_band_palette(session, std::move(picture));
  // The region goes on after the palette; the other way round, the palette would also work on the
  // pasted pixels.
  if (session.region_enhance && session.region_enhance->style == style) {
    enhance::apply_region(*session.region_enhance, picture);
  }
  return picture;
}

std::expected<void, std::string> ensure_style_render(Session& session, Style style) {
  if (session.render_table.contains(style)) return {};
  if (auto pending = session.palette_pending.find(style); pending != session.palette_pending.end()) {
    // The picture is moved out before the erase, which destroys the entry and invalidates the
    // iterator.
    ImageBuf picture = std::move(pending->second);
    session.palette_pending.erase(pending);
    session.render_table[style] = finish_session_look(session, style, std::move(picture));
    return {};
  }
  if (!session.master) return std::unexpected(std::string(not_processed_message));
  if (auto fits = take_on_look_build(session); !fits) return fits;

  // The erase both tests for the deferred mark and clears it, so a later call does not take this
  // road again.
  if (session.deferred_looks.erase(style) > 0) {
    std::optional<SceneMeasurement> measurement =
        session.picture_source == planet_source_plain ? std::nullopt : session.measurement;
    ImageBuf picture;
    {
      RenderStarsSlot slot(std::nullopt);
      picture = render(session, style, std::move(measurement));
    }
    (void)take_render_notes();
    (void)take_faint_nebula_note();
    // The right side is evaluated before the table entry is created, so an exception in it leaves
    // no empty picture for contains() to accept as finished.
    session.render_table[style] = finish_session_look(session, style, std::move(picture));
    return {};
  }

  std::optional<RenderStars> cached;
  if (session.render_stars && session.render_stars->style == style) cached = clone_render_stars(*session.render_stars);
  ImageBuf picture;
  {
    RenderStarsSlot slot(std::move(cached));
    picture = render(session, style, session.measurement);
  }
  (void)take_render_notes();
  (void)take_faint_nebula_note();
  picture = finish_session_look(session, style, std::move(picture));
  // Must run before the move below, while the picture still holds its pixels.
  refresh_render_stars(session, picture, style);
  session.render_table[style] = std::move(picture);
  return {};
}

std::vector<starmgmt::DeepSkyRegion> session_deep_sky_regions(const Session& session) {
  std::vector<starmgmt::DeepSkyRegion> out;
  for (const ObjectRegion& r : session_object_regions(session)) out.push_back({r.x, r.y, r.radius});
  return out;
}

}  // namespace nightloom::pipeline
