#include "api/generate_starless.hpp"

#include <mutex>
#include <vector>

#include "engine/export/png_data_url.hpp"
#include "engine/starmgmt/star_removal.hpp"
#include "pipeline/finish/render_table.hpp"

namespace nightloom::api {

namespace {

}  // namespace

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
  auto urls = starless_layers(entry->session, style);
  if (!urls) return std::unexpected(Json(std::move(urls.error())));
  Json out = Json::object();
  out["starless"] = std::move(urls->starless);
  out["starsOnly"] = std::move(urls->stars_only);
  return out;
}

}  // namespace nightloom::api
