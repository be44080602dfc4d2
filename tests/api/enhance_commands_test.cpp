// ai_enhance end to end against a fake enhancement service on 127.0.0.1,
// and the commands acting on the kept result.
#include "api/enhance_commands.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <numbers>
#include <set>
#include <thread>

#include "engine/pixels/blur.hpp"
#include "engine/stars/star_background.hpp"
#include "enhance_request/boost_answer.hpp"
#include "enhance/answer_picture.hpp"
#include "pipeline/session/session.hpp"
#include "support/enhance_service.hpp"
#include "support/planet_scene.hpp"
#include "support/png_data_url.hpp"
#include "support/rng.hpp"
#include "support/synth.hpp"

namespace nightloom::api {
namespace {

namespace ts = testsupport;
using ts::FakeEnhanceService;
using ts::FakeReply;

// The size of the deep-sky render. pad_of, add_new_stars and the nebula row all compute with it,
// so a change here moves the places of the invented stars and the counts measured for them.
constexpr std::size_t kW = 2000, kH = 1333;
constexpr double kNebulaX = 800, kNebulaY = 600;

// The nebula's light at (x, y) when centred at (cx, cy): a reddish glow.
double nebula(double x, double y, double cx, double cy) {
  // A Gaussian with sigmas of 260 px across and 170 px down and a peak of 0.3. One sigma out along
  // x it gives 0.3 * exp(-0.5), about 0.18.
  const double dx = (x - cx) / 260, dy = (y - cy) / 170;
  return 0.3 * std::exp(-0.5 * (dx * dx + dy * dy));
}
// Factors for the three planes: at its peak of 0.3 the nebula adds 0.3, 0.165 and 0.135.
constexpr std::array<double, 3> kNebulaColour{1.0, 0.55, 0.45};

// A sign of -1 takes away what +1 added. ox and oy say where the render's corner lies within img,
// so cx and cy stay in render coordinates even on a padded canvas. Nothing is clamped here.
void add_nebula(ImageBuf& img, double cx, double cy, double sign, double ox = 0, double oy = 0) {
  for (std::size_t y = 0; y < img.height; ++y) {
    for (std::size_t x = 0; x < img.width; ++x) {
      const double v = sign * nebula(static_cast<double>(x) - ox, static_cast<double>(y) - oy, cx, cy);
      for (std::size_t c = 0; c < 3; ++c) img.at(c, x, y) += static_cast<float>(v * kNebulaColour[c]);
    }
  }
}

// The stars are kept beside the picture because move_stars takes one out by adding the same star
// with its flux negated, and needs the exact position and flux for that.
struct DeepSky {
  ImageBuf render;
  std::vector<ts::Star> stars;  ///< brightest first
};

// Built on first use and shared by the tests of this program, so callers clone the render before
// changing it or handing it on. The fixed seeds 41 and 42 give the same stars and noise each time,
// which the measured counts below depend on.
const DeepSky& deep_sky() {
  static const DeepSky sky = [] {
    DeepSky d;
    d.render = ImageBuf(kW, kH, 3);
    for (auto& v : d.render.data) v = 0.04f;
    add_nebula(d.render, kNebulaX, kNebulaY, 1);
    ts::RandomStarOptions o;
    o.count = 400;
    o.width = kW;
    o.height = kH;
    o.margin_px = 30;
    o.flux_min = 0.6;  // peaks of about 0.06 to 0.7 above the sky
    o.flux_max = 7;
    o.fwhm_px = 3;
    o.min_separation_px = 14;
    d.stars = ts::random_stars(o, 41);
    ts::add_stars(d.render, d.stars);
    ts::add_gaussian_noise(d.render, 0.003, 42);
    return d;
  }();
  return sky;
}

// A full disc with tilted bands and no shadow. The bands give a turn something to show on, which
// the row with the turned belts needs.
ImageBuf jupiter_render() {
  ts::PlanetScene s;
  s.planet.centre_x = 900;
  s.planet.centre_y = 520;
  s.planet.radius_px = 150;
  s.planet.limb_darkening = 0.3;
  s.planet.band_count = 7;
  s.planet.band_contrast = 0.4;
  s.planet.band_angle_deg = 15;
  s.sky = 0.02;
  return ts::render_scene(1920, 1080, 3, s);
}

// A disc without bands or limb darkening, so the shadow's edge is what tells one orientation from
// another.
ImageBuf moon_render() {
  ts::PlanetScene s;
  s.planet.centre_x = 900;
  s.planet.centre_y = 520;
  s.planet.radius_px = 200;
  s.planet.limb_darkening = 0.0;
  const double t = 30.0 * std::numbers::pi / 180.0;
  // The shadow is offset by 0.6 of the radius at 30 degrees: 120 px, or about (103.9, 60). The 200
  // repeats radius_px above, so the two must change together.
  s.shadow_offset_px = std::array<double, 2>{0.6 * 200 * std::cos(t), 0.6 * 200 * std::sin(t)};
  s.sky = 0.02;
  return ts::render_scene(1920, 1080, 3, s);
}

// Builds a session of one frame with its render already in the table, so a test can enhance it
// without stacking anything first.
std::shared_ptr<SessionEntry> entry_with(ImageBuf render, const std::string& file) {
  Session session;
  session.analysis.name = "Session";
  SessionFrame frame;
  frame.path = "/data/" + file;
  frame.file_name = file;
  session.analysis.frames.push_back(std::move(frame));
  // Filed under the natural style, which is the style VerdictsAndRecords expects the kept result
  // to name.
  session.render_table[Style::natural] = std::move(render);
  return std::make_shared<SessionEntry>(std::move(session));
}

// ---------------------------------------------------------------- changes

// The canvas pad of the deep-sky render (sent at scale 1).
std::pair<double, double> pad_of(const ImageBuf& canvas) {
  // Half the surplus on each axis, rounded down to a whole pixel: a canvas 2049 wide gives
  // floor(49 / 2) = 24. A canvas of the render's own size gives 0, which EnhanceFaintStars relies
  // on when it passes the render itself.
  return {std::floor((static_cast<double>(canvas.width) - kW) / 2), std::floor((static_cast<double>(canvas.height) - kH) / 2)};
}

// Stars taken away from where they were and drawn again where `to` says.
ts::CanvasChange move_stars(std::function<std::optional<std::pair<double, double>>(std::size_t index)> to) {
  // The closure holds its own copy of `to`, because the service calls it after this function has
  // returned. The index follows the order of deep_sky().stars, so a low index is a bright star; an
  // empty answer leaves that star alone.
  return [to](const ImageBuf& canvas) {
    ImageBuf out = canvas.clone();
    const auto [px, py] = pad_of(canvas);
    std::vector<ts::Star> delta;
    const auto& stars = deep_sky().stars;
    for (std::size_t i = 0; i < stars.size(); ++i) {
      const auto d = to(i);
      if (!d) continue;
      ts::Star old = stars[i];
      old.x += px;
      old.y += py;
      // Copied after the pad is added but before the flux changes sign: `old` then removes the
      // light at the former place and `now` draws the same light at the new one.
      ts::Star now = old;
      old.flux = -old.flux;
      now.x += d->first;
      now.y += d->second;
      delta.push_back(old);
      delta.push_back(now);
    }
    ts::add_stars(out, delta);
    return out;
  };
}

// Draws random places and keeps those more than 20 px from every render star and every star added
// so far. The loop ends only when all are placed, so count has to fit in the frame at that
// spacing.
ts::CanvasChange add_new_stars(std::size_t count, double flux, std::uint64_t seed) {
  return [=](const ImageBuf& canvas) {
    ImageBuf out = canvas.clone();
    const auto [px, py] = pad_of(canvas);
    // The generator starts afresh in each call, so one seed gives the same places however often
    // the change is applied. EnhanceFaintStars repeats these draws to learn where the stars went.
    ts::Rng rng(seed);
    std::vector<ts::Star> added;
    const auto& stars = deep_sky().stars;
    while (added.size() < count) {
      // Places are drawn in render coordinates, at least 60 px inside each edge: x from 60 to 1940
      // and y from 60 to 1273. x is drawn before y, and a repeat of the sequence must keep that
      // order.
      const double x = 60 + rng.uniform() * (kW - 120), y = 60 + rng.uniform() * (kH - 120);
      bool clear = true;
      for (const auto& s : stars) clear = clear && std::hypot(s.x - x, s.y - y) > 20;
      // The added stars already carry the canvas pad, so it is taken off again before comparing
      // them with a place in render coordinates.
      for (const auto& s : added) clear = clear && std::hypot(s.x - px - x, s.y - py - y) > 20;
      if (!clear) continue;
      ts::Star s;
      s.x = x + px;
      s.y = y + py;
      s.flux = flux;
      s.fwhm_px = 3;
      added.push_back(s);
    }
    ts::add_stars(out, added);
    return out;
  };
}

// Each plane is blurred by itself, so light spreads within a colour and never from one colour to
// another.
ImageBuf blur_each(const ImageBuf& canvas, float sigma) {
  ImageBuf out = canvas.clone();
  for (std::size_t c = 0; c < 3; ++c) {
    const auto b = planetary::gaussian_blur(canvas.plane(c), canvas.width, canvas.height, sigma);
    std::copy(b.begin(), b.end(), out.plane_mut(c).begin());
  }
  return out;
}

// An unsharp mask: 0.6 of the difference from a slightly blurred copy is added back. A pixel of
// 0.5 whose surroundings blur to 0.4 becomes 0.5 + 0.6 * 0.1 = 0.56, while flat sky stays as it
// is.
ImageBuf sharpened(const ImageBuf& canvas) {
  const ImageBuf b = blur_each(canvas, 1.0f);
  ImageBuf out = canvas.clone();
  for (std::size_t i = 0; i < out.data.size(); ++i) out.data[i] = canvas.data[i] + 0.6f * (canvas.data[i] - b.data[i]);
  clamp01_par(out.data);
  return out;
}

// A sent point p shows at centre + shift + scale R(turn) (p - centre).
ImageBuf moved_canvas(const ImageBuf& canvas, double cx, double cy, float dx, float dy, float scale, float turn) {
  // The warp looks up, for each output pixel, where it comes from, so it takes the inverse of the
  // wanted move: 1 / scale and the opposite turn. The shift goes on the output centre, since that
  // is where the sent centre has to appear.
  SimilarityWarp inverse;
  inverse.out_centre_x = static_cast<float>(cx) + dx;
  inverse.out_centre_y = static_cast<float>(cy) + dy;
  inverse.src_centre_x = static_cast<float>(cx);
  inverse.src_centre_y = static_cast<float>(cy);
  inverse.scale = 1.0f / scale;
  inverse.angle_deg = -turn;
  return imagebuf::warp_similarity(canvas, inverse, canvas);
}

ImageBuf colour_pushed(const ImageBuf& canvas, float factor) {
  ImageBuf out = canvas.clone();
  const std::size_t n = canvas.plane_size();
  for (std::size_t i = 0; i < n; ++i) {
    const float g = (canvas.data[i] + canvas.data[n + i] + canvas.data[2 * n + i]) / 3.0f;
    // The planes lie one after the other in data, so colour c of pixel i is at c * n + i.
    for (std::size_t c = 0; c < 3; ++c) out.data[c * n + i] = g + factor * (canvas.data[c * n + i] - g);
  }
  clamp01_par(out.data);
  return out;
}

// Mean of max - min over the planes, where the render's nebula is bright.
double spread(const ImageBuf& picture) {
  double sum = 0;
  std::size_t count = 0;
  const std::size_t n = picture.plane_size();
  for (std::size_t y = 0; y < picture.height; ++y) {
    for (std::size_t x = 0; x < picture.width; ++x) {
      // 0.15 is half the nebula's peak, which leaves an ellipse of about 306 by 200 px in half
      // axes. The picture must share the render's geometry, since the test is on position and not
      // on the picture's own light.
      if (nebula(static_cast<double>(x), static_cast<double>(y), kNebulaX, kNebulaY) < 0.15) continue;
      const std::size_t i = y * picture.width + x;
      const float r = picture.data[i], g = picture.data[n + i], b = picture.data[2 * n + i];
      sum += std::max({r, g, b}) - std::min({r, g, b});
      ++count;
    }
  }
  return sum / static_cast<double>(count);
}

// The correction's own colour measure: the median of (max - min) / max over
// the pixels whose grey value in the render stands well above the sky (the
// sky median plus three robust sigmas of the values below it).
double chroma(const ImageBuf& picture) {
  // The pixels are chosen from the render whichever picture is measured, so a ratio of two results
  // compares the same pixels. The picture must therefore have the render's size.
  const ImageBuf& render = deep_sky().render;
  const std::size_t n = render.plane_size();
  std::vector<float> g(n);
  for (std::size_t i = 0; i < n; ++i) {
    g[i] = 0.2126f * render.data[i] + 0.7152f * render.data[n + i] + 0.0722f * render.data[2 * n + i];
  }
  // Sorted as a copy, because the loop at the end still needs g in pixel order.
  std::vector<float> sorted = g;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>((n - 1) / 2), sorted.end());
  const float m = sorted[(n - 1) / 2];
  std::vector<float> dev;
  for (float v : g) {
    // Values above the median are left out so that stars and nebula do not widen the noise
    // estimate. The median itself passes, so dev is never empty.
    if (v <= m) dev.push_back(m - v);
  }
  std::nth_element(dev.begin(), dev.begin() + static_cast<std::ptrdiff_t>(dev.size() / 2), dev.end());
  // 1.4826 turns a median absolute deviation into a sigma for normal noise. With a median
  // deviation of 0.002 the sigma is about 0.003 and the threshold lies 0.009 above the median. The
  // floor of 1e-4 keeps the threshold above the median when the sky has no noise.
  const float t = m + 3.0f * std::max(1.4826f * dev[dev.size() / 2], 1e-4f);
  std::vector<float> sat;
  for (std::size_t i = 0; i < n; ++i) {
    if (!(g[i] > t)) continue;
    const float r = picture.data[i], gr = picture.data[n + i], b = picture.data[2 * n + i];
    const float hi = std::max({r, gr, b}), lo = std::min({r, gr, b});
    // A pixel that is nearly black counts as colourless, which avoids a division by zero or by a
    // tiny value that would blow up the ratio.
    sat.push_back(hi <= 1e-4f ? 0.0f : (hi - lo) / hi);
  }
  std::nth_element(sat.begin(), sat.begin() + static_cast<std::ptrdiff_t>(sat.size() / 2), sat.end());
  return sat[sat.size() / 2];
}

// ---------------------------------------------------------------- fixture

class EnhanceCommands : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so sessions and kept results never carry over
  // from one test to the next.
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::map<std::string, std::string> env;

  // Builds the surroundings a command sees: the service address, a fixed install id that the
  // verdict tests compare against, and an environment read from the map instead of the process.
  EnhanceWorld world_for(const std::string& base) const {
    EnhanceWorld w;
    // The lambda takes a copy of the map, so a variable has to be set in env before world_for is
    // called; a later change does not reach a world already made.
    w.env = [env = env](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    w.settings.enhance_url = base;
    w.install = [] { return std::string("0123456789abcdef01234567"); };
    w.exchange = {std::chrono::seconds(120), std::chrono::seconds(120)};
    return w;
  }

  void open(const std::string& id, ImageBuf render, const std::string& file) {
    (void)state->sessions.insert(id, entry_with(std::move(render), file));
  }

  std::expected<Json, std::string> run(const FakeEnhanceService& service, const std::string& id = "s1",
                                       EnhanceArgs args = {}) {
    // The id parameter overrides whatever session_id the caller put in args, so a test that passes
    // its own args still names the session through id.
    args.session_id = id;
    return ai_enhance(*state, world_for(service.base_url()), args);
  }
};

// A failed run is recorded as a test failure with its error text and yields a null Json, so the
// caller's comparison goes on instead of reading an empty result.
Json field(const std::expected<Json, std::string>& r, const char* key) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return r ? (*r)[key] : Json();
}

// The changes a service may make to a deep-sky picture, and what comes of them.
TEST_F(EnhanceCommands, DeepSkyKnownTruth) {
  open("s1", deep_sky().render.clone(), "light_001.fits");
  struct Row {
    const char* name;
    ts::CanvasChange change;
    std::string status;
    std::string why_start;
    std::string why_end;  // both empty: no why; only this one empty: why_start is the whole why
  };
  // Each star gets a step of the same length, 1.2 px, in its own random direction. No common
  // shift, turn or scale can undo that, so the distance remains after the alignment and exceeds
  // the 0.8 px allowed.
  ts::Rng jitter_rng(7);
  std::vector<std::pair<double, double>> jitter;
  for (std::size_t i = 0; i < deep_sky().stars.size(); ++i) {
    const double a = jitter_rng.uniform() * 2 * std::numbers::pi;
    jitter.emplace_back(1.2 * std::cos(a), 1.2 * std::sin(a));
  }
  // The service's changes with the outcome each must have. The 12 new stars have a flux of 9,
  // above the render's maximum of 7, so all of them rank among the brightest. A null change sends
  // the canvas back as it came.
  const std::vector<Row> rows{
      {"identity", nullptr, "ready", "", ""},
      {"sharpened", sharpened, "ready", "", ""},
      {"denoised", [](const ImageBuf& c) { return blur_each(c, 0.7f); }, "ready", "", ""},
      {"12 new bright stars", add_new_stars(12, 9, 3), "refused", "40% of the brightest stars are new (allowed 15%)",
       ""},
      {"20 of the 60 brightest moved 3 px",
       move_stars([](std::size_t i) -> std::optional<std::pair<double, double>> {
         // Takes indices 0, 3, 6 up to 57, which is 20 of the first 60. The 40 left in place are
         // 66.7%, hence the 67% in the expected sentence.
         if (i < 60 && i % 3 == 0) return std::pair{3.0, 0.0};
         return std::nullopt;
       }),
       "refused", "67% of the brightest stars are where they were (needs 80%)", ""},
      {"every star jittered 1.2 px",
       move_stars([&](std::size_t i) -> std::optional<std::pair<double, double>> { return jitter[i]; }), "refused",
       "the stars moved 1.", " px (allowed 0.8)"},
      {"nebula moved a quarter frame",
       [](const ImageBuf& c) {
         ImageBuf out = c.clone();
         const auto [px, py] = pad_of(c);
         add_nebula(out, kNebulaX, kNebulaY, -1, px, py);
         // The first call removed the nebula where it was; this one draws it 500 px to the right,
         // at x = 1300. The stars stay put, so it is the comparison of the object's light that
         // must refuse.
         add_nebula(out, kNebulaX + kW / 4.0, kNebulaY, 1, px, py);
         return out;
       },
       "refused", "the object's light correlates ", " with yours (needs 0.55)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeEnhanceService service(2, row.change);
    const auto r = run(service);
    // ASSERT rather than EXPECT, because the lines below dereference r. It leaves the whole test,
    // so the rows after a failed one do not run.
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ((*r)["status"], row.status) << r->dump().substr(0, 2000);
    if (row.why_start.empty() && row.why_end.empty()) {
      EXPECT_TRUE((*r)["why"].is_null());
      const Json& check = (*r)["check"];
      // No passing row moves the picture, so the alignment must find next to nothing. The scale
      // tolerance of 1e-3 amounts to 1 px at 1000 px from the centre.
      EXPECT_NEAR(check["correctionScale"].get<double>(), 1.0, 1e-3);
      EXPECT_NEAR(check["correctionTurnDeg"].get<double>(), 0.0, 0.05);
      EXPECT_LE(check["correctionShiftPx"].get<double>(), 0.1);
    } else {
      ASSERT_TRUE((*r)["why"].is_string()) << r->dump().substr(0, 2000);
      if (row.why_end.empty()) {
        EXPECT_EQ((*r)["why"], row.why_start);
      } else {
        // The measured number sits between the two fixed parts and may vary a little, so just the
        // start and the end of the sentence are compared.
        EXPECT_TRUE((*r)["why"].get<std::string>().starts_with(row.why_start)) << (*r)["why"];
        EXPECT_TRUE((*r)["why"].get<std::string>().ends_with(row.why_end)) << (*r)["why"];
      }
    }
  }
}

TEST_F(EnhanceCommands, DeepSkyMovedAndTurned) {
  open("s1", deep_sky().render.clone(), "light_001.fits");
  // One degree about the centre moves a corner, some 1200 px out, by about 21 px. That is far
  // beyond the 0.8 px allowed for stars, so "ready" shows that the positions are compared after
  // the picture has been aligned.
  FakeEnhanceService service(2, [](const ImageBuf& c) {
    return moved_canvas(c, c.width / 2.0, c.height / 2.0, 2, -1, 1, 1);
  });
  const auto r = run(service);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["status"], "ready") << (*r)["why"];
  // The check reports the turn found in the answer, with the sign moved_canvas takes, and not the
  // opposite turn that would undo it.
  EXPECT_NEAR((*r)["check"]["correctionTurnDeg"].get<double>(), 1.0, 0.05);
  EXPECT_NEAR((*r)["check"]["correctionScale"].get<double>(), 1.0, 1e-3);
}

TEST_F(EnhanceCommands, FaintInventedStarsArePaintedOut) {
  open("s1", deep_sky().render.clone(), "light_001.fits");
  // A flux of 0.8 at a width of 3 px peaks about 0.08 above its surroundings: faint beside the
  // render's bright stars, yet far above the noise of 0.003. EnhanceFaintStars uses the same
  // count, flux and seed, so the three must change in both places.
  FakeEnhanceService service(2, add_new_stars(20, 0.8, 9));
  ::testing::internal::CaptureStderr();
  // This goes into the real process environment, not the fixture's map, so it is removed right
  // after the run and does not reach later tests.
  setenv("NIGHTLOOM_DIAG_STATS", "1", 1);
  const auto r = run(service);
  unsetenv("NIGHTLOOM_DIAG_STATS");
  const std::string diag = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(field(r, "status"), "ready");
  // Measured: 18 of the 20 are found and painted. The two others sit on the
  // nebula's steep upper flank: there the slope across a 64-pixel sky
  // tile reads as 3.5 to 4.5 times the sky's noise, and fewer than 5 pixels
  // of either star clear the detection threshold (worked through in
  // EnhanceFaintStars below).
  const auto at = diag.find("stars_removed: ");
  ASSERT_NE(at, std::string::npos) << diag;
  // 15 is the length of "stars_removed: ", so the number starts there, and stoi stops at the first
  // character that is not a digit. The assertion above keeps a missing label from being used as an
  // offset.
  EXPECT_GE(std::stoi(diag.substr(at + 15)), 18) << diag;
}

// Why two of the 20 faint invented stars stay: the star detector's own
// arithmetic, worked through by hand on the grey plane the correction
// detects on. The sky of a 64-pixel tile is its upper median and 1.4826
// times its median absolute deviation, refined by two 3-sigma clips; the
// threshold is the bilinear level plus 5 bilinear noises; a star needs 5
// connected pixels above it. On the nebula's steep flank the brightness
// slope across a tile is itself read as noise, and there a star of this
// flux has fewer than 5 pixels above the threshold. The same stars on the
// sky without the nebula all clear it. (Through the service's 8-bit answer
// the end-to-end row paints 18 as well.)
struct TileSky {
  std::vector<double> level, noise;
  std::size_t nx = 0, ny = 0;
};

// The upper median (element n/2) of a sorted run.
float run_median(const std::vector<float>& sorted, std::size_t b, std::size_t e) { return sorted[b + (e - b) / 2]; }

float run_mad_sigma(const std::vector<float>& sorted, std::size_t b, std::size_t e, float m) {
  std::vector<float> dev;
  for (std::size_t i = b; i < e; ++i) dev.push_back(std::fabs(sorted[i] - m));
  // The input is sorted but its distances from the median are not: they fall towards the middle
  // and rise again. They need a sort of their own.
  std::sort(dev.begin(), dev.end());
  return 1.4826f * dev[dev.size() / 2];
}

// Recomputes the sky grid apart from the detector, in float like the values it is compared with.
// The tile counts round up: 2000 by 1333 gives 32 by 21 tiles, the last column 16 px wide and the
// last row 53 px high.
TileSky tile_sky(const std::vector<float>& g, std::size_t w, std::size_t h) {
  constexpr std::size_t t = 64;
  TileSky sky;
  sky.nx = (w + t - 1) / t;
  sky.ny = (h + t - 1) / t;
  for (std::size_t ty = 0; ty < sky.ny; ++ty) {
    for (std::size_t tx = 0; tx < sky.nx; ++tx) {
      std::vector<float> v;
      for (std::size_t y = ty * t; y < std::min(h, (ty + 1) * t); ++y) {
        for (std::size_t x = tx * t; x < std::min(w, (tx + 1) * t); ++x) v.push_back(g[y * w + x]);
      }
      // One sort is enough for the whole tile: each clip then just narrows the range b to e, and a
      // median is a lookup in that range.
      std::sort(v.begin(), v.end());
      std::size_t b = 0, e = v.size();
      float m = run_median(v, b, e), s = run_mad_sigma(v, b, e, m);
      for (int pass = 0; pass < 2; ++pass) {
        // The limits are searched in the full tile and not within the current range, so a second
        // clip with a moved median can take back values the first one dropped. Values exactly on a
        // limit are kept.
        const auto lo = static_cast<std::size_t>(std::lower_bound(v.begin(), v.end(), m - 3.0f * s) - v.begin());
        const auto hi = static_cast<std::size_t>(std::upper_bound(v.begin(), v.end(), m + 3.0f * s) - v.begin());
        // With fewer than 8 values left, the clip is not applied and the level and noise from the
        // step before stand.
        if (hi - lo < 8) break;
        b = lo;
        e = hi;
        m = run_median(v, b, e);
        s = run_mad_sigma(v, b, e, m);
      }
      sky.level.push_back(m);
      sky.noise.push_back(s);
    }
  }
  return sky;
}

// A per-tile value at pixel (x, y): bilinear between tile centres.
double at_pixel(const TileSky& sky, const std::vector<double>& values, std::size_t x, std::size_t y) {
  // Tile centres lie at 32, 96 and so on, so pixel 64 maps to 64.5 / 64 - 0.5 = 0.508, about
  // midway between tiles 0 and 1. The clamp makes the outer half tiles use the edge tile's value
  // instead of extrapolating. The 64 must match the tile size in tile_sky.
  const double gx = std::clamp((static_cast<double>(x) + 0.5) / 64 - 0.5, 0.0, static_cast<double>(sky.nx - 1));
  const double gy = std::clamp((static_cast<double>(y) + 0.5) / 64 - 0.5, 0.0, static_cast<double>(sky.ny - 1));
  const auto i0 = static_cast<std::size_t>(gx), j0 = static_cast<std::size_t>(gy);
  // At the last tile the neighbour is the tile itself, which keeps the lookup inside the vector
  // and makes the blend return that tile's value.
  const std::size_t i1 = std::min(i0 + 1, sky.nx - 1), j1 = std::min(j0 + 1, sky.ny - 1);
  const double fx = gx - static_cast<double>(i0), fy = gy - static_cast<double>(j0);
  const double top = values[j0 * sky.nx + i0] * (1 - fx) + values[j0 * sky.nx + i1] * fx;
  const double bottom = values[j1 * sky.nx + i0] * (1 - fx) + values[j1 * sky.nx + i1] * fx;
  return top * (1 - fy) + bottom * fy;
}

// Pixels of the 8-connected group above the threshold that holds the
// brightest pixel within 2 px of (x, y); 0 when that pixel is below it.
std::size_t pixels_above(const std::vector<float>& g, std::size_t w, std::size_t h, const TileSky& sky, double x,
                         double y) {
  // Level and noise are both interpolated at the pixel tested, so the threshold changes from pixel
  // to pixel across a star on a slope.
  auto above = [&](std::size_t px, std::size_t py) {
    return g[py * w + px] > at_pixel(sky, sky.level, px, py) + 5.0 * at_pixel(sky, sky.noise, px, py);
  };
  std::size_t bx = 0, by = 0;
  float best = -1;
  for (long dy = -2; dy <= 2; ++dy) {
    for (long dx = -2; dx <= 2; ++dx) {
      // There is no bounds check here: the place must lie at least 2 px inside the picture. The
      // invented stars keep 60 px from each edge.
      const auto px = static_cast<std::size_t>(std::lround(x) + dx), py = static_cast<std::size_t>(std::lround(y) + dy);
      if (g[py * w + px] > best) {
        best = g[py * w + px];
        bx = px;
        by = py;
      }
    }
  }
  if (!above(bx, by)) return 0;
  std::vector<std::pair<std::size_t, std::size_t>> stack{{bx, by}};
  // A pixel is entered here when it is pushed, not when it is popped, so neighbours that reach it
  // twice do not count it twice. The size of this set is the result.
  std::set<std::pair<std::size_t, std::size_t>> seen{{bx, by}};
  while (!stack.empty()) {
    const auto [px, py] = stack.back();
    stack.pop_back();
    for (long dy = -1; dy <= 1; ++dy) {
      for (long dx = -1; dx <= 1; ++dx) {
        // A step left of column 0 wraps to a huge unsigned value, so the single test against w
        // catches both edges, and likewise for rows. above() comes last in the condition because
        // it reads the pixel.
        const auto qx = static_cast<std::size_t>(static_cast<long>(px) + dx);
        const auto qy = static_cast<std::size_t>(static_cast<long>(py) + dy);
        if (qx >= w || qy >= h || seen.contains({qx, qy}) || !above(qx, qy)) continue;
        seen.insert({qx, qy});
        stack.push_back({qx, qy});
      }
    }
  }
  return seen.size();
}

TEST(EnhanceFaintStars, TheTwoLeftStandOnTheFlankWhereTheSlopeReadsAsNoise) {
  const ImageBuf& render = deep_sky().render;
  // The row's 20 invented stars, at the places the service gives them.
  const ImageBuf answer = add_new_stars(20, 0.8, 9)(render);
  std::vector<std::pair<double, double>> placed;
  {
    // Replays the draws of add_new_stars with the same seed, order and spacing tests. The canvas
    // there is the render itself, so the pad is 0 and these places are also pixel positions in the
    // answer. Any change to the drawing has to be made in both.
    ts::Rng rng(9);
    const auto& stars = deep_sky().stars;
    while (placed.size() < 20) {
      const double x = 60 + rng.uniform() * (kW - 120), y = 60 + rng.uniform() * (kH - 120);
      bool clear = true;
      for (const auto& s : stars) clear = clear && std::hypot(s.x - x, s.y - y) > 20;
      for (const auto& p : placed) clear = clear && std::hypot(p.first - x, p.second - y) > 20;
      if (clear) placed.emplace_back(x, y);
    }
  }
  // Whole render, sent at scale 1. The answer only adds light, so neither
  // the glow nor the colour step changes it: the grey plane the invented
  // stars are detected on is the answer's own.
  const auto out = enhance_request::boost_answer_measured(render, {0, 0, kW, kH}, kW, kH, answer,
                                                          enhance::SubjectClass::deepsky, kW);
  ASSERT_TRUE(out.correction);
  const std::vector<float> g = imagebuf::luminance(answer);
  const TileSky sky = tile_sky(g, kW, kH);
  // The detector's own grid holds the same numbers.
  const auto grid = stars::background_grid(g, kW, kH, 64);
  ASSERT_EQ(grid.noises.size(), sky.noise.size());
  for (std::size_t i = 0; i < sky.noise.size(); ++i) {
    // Ties the hand calculation to the detector. If the detector's arithmetic changes, this fails
    // first and tells that apart from a change in the counts below.
    EXPECT_FLOAT_EQ(grid.levels[i], static_cast<float>(sky.level[i]));
    EXPECT_FLOAT_EQ(grid.noises[i], static_cast<float>(sky.noise[i]));
  }
  // The sky's own noise: the median tile noise (most tiles are flat sky).
  std::vector<double> noises = sky.noise;
  // Works on a copy, because nth_element reorders it and sky.noise must stay in tile order for
  // at_pixel.
  std::nth_element(noises.begin(), noises.begin() + static_cast<std::ptrdiff_t>(noises.size() / 2), noises.end());
  const double flat_noise = noises[noises.size() / 2];

  // Takes the nebula out of the answer and leaves sky, noise, render stars and invented stars. The
  // grid is then computed anew, so both the level and the noise in the threshold are those of a
  // sky without the slope.
  ImageBuf flat = answer.clone();
  add_nebula(flat, kNebulaX, kNebulaY, -1);
  const std::vector<float> g_flat = imagebuf::luminance(flat);
  const TileSky flat_sky = tile_sky(g_flat, kW, kH);

  std::size_t painted = 0, short_of_five = 0;
  for (const auto& [x, y] : placed) {
    SCOPED_TRACE(::testing::Message() << "star at " << x << ", " << y);
    const auto cx = static_cast<std::size_t>(std::lround(x)), cy = static_cast<std::size_t>(std::lround(y));
    float left = 0, added = 0;
    for (std::size_t c = 0; c < 3; ++c) {
      // Measured at the star's centre pixel, as the largest excess over the render in the three
      // planes. Starting from 0 means that a patch painted darker than the render counts as
      // nothing left.
      left = std::max(left, out.picture.at(c, cx, cy) - render.at(c, cx, cy));
      added = std::max(added, answer.at(c, cx, cy) - render.at(c, cx, cy));
    }
    // A star counts as painted out when less than 30% of its added light remains: of 0.08 added,
    // less than 0.024.
    const bool was_painted = left < 0.3f * added;
    const std::size_t n = pixels_above(g, kW, kH, sky, x, y);
    painted += was_painted;
    // Checked in both directions: a star with 5 or more pixels must be gone, and one with fewer
    // must still be there.
    EXPECT_EQ(was_painted, n >= 5) << n << " pixels above the threshold";
    // On the sky alone every one of them clears the threshold.
    EXPECT_GE(pixels_above(g_flat, kW, kH, flat_sky, x, y), 5u);
    if (n < 5) {
      ++short_of_five;
      const double noise = at_pixel(sky, sky.noise, cx, cy);
      // The nebula's slope across the tiles here reads as noise: measured
      // 4.6 and 5.8 times the sky's own at the two stars.
      EXPECT_GT(noise / flat_noise, 4.0);
      // On the nebula's upper flank.
      EXPECT_LT(y, kNebulaY);
      // The star has to stand in real nebula light, more than a sixth of the peak of 0.3. Together
      // with a y above the centre, as rows count downwards, this places it on the upper flank.
      EXPECT_GT(nebula(x, y, kNebulaX, kNebulaY), 0.05);
    }
  }
  // The correction's own count must equal the number of invented stars found painted, so it
  // removed none of the render's stars in the bargain.
  EXPECT_EQ(painted, out.correction->stars_removed);
  EXPECT_EQ(short_of_five, 2u);
  EXPECT_EQ(out.correction->stars_removed, 18u);
}

TEST_F(EnhanceCommands, ColourPushIsPulledBackUnlessTheServiceSaysNo) {
  open("s1", deep_sky().render.clone(), "light_001.fits");
  // The chroma of the untouched render is the reference for the pull-back, taken with the same
  // function and on the same pixels as the result.
  const double before = chroma(deep_sky().render);
  {
    FakeEnhanceService service(2, [](const ImageBuf& c) { return colour_pushed(c, 1.85f); });
    EXPECT_EQ(field(run(service), "status"), "ready");
    const auto entry = state->enhance_results.copy_of("s1");
    ASSERT_TRUE(entry);
    // Pulled back to 1.3 times the render's chroma, in the correction's own
    // measure (8-bit answer, restored glow and painted stars: 1.29).
    EXPECT_NEAR(chroma(entry->enhanced) / before, 1.3, 0.02);
  }
  {
    FakeReply reply;
    // With this reply the service turns the correction off, so the same push as in the block above
    // must come through at its full strength.
    reply.correct = "0";
    FakeEnhanceService service(2, [](const ImageBuf& c) { return colour_pushed(c, 1.85f); }, reply);
    EXPECT_EQ(field(run(service), "status"), "ready");
    const auto entry = state->enhance_results.copy_of("s1");
    ASSERT_TRUE(entry);
    // As pushed: the spread max - min grows by the push factor itself.
    EXPECT_NEAR(spread(entry->enhanced) / spread(deep_sky().render), 1.85, 0.08);
  }
}

// Planets and the Moon: the canvas is the disc square, the disc in its middle.
TEST_F(EnhanceCommands, BodiesKnownTruth) {
  open("jupiter", jupiter_render(), "jupiter_001.ser");
  open("moon", moon_render(), "moon_001.ser");
  struct Row {
    const char* name;
    const char* session;
    ts::CanvasChange change;
    std::string status;
    std::string why_start;
  };
  // Moves along x only and about the canvas centre, which is also the disc's centre. The values
  // are captured by copy because the returned lambda outlives this call.
  auto move = [](float dx, float scale, float turn) {
    return [=](const ImageBuf& c) { return moved_canvas(c, c.width / 2.0, c.height / 2.0, dx, 0, scale, turn); };
  };
  // The root of 1.05 scales the radius by 1.025, from 150 to about 153.7 px, so it is the area
  // that grows by 5%. The belts' sentence is compared up to the digit 3, which accepts a measured
  // 34 degrees as well as 35. An empty start leaves the sentence unchecked.
  const std::vector<Row> rows{
      {"moon turned 3 degrees", "moon", move(0, 1, 3), "ready", ""},
      {"moon turned 25 degrees", "moon", move(0, 1, 25), "refused", ""},
      {"disc 5% larger and 1 px off", "jupiter", move(1, std::sqrt(1.05f), 0), "ready", ""},
      {"belts turned 35 degrees", "jupiter", move(0, 1, 35), "refused", "the belts were turned 3"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeEnhanceService service(2, row.change);
    const auto r = run(service, row.session);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ((*r)["status"], row.status) << (*r)["why"] << " " << (*r)["check"].dump();
    if (!row.why_start.empty()) {
      ASSERT_TRUE((*r)["why"].is_string());
      EXPECT_TRUE((*r)["why"].get<std::string>().starts_with(row.why_start)) << (*r)["why"];
    }
    // The row is found by its name, so this string and the one in the table must change together,
    // or the turn is no longer checked.
    if (std::string(row.name) == "moon turned 3 degrees") {
      EXPECT_NEAR((*r)["check"]["correctionTurnDeg"].get<double>(), 3.0, 0.4);
    }
  }
}

// The blocks share one session and build on each other in order: the refusal must leave the store
// empty, the passing run fills it, and the later ones check what a decline, a missing call id and
// a broken answer do to that entry.
TEST_F(EnhanceCommands, VerdictsAndRecords) {
  open("s1", deep_sky().render.clone(), "light_001.fits");
  {  // refused: the fail verdict, numbers sorted, why last
    FakeEnhanceService service(2, add_new_stars(12, 9, 3));
    const auto r = run(service);
    EXPECT_EQ(field(r, "status"), "refused");
    EXPECT_TRUE(field(r, "beforeDataUrl").is_null());
    const auto v = service.verdicts();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0]["call"], "call-1");
    EXPECT_EQ(v[0]["install"], "0123456789abcdef01234567");
    const Json& verdict = v[0]["verdict"];
    std::vector<std::string> keys;
    for (auto it = verdict.begin(); it != verdict.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"numbers", "trigger", "used", "verdict", "why"}));
    EXPECT_EQ(verdict["verdict"], "fail");
    EXPECT_EQ(verdict["trigger"], "on_request");
    EXPECT_EQ(verdict["used"], false);
    EXPECT_EQ(verdict["why"], (*r)["why"]);
    std::vector<std::string> number_keys;
    for (auto it = verdict["numbers"].begin(); it != verdict["numbers"].end(); ++it) number_keys.push_back(it.key());
    ASSERT_FALSE(number_keys.empty());
    EXPECT_EQ(number_keys.front(), "angleChangeDeg");
    EXPECT_EQ(number_keys.back(), "why");
    EXPECT_TRUE(std::is_sorted(number_keys.begin(), number_keys.end()));
    // A refused picture is never kept, so there is nothing to select or export afterwards.
    EXPECT_EQ(state->enhance_results.size(), 0u);
  }
  {  // ready: the pass verdict, two previews, the entry "ai"
    FakeEnhanceService service(2, sharpened);
    const auto r = run(service);
    EXPECT_EQ(field(r, "status"), "ready");
    for (const char* key : {"beforeDataUrl", "afterDataUrl"}) {
      const std::string url = field(r, key).get<std::string>();
      const auto size = ts::png_data_url_size(url);
      ASSERT_TRUE(size) << key;
      // The preview has the render's full size, so neither of the two is scaled down at 2000 px.
      EXPECT_EQ(size->first, kW);
      EXPECT_EQ(size->second, kH);
    }
    const auto v = service.verdicts();
    ASSERT_EQ(v.size(), 1u);
    const Json& verdict = v[0]["verdict"];
    std::vector<std::string> keys;
    for (auto it = verdict.begin(); it != verdict.end(); ++it) keys.push_back(it.key());
    // Unlike the fail verdict, a pass carries "shown" and no "why".
    EXPECT_EQ(keys, (std::vector<std::string>{"numbers", "shown", "trigger", "used", "verdict"}));
    EXPECT_EQ(verdict["verdict"], "pass");
    EXPECT_EQ(verdict["shown"], true);
    const auto entry = state->enhance_results.copy_of("s1");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->picture, "ai");
    EXPECT_EQ(entry->call, "call-1");
    EXPECT_EQ(entry->style, Style::natural);
    EXPECT_EQ(entry->render.width, kW);
    EXPECT_EQ(entry->enhanced.width, kW);
  }
  {  // a decline: its word, no verdict, the entry untouched
    // Choosing "yours" first makes an overwrite visible: a declined run that stored anything would
    // set the entry back to "ai".
    ASSERT_TRUE(ai_enhance_select(*state, "s1", "yours"));
    FakeReply reply;
    reply.decline = "busy";
    FakeEnhanceService service(2, nullptr, reply);
    EXPECT_EQ(field(run(service), "status"), "busy");
    EXPECT_TRUE(service.verdicts().empty());
    EXPECT_EQ(state->enhance_results.copy_of("s1")->picture, "yours");
  }
  {  // no call id: stored with an empty call, no verdict
    FakeReply reply;
    reply.call.reset();
    FakeEnhanceService service(2, nullptr, reply);
    EXPECT_EQ(field(run(service), "status"), "ready");
    EXPECT_TRUE(service.verdicts().empty());
    // Shows that the picture did reach the service, so the empty verdict list above is not just a
    // run that never got there.
    EXPECT_EQ(service.enhance_requests(), 1u);
    EXPECT_EQ(state->enhance_results.copy_of("s1")->call, "");
    // The block before left "yours" selected, so "ai" proves that this run replaced the entry.
    EXPECT_EQ(state->enhance_results.copy_of("s1")->picture, "ai");
  }
  {  // an answer that does not decode: the toolkit's sentence, no verdict, nothing stored
    // Clears what the earlier blocks stored, so that the empty store at the end speaks for this
    // run alone.
    ai_enhance_forget(*state, "s1");
    FakeReply reply;
    reply.raw_body = "not a picture";
    FakeEnhanceService service(2, nullptr, reply);
    const auto r = run(service);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The answer is not a PNG picture.");
    EXPECT_TRUE(service.verdicts().empty());
    EXPECT_EQ(state->enhance_results.size(), 0u);
  }
}

TEST_F(EnhanceCommands, OffOfflineAndNoAddress) {
  open("s1", deep_sky().render.clone(), "light_001.fits");
  // The off switch, even for an unknown session; other values do nothing.
  env["NIGHTLOOM_ENHANCE_OFF"] = "1";
  {
    FakeEnhanceService service(1, nullptr);
    const auto r = run(service, "nobody");
    ASSERT_TRUE(r);
    // All five keys are present even when nothing ran, with null for everything but the status.
    EXPECT_EQ(*r, (Json{{"status", "off"}, {"why", nullptr}, {"beforeDataUrl", nullptr}, {"afterDataUrl", nullptr}, {"check", nullptr}}));
    EXPECT_TRUE(service.requests().empty());
  }
  // The switch is compared with "1" exactly, so even a trailing blank leaves it off. The error
  // about the session shows that the command went past the switch.
  for (const char* value : {"true", "0", "1 "}) {
    env["NIGHTLOOM_ENHANCE_OFF"] = value;
    FakeEnhanceService service(1, nullptr);
    const auto r = run(service, "nobody");
    ASSERT_FALSE(r) << value;
    EXPECT_EQ(r.error(), "Unknown session.");
  }
  env.erase("NIGHTLOOM_ENHANCE_OFF");
  // No address: the settings' sentence before the session is even looked up.
  {
    EnhanceArgs args;
    args.session_id = "nobody";
    // The session is unknown as well, so getting the address sentence shows which of the two is
    // tested first.
    const auto r = ai_enhance(*state, world_for(""), args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), http::kNoEnhanceAddress);
  }
  // The service is down: "offline", nothing stored.
  {
    ts::ResetServer down;
    EnhanceArgs args;
    args.session_id = "s1";
    const auto r = ai_enhance(*state, world_for(down.base_url()), args);
    EXPECT_EQ(field(r, "status"), "offline");
    EXPECT_EQ(state->enhance_results.size(), 0u);
  }
}

// What the page learns before anything is pressed: a service to reach only
// with a usable address and the off switch not set.
TEST_F(EnhanceCommands, AServiceIsConfiguredOnlyWithAUsableAddressAndNoOffSwitch) {
  struct Case {
    const char* what;
    const char* address;
    const char* off;  // null: not set
    bool configured;
  };
  const Case cases[] = {
      {"no address", "", nullptr, false},
      {"an https address", "https://enhance.example/api", nullptr, true},
      {"a loopback http address", "http://127.0.0.1:8080", nullptr, true},
      {"a plain http address elsewhere", "http://enhance.example", nullptr, false},
      {"switched off", "https://enhance.example/api", "1", false},
      {"an off value other than 1", "https://enhance.example/api", "true", true},
  };
  for (const Case& c : cases) {
    // The map outlives each case, so without this the "1" from one case would still be set in the
    // next.
    env.clear();
    if (c.off) env["NIGHTLOOM_ENHANCE_OFF"] = c.off;
    EXPECT_EQ(enhance_service_configured(world_for(c.address)), c.configured) << c.what;
  }
}

TEST_F(EnhanceCommands, TheFormCarriesTheRunsChoices) {
  open("s1", deep_sky().render.clone(), "light_001.fits");
  FakeReply reply;
  // A decline ends the run early; this test needs nothing but the form that was sent.
  reply.decline = "later";
  FakeEnhanceService service(2, nullptr, reply);
  EnhanceArgs args;
  args.auto_label = "offer-1";
  args.run_ref = "run-9";
  EXPECT_EQ(field(run(service, "s1", args), "status"), "later");
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  std::map<std::string, std::string> parts;
  for (const auto& p : requests[0].parts) parts[p.name] = p.body;
  // keep and trigger are not set in args above, so these two lines pin down the default choices.
  EXPECT_EQ(parts["keep"], "0");
  EXPECT_EQ(parts["trigger"], "on_request");
  EXPECT_EQ(parts["auto"], "offer-1");
  EXPECT_EQ(parts["run"], "run-9");
}

// The service may loosen a limit only within its range.
TEST_F(EnhanceCommands, LimitsLoosenOnlyWithinTheirRange) {
  open("s1", deep_sky().render.clone(), "light_001.fits");
  struct Row {
    const char* limits;
    const char* status;
  };
  // The 12 stars make up a share of 40%, above the usual 15%. A limit of 0.5 is accepted and lets
  // them pass; 0.99 lies outside the range and must not loosen the check enough to admit them.
  for (const Row& row : {Row{R"({"starInventedShare": 0.99})", "refused"}, Row{R"({"starInventedShare": 0.5})", "ready"}}) {
    SCOPED_TRACE(row.limits);
    FakeReply reply;
    reply.limits = row.limits;
    FakeEnhanceService service(2, add_new_stars(12, 9, 3), reply);
    EXPECT_EQ(field(run(service), "status"), row.status);
  }
}

TEST_F(EnhanceCommands, TwoRunsAtOnceEachPostTheirVerdict) {
  open("s1", deep_sky().render.clone(), "light_001.fits");
  FakeReply a, b;
  a.call = "call-a";
  b.call = "call-b";
  // Each run has its own service and call id, while both work on the same session and the same
  // store.
  FakeEnhanceService first(2, nullptr, a), second(2, sharpened, b);
  std::expected<Json, std::string> ra, rb;
  std::thread ta([&] { ra = run(first); });
  std::thread tb([&] { rb = run(second); });
  // ra and rb are each written by one thread, so they may be read only after both joins.
  ta.join();
  tb.join();
  EXPECT_EQ(field(ra, "status"), "ready");
  EXPECT_EQ(field(rb, "status"), "ready");
  EXPECT_EQ(first.verdicts().size(), 1u);
  EXPECT_EQ(second.verdicts().size(), 1u);
  const auto entry = state->enhance_results.copy_of("s1");
  ASSERT_TRUE(entry);
  // Either run may store last, so both ids are right. The size checks below make sure the entry is
  // one whole picture.
  ASSERT_TRUE(entry->call == "call-a" || entry->call == "call-b");
  EXPECT_EQ(entry->enhanced.width, kW);
  EXPECT_EQ(entry->enhanced.data.size(), kW * kH * 3);
}

// ------------------------------------------------------- result commands

class EnhanceResultCommands : public EnhanceCommands {
 protected:
  // Puts a result into the store directly, without a service or a run, so the commands on a kept
  // result can be tested by themselves.
  void store(const std::string& id, const std::string& call) {
    enhance_request::EnhanceResult r;
    r.render = ImageBuf(600, 400, 3);
    r.enhanced = ImageBuf(600, 400, 3);
    for (auto& v : r.enhanced.data) v = 0.5f;
    r.call = call;
    r.picture = "ai";
    state->enhance_results.store(id, std::move(r));
  }
};

TEST_F(EnhanceResultCommands, Select) {
  store("s1", "c");
  struct Row {
    const char* session;
    const char* picture;
    std::optional<std::string> error;
  };
  // The names are matched with their case, so "AI" is refused although "ai" is valid. The valid
  // choice comes last, and the line after the loop checks that it was recorded.
  for (const Row& row : {Row{"s1", "AI", kUnknownPicture}, Row{"s1", "both", kUnknownPicture},
                         Row{"s2", "yours", kNoEnhancedPicture}, Row{"s1", "yours", std::nullopt}}) {
    SCOPED_TRACE(std::string(row.session) + " " + row.picture);
    const auto r = ai_enhance_select(*state, row.session, row.picture);
    if (row.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *row.error);
    } else {
      EXPECT_TRUE(r);
    }
  }
  EXPECT_EQ(state->enhance_results.copy_of("s1")->picture, "yours");
}

TEST_F(EnhanceResultCommands, ReportAndUndoPostOnlyWithACallId) {
  store("empty", "");
  store("s1", "call-7");
  FakeEnhanceService service(8, nullptr);
  const EnhanceWorld world = world_for(service.base_url());
  ai_enhance_report(*state, world, "empty", "both");  // empty call: nothing sent
  ai_enhance_report(*state, world, "s1", "Both");     // not a choice: nothing sent
  ai_enhance_report(*state, world, "s1", "both");
  ai_enhance_undo(*state, world, "s1");
  ai_enhance_undo(*state, world, "s1");  // the entry is gone: nothing sent
  const auto v = service.verdicts();
  // Of the five calls above, the report of "both" and the first undo are the two that send
  // anything.
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0], (Json{{"call", "call-7"}, {"install", "0123456789abcdef01234567"},
                        {"verdict", {{"exported", "both"}, {"stage", "export"}}}}));
  EXPECT_EQ(v[1]["verdict"], (Json{{"stage", "undo"}}));
  // Undo drops the entry, while the report before it did not: the undo still found the call id to
  // send. The entry without a call id is untouched.
  EXPECT_FALSE(state->enhance_results.copy_of("s1"));
  EXPECT_TRUE(state->enhance_results.copy_of("empty"));
}

TEST_F(EnhanceResultCommands, FullSizeIsBounded) {
  ImageBuf big(20000, 10, 3);
  enhance_request::EnhanceResult r;
  r.enhanced = std::move(big);
  r.picture = "ai";
  state->enhance_results.store("s1", std::move(r));
  // The requested edge is held between 256 and 16384, so 100 becomes 256 and 20000 becomes 16384.
  // The picture is 20000 px wide, so both cases really shrink it and the width shows the limit
  // used.
  for (auto [edge, longest] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{100, 256}, {20000, 16384}}) {
    const auto url = ai_enhance_full(*state, "s1", edge);
    // Two levels are tested: that the command did not fail, and that it has a picture to give.
    ASSERT_TRUE(url && *url);
    const auto size = ts::png_data_url_size(**url);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->first, longest) << edge;
  }
  const auto none = ai_enhance_full(*state, "s2", 8192);
  ASSERT_TRUE(none);
  // A session without a kept result is not an error here but an empty answer, unlike the export
  // below.
  EXPECT_FALSE(*none);
}

TEST_F(EnhanceResultCommands, ExportOfAForgottenEnhancement) {
  // The session stays open after the enhancement is forgotten, so the first error is about the
  // missing picture; the unknown session further down gets its own sentence.
  open("s1", ImageBuf(600, 400, 3), "light_001.fits");
  store("s1", "c");
  ai_enhance_forget(*state, "s1");
  ExportRequest request;
  request.session_id = "s1";
  const auto r = export_ai_enhance(*state, request);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kNoEnhancedPicture);
  request.session_id = "nobody";
  EXPECT_EQ(export_ai_enhance(*state, request).error(), "Unknown session.");
}

}  // namespace
}  // namespace nightloom::api

