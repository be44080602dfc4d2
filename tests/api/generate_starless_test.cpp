#include "api/generate_starless.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "engine/export/png_data_url.hpp"
#include "engine/starmgmt/star_removal.hpp"
#include "lib/blocking_pool.hpp"
#include "lib/dispatcher.hpp"
#include "support/synth.hpp"

namespace nightloom::api {
namespace {

ImageBuf starless_field(std::size_t w, std::size_t h) {
  ImageBuf m(w, h, 3);
  std::fill(m.data.begin(), m.data.end(), 0.08f);
  std::vector<testsupport::Star> stars;
  for (int k = 0; k < 12; ++k) {
    testsupport::Star s;
    s.x = 30.0 + 37.0 * k;
    s.y = 25.0 + 11.0 * k;
    s.flux = 6.0;
    s.fwhm_px = 3.0;
    stars.push_back(s);
  }
  testsupport::add_stars(m, stars);
  testsupport::add_gaussian_noise(m, 0.004, 9);
  clamp01_par(m.data);
  return m;
}

TEST(GenerateStarless, CommandAnswersTwoLayers) {
  Session s;
  s.analysis.session_id = "sl";
  s.master = starless_field(480, 200);
  Session unprocessed;
  unprocessed.analysis.session_id = "raw";
  auto state = std::make_shared<AppState>();
  store_session(*state, std::move(s));
  store_session(*state, std::move(unprocessed));
  BlockingPool pool(2);
  Dispatcher d(CommandServices{state, nullptr}, pool);
  auto call = [&](const char* id, const char* style) {
    return d.call("generate_starless", Json{{"sessionId", id}, {"style", style}}).get();
  };
  {
    // A deferred look is rendered before its layers are made.
    auto entry = find_session(*state, "sl");
    std::lock_guard lock(entry->mutex);
    entry->session.deferred_looks.insert(Style::dramatic);
  }
  const Reply ok = call("sl", "dramatic");
  ASSERT_TRUE(ok.resolved) << json::dump(ok.value);
  std::vector<std::string> keys;
  for (auto& [k, v] : ok.value.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"starless", "starsOnly"}));
  EXPECT_TRUE(ok.value["starless"].get<std::string>().starts_with("data:image/png;base64,iVBORw0KGgo"));
  EXPECT_TRUE(ok.value["starsOnly"].get<std::string>().starts_with("data:image/png;base64,iVBORw0KGgo"));
  EXPECT_NE(ok.value["starless"], ok.value["starsOnly"]);
  {
    auto entry = find_session(*state, "sl");
    std::lock_guard lock(entry->mutex);
    EXPECT_TRUE(entry->session.deferred_looks.empty());
    EXPECT_TRUE(entry->session.render_table.contains(Style::dramatic));
  }
  EXPECT_EQ(call("raw", "natural").value, "This session has not been processed yet.");
  EXPECT_EQ(call("nobody", "natural").value, "Unknown session.");
}

TEST(GenerateStarless, LayersOfTheStoredLookWithRegionsScaled) {
  Session s;
  s.master = starless_field(960, 400);
  // A half-size look in the table: the region measured on the master halves.
  const ImageBuf look = starless_field(480, 200);
  s.render_table[Style::natural] = look.clone();
  const std::vector<starmgmt::DeepSkyRegion> on_master = {{2 * 215.0f, 2 * 80.0f, 20.0f}};
  const auto urls = starless_layers(s, Style::natural, on_master);
  ASSERT_TRUE(urls.has_value()) << urls.error();
  const std::vector<starmgmt::DeepSkyRegion> scaled = {{215.0f, 80.0f, 10.0f}};
  const auto layers = starmgmt::remove_stars(look, scaled);
  EXPECT_EQ(urls->starless, *exporting::encode_png_data_url(layers.starless, 3840));
  EXPECT_EQ(urls->stars_only, *exporting::encode_png_data_url(layers.stars_only, 3840));
  // The star under the scaled region's protection stays in the starless layer.
  EXPECT_EQ(layers.starless.at(1, 215, 80), look.at(1, 215, 80));
}

}  // namespace
}  // namespace nightloom::api
