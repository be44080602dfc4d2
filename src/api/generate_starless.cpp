#include "api/generate_starless.hpp"

#include <mutex>
#include <vector>

#include "engine/export/png_data_url.hpp"
#include "engine/starmgmt/star_removal.hpp"
#include "lib/memory_budget.hpp"
#include "pipeline/finish/render_table.hpp"

namespace nightloom::api {

std::uint64_t star_layers_cost_bytes(std::uint64_t width, std::uint64_t height, std::uint64_t planes) {
  // Measured with eight threads: 32 bytes a pixel for a grey look and 48
  // for a colour one (about 6 + 2 x planes float planes), nothing that does
  // not grow with the picture; half a plane and 32 MiB more keep room for
  // more threads and the allocator.
  return working_memory_bytes(width, height, 26 + 8 * planes, std::uint64_t{32} << 20);
}

std::expected<void, std::string> take_on_star_layers(const Session& session, Style style) {
  if (const auto look = session.render_table.find(style); look != session.render_table.end()) {
    const ImageBuf& p = look->second;
    return check_work_budget(p.width, p.height, star_layers_cost_bytes(p.width, p.height, p.channels));
  }
  if (!session.master) return {};
  // The look is rendered at the master's size and planes; one waiting for
  // its palette is held already.
  const ImageBuf& m = *session.master;
  const std::uint64_t layers = star_layers_cost_bytes(m.width, m.height, m.channels);
  const std::uint64_t look = session.palette_pending.contains(style) ? 0 : 4 * m.channels;
  return check_work_budget(m.width, m.height, working_memory_bytes(m.width, m.height, look, layers));
}

std::expected<StarlessUrls, std::string> starless_layers(Session& session, Style style,
                                                         std::span<const starmgmt::DeepSkyRegion> regions) {
  if (auto made = pipeline::ensure_style_render(session, style); !made) return std::unexpected(made.error());
  const auto look = session.render_table.find(style);
  if (look == session.render_table.end()) return std::unexpected(std::string("That style has not been rendered yet."));
  const ImageBuf& picture = look->second;
  // The regions are measured on the master; a look of another size gets them scaled.
  const float master_width =
      session.master ? static_cast<float>(std::max<std::size_t>(session.master->width, 1)) : 1.0f;
  const float s = session.master ? static_cast<float>(picture.width) / master_width : 1.0f;
  std::vector<starmgmt::DeepSkyRegion> scaled(regions.begin(), regions.end());
  for (auto& r : scaled) {
    r.x *= s;
    r.y *= s;
    r.radius *= s;
  }
  const starmgmt::StarlessLayers layers = starmgmt::remove_stars(picture, scaled);
  auto starless = exporting::encode_png_data_url(layers.starless, starless_max_edge);
  if (!starless) return std::unexpected(std::move(starless.error().message));
  auto stars_only = exporting::encode_png_data_url(layers.stars_only, starless_max_edge);
  if (!stars_only) return std::unexpected(std::move(stars_only.error().message));
  return StarlessUrls{std::move(*starless), std::move(*stars_only)};
}

std::expected<StarlessUrls, std::string> starless_layers(Session& session, Style style) {
  // The regions are looked up once the look exists: a session without a
  // master answers with the render table's sentence first.
  if (auto made = pipeline::ensure_style_render(session, style); !made) return std::unexpected(made.error());
  const std::vector<starmgmt::DeepSkyRegion> regions = pipeline::session_deep_sky_regions(session);
  return starless_layers(session, style, regions);
}

CommandResult generate_starless(const CommandServices& services, const CommandArgs& args) {
  const auto entry = find_session(*services.state, args.text("sessionId"));
  if (!entry) return std::unexpected(Json("Unknown session."));
  const Style style = style_from_name(args.text("style"));
  std::lock_guard lock(entry->mutex);
  if (auto fits = take_on_star_layers(entry->session, style); !fits) {
    return std::unexpected(Json(std::move(fits.error())));
  }
  auto urls = starless_layers(entry->session, style);
  if (!urls) return std::unexpected(Json(std::move(urls.error())));
  Json out = Json::object();
  out["starless"] = std::move(urls->starless);
  out["starsOnly"] = std::move(urls->stars_only);
  return out;
}

}  // namespace nightloom::api
