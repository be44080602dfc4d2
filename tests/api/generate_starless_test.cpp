#include "api/generate_starless.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "engine/export/png_data_url.hpp"
#include "engine/starmgmt/star_removal.hpp"
#include "lib/blocking_pool.hpp"
#include "lib/dispatcher.hpp"
#include "lib/memory_budget.hpp"
#include "support/scoped_env.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"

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

// The star layers are the largest step of the three commands that make
// them: each takes them on before any of its work, and one that cannot
// have them is refused with the memory rule's sentence, nothing written.
TEST(StarLayers, EachCommandIsRefusedBeforeItsWorkWhenTheLayersDoNotFit) {
  Session s;
  s.analysis.session_id = "sl";
  s.master = starless_field(480, 200);
  s.render_table[Style::natural] = starless_field(480, 200);
  auto state = std::make_shared<AppState>();
  store_session(*state, std::move(s));
  BlockingPool pool(2);
  Dispatcher d(CommandServices{state, nullptr}, pool);
  testsupport::TempDir dir;
  const struct {
    const char* command;
    Json args;
    std::filesystem::path written;
  } cases[] = {
      {"generate_starless", Json{{"sessionId", "sl"}, {"style", "natural"}}, {}},
      {"export_starless_layer",
       Json{{"sessionId", "sl"}, {"style", "natural"}, {"layer", "starless"},
            {"path", dir.file("layer.tif").string()}, {"format", nullptr}},
       dir.file("layer.tif")},
      {"export_everything",
       Json{{"sessionId", "sl"}, {"style", "natural"}, {"dir", dir.file("all").string()}, {"stem", "M51"}},
       dir.file("all")},
  };
  for (const auto& c : cases) {
    {
      const testsupport::ScopedEnv budget("NIGHTLOOM_PICTURE_BUDGET_MB", "1");
      const Reply r = d.call(c.command, c.args).get();
      ASSERT_FALSE(r.resolved) << c.command;
      const std::string said = r.value.get<std::string>();
      EXPECT_TRUE(said.starts_with("the picture is 480x200 pixels: ")) << c.command << ": " << said;
      EXPECT_TRUE(said.ends_with(", more than the 1 MB one picture may take on this machine"))
          << c.command << ": " << said;
      if (!c.written.empty()) EXPECT_FALSE(std::filesystem::exists(c.written)) << c.command;
    }
    const Reply r = d.call(c.command, c.args).get();
    EXPECT_TRUE(r.resolved) << c.command << ": " << json::dump(r.value);
  }
  EXPECT_EQ(process_memory_ledger().reserved(), 0u) << "given back when each command ended";
}

// What is taken on: the layers of the look, and the look itself when it is
// still to be rendered (it is held beside them); a look waiting for its
// palette is held already, and a session without a master leaves the
// answer to the render.
TEST(StarLayers, ALookStillToRenderIsTakenOnBesideItsLayers) {
  MemoryStatus machine;
  machine.total_bytes = std::uint64_t{64} << 30;
  machine.resident_bytes = std::uint64_t{100} << 20;
  // The rule's limit for that machine, not NIGHTLOOM_PICTURE_BUDGET_MB.
  MemoryLedger ledger([machine] { return machine; },
                      [](const MemoryStatus& s) { return picture_budget_bytes(s); });
  const std::uint64_t layers = star_layers_cost_bytes(480, 200, 3);
  const std::uint64_t look = 480 * 200 * 3 * sizeof(float);
  enum class Held : std::uint8_t { rendered, deferred, palette_pending, no_master };
  const struct {
    const char* what;
    Held held;
    std::uint64_t taken_on;
  } cases[] = {
      {"the look rendered", Held::rendered, layers},
      {"the look deferred", Held::deferred, layers + look},
      {"the look waiting for its palette", Held::palette_pending, layers},
      {"no master", Held::no_master, 0},
  };
  for (const auto& c : cases) {
    Session s;
    if (c.held != Held::no_master) s.master = starless_field(480, 200);
    if (c.held == Held::rendered) s.render_table[Style::natural] = starless_field(480, 200);
    if (c.held == Held::palette_pending) s.palette_pending[Style::natural] = starless_field(480, 200);
    JobMemory job(ledger);
    EXPECT_TRUE(take_on_star_layers(s, Style::natural).has_value()) << c.what;
    EXPECT_EQ(job.reserved(), c.taken_on) << c.what;
  }
}

}  // namespace
}  // namespace nightloom::api
