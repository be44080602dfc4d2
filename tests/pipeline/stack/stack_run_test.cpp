// The linear half of a stacking run on a synthetic mono FITS session: 20
// lights dithered by up to 20 px and turned by up to 0.5 degrees, a trail in
// three of them, vignetting that the flats divide out, a dark signal with hot
// pixels, and 5 darks, 5 flats and 5 bias frames.
#include "pipeline/stack/stack_run.hpp"

#include <algorithm>
#include <bit>
#include <numeric>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/registration_fixtures.hpp"
#include "engine/stars/stars.hpp"
#include "lib/memory_budget.hpp"
#include "pipeline/stack/stack_memory.hpp"
#include "support/fits_writer.hpp"
#include "support/rng.hpp"
#include "support/scoped_env.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"
#include "util/parallel.hpp"

namespace nightloom::pipeline {
namespace {
namespace fs = std::filesystem;
namespace ts = testsupport;

constexpr std::size_t kWidth = 512;
constexpr std::size_t kHeight = 384;
constexpr std::size_t kLights = 20;
constexpr std::size_t kTrailed[3] = {5, 11, 17};
constexpr double kVignetting = 0.3;
constexpr double kSky = 0.05;
constexpr double kBias = 0.02;

bool trailed(std::size_t s) { return std::find(std::begin(kTrailed), std::end(kTrailed), s) != std::end(kTrailed); }

/// The session's files and the truth behind them, made once.
struct LightSession {
  ts::TempDir dir;
  std::vector<ts::Star> sky;          ///< in the reference's (light 0's) pixels
  std::vector<ts::Affine> to_frame;   ///< reference -> frame
  std::vector<ts::Trail> trails;      ///< per light, in the frame's pixels (brightness 0: none)
  Session session;

  static const LightSession& get() {
    static const std::unique_ptr<LightSession> made = make();
    return *made;
  }

 private:
  static void write(const fs::path& path, const ImageBuf& image) {
    ts::fits::FitsFile file;
    file.primary = ts::fits::image_hdu(image, {.bitpix = -32, .white = 1.0});
    ASSERT_TRUE(ts::fits::write_file(path, file));
  }

  static std::unique_ptr<LightSession> make() {
    auto out = std::make_unique<LightSession>();
    ts::RandomStarOptions o;
    o.count = 260;
    o.width = kWidth + 80;
    o.height = kHeight + 80;
    o.flux_min = 0.4;
    o.flux_max = 6.0;
    o.fwhm_px = 3.2;
    o.min_separation_px = 12;
    out->sky = ts::random_stars(o, 4242);
    for (auto& s : out->sky) {
      s.x -= 40;
      s.y -= 40;
    }
    // The sensor: a dark signal with a fixed pattern and hot pixels, a bias.
    ImageBuf dark_signal(kWidth, kHeight, 1);
    ts::Rng rng(7);
    for (float& v : dark_signal.data) v = static_cast<float>(0.004 + rng.uniform(0.0, 0.002));
    for (int k = 0; k < 40; ++k) {
      const auto x = static_cast<std::size_t>(rng.uniform(0, kWidth - 1.0));
      const auto y = static_cast<std::size_t>(rng.uniform(0, kHeight - 1.0));
      dark_signal.data[y * kWidth + x] = 0.3f;
    }
    const auto with_sensor = [&](ImageBuf image, bool dark, std::uint64_t seed) {
      for (std::size_t i = 0; i < image.data.size(); ++i) {
        image.data[i] += static_cast<float>(kBias) + (dark ? dark_signal.data[i] : 0.0f);
      }
      ts::add_gaussian_noise(image, 0.002, seed);
      return image;
    };
    const auto files = [&](std::string_view stem, std::size_t count, const auto& make_one) {
      std::vector<std::string> paths;
      for (std::size_t k = 0; k < count; ++k) {
        const fs::path path = out->dir.file(fmt::format("{}{:02}.fits", stem, k));
        write(path, make_one(k));
        paths.push_back(path.string());
      }
      return paths;
    };
    CalibrationSet& cal = out->session.calibration_sets;
    cal.darks = files("dark", 5, [&](std::size_t k) { return with_sensor(ImageBuf(kWidth, kHeight, 1), true, 500 + k); });
    cal.bias = files("bias", 5, [&](std::size_t k) { return with_sensor(ImageBuf(kWidth, kHeight, 1), false, 600 + k); });
    cal.flats = files("flat", 5, [&](std::size_t k) {
      ImageBuf flat(kWidth, kHeight, 1);
      ts::add_sky(flat, {0.5, 0, 0, 0});
      ts::apply_vignetting(flat, kVignetting);
      return with_sensor(std::move(flat), false, 700 + k);
    });

    ts::Rng dither(99);
    SessionAnalysis& an = out->session.analysis;
    an.session_id = "stack-run-test";
    an.full_scale = 1.0f;
    for (std::size_t s = 0; s < kLights; ++s) {
      const double dx = s == 0 ? 0 : dither.uniform(-20, 20);
      const double dy = s == 0 ? 0 : dither.uniform(-20, 20);
      const double turn = s == 0 ? 0 : dither.uniform(-0.5, 0.5);
      const auto map = ts::Affine::similarity(dx, dy, turn, 1.0, kWidth / 2.0, kHeight / 2.0);
      out->to_frame.push_back(map);
      const auto seen = ts::transform_stars(out->sky, map);
      auto field = ts::render_star_field(kWidth, kHeight, seen);
      ts::add_sky(field.image, {kSky, 0, 0, 0});
      ts::Trail trail{};
      trail.brightness = 0;
      if (trailed(s)) {
        trail = ts::Trail{20, 30.0 + 40.0 * static_cast<double>(s % 7), kWidth - 20.0, 300.0 - 10.0 * static_cast<double>(s % 5), 2.0, 0.3};
        ts::add_trail(field.image, trail);
      }
      out->trails.push_back(trail);
      ts::apply_vignetting(field.image, kVignetting);
      const fs::path path = out->dir.file(fmt::format("light{:02}.fits", s));
      write(path, with_sensor(std::move(field.image), true, 1000 + s));

      SessionFrame frame;
      frame.index = s;
      frame.file_name = path.filename().string();
      frame.path = path.string();
      frame.meta.width = kWidth;
      frame.meta.height = kHeight;
      frame.quality.score = s == 0 ? 90.0f : 60.0f + static_cast<float>(s % 9);
      frame.metrics.fwhm = 3.2f;
      frame.metrics.streak_count = trailed(s) ? 1 : 0;
      frame.selected = true;
      an.frames.push_back(frame);
      // The frame's star list as a detector reports it: the stars it shows.
      std::vector<ts::Star> inside;
      for (const auto& star : seen) {
        if (star.x >= 2 && star.y >= 2 && star.x <= kWidth - 3.0 && star.y <= kHeight - 3.0) inside.push_back(star);
      }
      std::sort(inside.begin(), inside.end(), [](const ts::Star& a, const ts::Star& b) { return a.flux > b.flux; });
      out->session.frame_stars.push_back(test::star_records(inside));
    }
    an.light_count = kLights;
    return out;
  }
};

/// A machine with a private temporary folder, 16 GB, 8 cores and plenty of disk.
struct TestMachine {
  ts::TempDir tmp;
  std::optional<std::uint64_t> free = std::uint64_t{500'000'000'000};

  [[nodiscard]] StackMachine machine() const {
    StackMachine m;
    const fs::path dir = tmp.path();
    m.env = [dir](std::string_view name) -> std::optional<std::string> {
      if (name == "NIGHTLOOM_TMP_DIR") return dir.string();
      return std::nullopt;
    };
    m.memory.total_bytes = 16'000'000'000ull;
    m.processors = 8;
    m.pool_threads = 8;
    const auto free_bytes = free;
    m.free_space = [free_bytes](const std::string&) { return free_bytes; };
    return m;
  }

  /// Whether any session cache folder is left in the temporary folder.
  [[nodiscard]] bool cache_left() const {
    for (const auto& entry : fs::recursive_directory_iterator(tmp.path())) {
      if (entry.path().filename().string().starts_with("session_")) return true;
    }
    return false;
  }
};

struct RunResult {
  std::unique_ptr<StackRunState> state = std::make_unique<StackRunState>();
  StepOutcome outcome;
};

RunResult run(const ProcessOptions& options, const TestMachine& machine, Session session, Job* job = nullptr) {
  RunResult r;
  r.outcome = stack_linear(*r.state, session, options, machine.machine(), job);
  return r;
}

bool has(const std::vector<std::string>& texts, std::string_view text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

/// Median of the finite samples of a block.
float block_median(const ImageBuf& image, std::size_t x0, std::size_t y0, std::size_t side) {
  std::vector<float> v;
  for (std::size_t y = y0; y < y0 + side; ++y) {
    for (std::size_t x = x0; x < x0 + side; ++x) {
      const float s = image.data[y * image.width + x];
      if (std::isfinite(s)) v.push_back(s);
    }
  }
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

TEST(StackRun, TwentyDitheredLightsStackCleanlyAndIdenticallyOnAnyThreadCount) {
  const LightSession& fixture = LightSession::get();
  TestMachine machine;
  RunResult one, eight;
  {
    const par::ThreadLimit limit(1);
    one = run({}, machine, fixture.session);
  }
  {
    const par::ThreadLimit limit(8);
    eight = run({}, machine, fixture.session);
  }
  ASSERT_TRUE(one.outcome) << one.outcome.error();
  ASSERT_TRUE(eight.outcome) << eight.outcome.error();
  const StackRunState& state = *eight.state;
  EXPECT_FALSE(machine.cache_left());
  EXPECT_FALSE(fs::exists(state.cache.folder));

  // Bit-identical for one and eight threads.
  ASSERT_EQ(one.state->stack.data.size(), state.stack.data.size());
  EXPECT_TRUE(std::equal(one.state->stack.data.begin(), one.state->stack.data.end(), state.stack.data.begin(),
                         [](float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }));
  EXPECT_EQ(one.state->log, state.log);
  EXPECT_EQ(one.state->warnings, state.warnings);

  EXPECT_EQ(state.frames_in_stack, kLights);
  EXPECT_FALSE(state.streaming);
  EXPECT_TRUE(has(state.log, "Reference frame: light00.fits (quality 90)"));
  EXPECT_TRUE(has(state.log, "Calibrated with bias, darks, flats."));
  EXPECT_TRUE(has(state.log, "Integration: Sigma clipping (20 frames: deep enough for sigma clipping to remove "
                             "trails cleanly)"));
  EXPECT_TRUE(std::any_of(state.log.begin(), state.log.end(),
                          [](const std::string& t) { return t.starts_with("Processing cache: 20 frames, "); }));
  EXPECT_TRUE(std::any_of(state.log.begin(), state.log.end(),
                          [](const std::string& t) { return t.starts_with("Working set: 8 frames of 1 MB at a time on 8 cores with 16 GB of memory; cache on disk"); }));
  EXPECT_TRUE(state.book.failures.empty());
  EXPECT_EQ(state.timer.finished().size(), 2u);  // calibration, alignment; stacking still running

  const ImageBuf& stack = state.stack;
  ASSERT_EQ(stack.width, kWidth);
  ASSERT_EQ(stack.height, kHeight);
  // Stars where the truth puts them.
  const auto found = stars::detect_stars(stack.plane(0), kWidth, kHeight, stars::standard_options());
  std::size_t checked = 0;
  double worst = 0;
  for (const auto& truth : fixture.sky) {
    if (truth.flux < 1.0 || truth.x < 40 || truth.y < 40 || truth.x > kWidth - 40.0 || truth.y > kHeight - 40.0) continue;
    double best = 1e9;
    for (const auto& s : found.stars) best = std::min(best, std::hypot(s.x - truth.x, s.y - truth.y));
    if (best > 3) continue;  // a blend or a star the detector passes over
    worst = std::max(worst, best);
    ++checked;
  }
  EXPECT_GE(checked, 30u) << "worst " << worst;
  EXPECT_LT(worst, 0.1);

  // The background is flat: the flats took the vignetting off.
  std::vector<float> levels;
  for (std::size_t y = 40; y + 32 <= kHeight - 40; y += 32) {
    for (std::size_t x = 40; x + 32 <= kWidth - 40; x += 32) levels.push_back(block_median(stack, x, y, 32));
  }
  const auto [lo, hi] = std::minmax_element(levels.begin(), levels.end());
  const double mean = std::accumulate(levels.begin(), levels.end(), 0.0) / static_cast<double>(levels.size());
  EXPECT_LT((*hi - *lo) / mean, 0.01) << *lo << " .. " << *hi;

  // No trail: along each trail's path (in the reference's pixels) the stack
  // holds only sky.
  for (const std::size_t s : kTrailed) {
    const ts::Trail& t = fixture.trails[s];
    const ts::Affine back = fixture.to_frame[s].inverse();
    std::vector<float> along;
    for (int k = 0; k <= 200; ++k) {
      const double f = k / 200.0;
      const auto p = back.apply(t.x0 + f * (t.x1 - t.x0), t.y0 + f * (t.y1 - t.y0));
      const auto x = static_cast<std::int64_t>(std::lround(p[0]));
      const auto y = static_cast<std::int64_t>(std::lround(p[1]));
      if (x < 30 || y < 30 || x >= static_cast<std::int64_t>(kWidth) - 30 || y >= static_cast<std::int64_t>(kHeight) - 30) continue;
      along.push_back(stack.data[static_cast<std::size_t>(y) * kWidth + static_cast<std::size_t>(x)]);
    }
    ASSERT_GT(along.size(), 50u);
    std::nth_element(along.begin(), along.begin() + static_cast<std::ptrdiff_t>(along.size() / 2), along.end());
    // A trail kept by an average would stand 0.3 x 0.85 / 20 above the sky.
    EXPECT_LT(std::fabs(along[along.size() / 2] - mean), 0.002) << "trail of light " << s;
  }
}

TEST(StackRun, SelectionFailures) {
  const LightSession& fixture = LightSession::get();
  TestMachine machine;
  struct Case {
    const char* name;
    bool unreadable;
    std::vector<std::string> warnings;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"all deselected", false, {"light07.fits could not be read: bad header"}, no_frames_selected_error},
      {"none readable", true, {"Something else.", "light07.fits could not be read: bad header"},
       "light07.fits could not be read: bad header"},
      {"none readable, no such warning", true, {"Something else."}, no_frames_selected_error},
  };
  for (const Case& c : cases) {
    Session session = fixture.session;
    session.analysis.warnings = c.warnings;
    for (auto& f : session.analysis.frames) {
      f.selected = false;
      if (c.unreadable) f.error = "bad header";
    }
    const RunResult r = run({}, machine, std::move(session));
    ASSERT_FALSE(r.outcome) << c.name;
    EXPECT_EQ(r.outcome.error(), c.error) << c.name;
  }
  EXPECT_FALSE(machine.cache_left());
}

TEST(StackRun, ShortDiskStreamsAndSaysSo) {
  const LightSession& fixture = LightSession::get();
  const std::uint64_t half_gib = 536'870'912ull;
  const std::string warning_start = "Not enough free disk space for the processing cache (";
  struct Case {
    const char* name;
    std::optional<bool> streaming;
    std::optional<StackMethod> method;
    bool fell_back;  ///< the cache pass began and ran short
    std::optional<std::string> method_note;
  };
  const std::vector<Case> cases = {
      {"streaming absent", std::nullopt, std::nullopt, false, std::nullopt},
      {"median streamed", std::nullopt, StackMethod::median, false,
       "Median is not available without a cache; sigma clipping was used instead."},
      {"streaming false", false, std::nullopt, true, std::nullopt},
  };
  for (const Case& c : cases) {
    TestMachine machine;
    machine.free = half_gib;
    ProcessOptions options;
    options.streaming = c.streaming;
    options.stack_method = c.method;
    const RunResult r = run(options, machine, fixture.session);
    ASSERT_TRUE(r.outcome) << c.name << ": " << r.outcome.error();
    const StackRunState& state = *r.state;
    EXPECT_TRUE(state.streaming) << c.name;
    EXPECT_EQ(state.frames_in_stack, kLights) << c.name;
    EXPECT_EQ(std::count_if(state.warnings.begin(), state.warnings.end(),
                            [&](const std::string& w) { return w.starts_with(warning_start); }),
              1)
        << c.name;
    EXPECT_TRUE(has(state.log, streaming_note)) << c.name;
    const bool ran_short = std::any_of(state.log.begin(), state.log.end(), [](const std::string& t) {
      return t.starts_with("The disk ran short as the processing cache grew (1 of 20 frames cached, ");
    });
    EXPECT_EQ(ran_short, c.fell_back) << c.name;
    if (c.method_note) {
      EXPECT_TRUE(has(state.log, *c.method_note)) << c.name;
    }
    EXPECT_TRUE(has(state.log, "Integration: Sigma clipping (20 frames: deep enough for sigma clipping to remove "
                               "trails cleanly)"))
        << c.name;
    EXPECT_FALSE(machine.cache_left()) << c.name;
    // The streamed stack matches the truth's sky level as the cached one does.
    EXPECT_NEAR(block_median(state.stack, 200, 150, 64), block_median(state.stack, 300, 250, 64), 0.001) << c.name;
  }
}

TEST(StackRun, CancelledRunEndsWithCancelledAndLeavesNoCache) {
  const LightSession& fixture = LightSession::get();
  TestMachine machine;
  Job job("job-1");
  job.cancel_flag.store(true);
  const RunResult r = run({}, machine, fixture.session, &job);
  ASSERT_FALSE(r.outcome);
  EXPECT_EQ(r.outcome.error(), "cancelled");
  EXPECT_FALSE(machine.cache_left());
}

/// Frame files of the processing cache in a folder.
std::size_t cached_frames_in(const fs::path& folder) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) n += e.path().extension() == ".nlc" ? 1 : 0;
  return n;
}

TEST(StackRun, ThePreviewShowsEveryStackedFrameWhenThePassEnds) {
  // The preview's clock never moves: after the reference's snapshot none
  // falls due during the pass, as on a pass shorter than the interval.
  const LightSession& fixture = LightSession::get();
  const std::uint64_t half_gib = 536'870'912ull;
  struct Case {
    const char* name;
    std::optional<bool> streaming;
    std::optional<std::uint64_t> free;  ///< none: plenty
    bool streamed;
  };
  const std::vector<Case> cases = {
      {"cache", std::nullopt, std::nullopt, false},
      {"streaming", true, std::nullopt, true},
      {"streaming after the disk ran short", false, half_gib, true},
  };
  for (const Case& c : cases) {
    TestMachine machine;
    if (c.free) machine.free = *c.free;
    StackMachine m = machine.machine();
    m.clock = PreviewClock([] { return std::chrono::steady_clock::time_point{}; });
    ProcessOptions options;
    options.streaming = c.streaming;
    Job job("job-1");
    StackRunState state;
    Session session = fixture.session;
    const StepOutcome outcome = stack_linear(state, session, options, m, &job);
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error();
    EXPECT_EQ(state.streaming, c.streamed) << c.name;
    ASSERT_EQ(state.frames_in_stack, kLights) << c.name;
    ASSERT_TRUE(state.preview.has_value()) << c.name;
    EXPECT_EQ(state.preview->frames_added(), kLights) << c.name;
    EXPECT_EQ(state.preview->frames_at_snapshot(), kLights) << c.name;
    std::lock_guard lock(job.status_mutex);
    EXPECT_TRUE(job.status.preview.has_value()) << c.name;
    EXPECT_EQ(job.status.preview_frames, kLights) << c.name;
  }

  // Cancelled as the cache is about to take the last frame: the run ends
  // with "cancelled" and the page keeps the reference's picture.
  TestMachine machine;
  StackMachine m = machine.machine();
  m.clock = PreviewClock([] { return std::chrono::steady_clock::time_point{}; });
  Job job("job-2");
  m.free_space = [&job](const std::string& folder) {
    if (cached_frames_in(folder) == kLights - 1) job.cancel_flag = true;
    return std::optional<std::uint64_t>(500'000'000'000ull);
  };
  StackRunState state;
  Session session = fixture.session;
  const StepOutcome outcome = stack_linear(state, session, {}, m, &job);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "cancelled");
  ASSERT_TRUE(state.preview.has_value());
  EXPECT_EQ(state.preview->frames_added(), kLights);
  EXPECT_EQ(state.preview->frames_at_snapshot(), 1u);
  std::lock_guard lock(job.status_mutex);
  EXPECT_TRUE(job.status.preview.has_value());
  EXPECT_EQ(job.status.preview_frames, 1u);
}

TEST(StackRun, CacheFolderThatIsALinkIsRefused) {
  const LightSession& fixture = LightSession::get();
  TestMachine machine;
  ts::TempDir elsewhere;
  // The private temporary folder is made by the first run; the session's
  // folder inside it is then replaced by a link.
  Session session = fixture.session;
  const auto folder = open_processing_cache_folder(machine.machine().env, session.analysis.session_id);
  ASSERT_TRUE(folder);
  fs::remove(*folder);
  fs::create_directory_symlink(elsewhere.path(), *folder);
  const RunResult r = run({}, machine, std::move(session));
  ASSERT_FALSE(r.outcome);
  EXPECT_EQ(r.outcome.error(), fmt::format("Could not open the processing cache: {} is a link", folder->string()));
  EXPECT_TRUE(fs::exists(elsewhere.path()));
}

TEST(StackRun, PlanetCheckNeedsFewStarsAwayFromTheDisc) {
  // A bright disc on a dark sky; stars far from it decide.
  ImageBuf reference(256, 256, 1);
  for (std::size_t y = 0; y < 256; ++y) {
    for (std::size_t x = 0; x < 256; ++x) {
      const double r = std::hypot(x - 128.0, y - 128.0);
      reference.data[y * 256 + x] = r < 30 ? 0.8f : 0.01f;
    }
  }
  ts::add_gaussian_noise(reference, 0.001, 3);
  std::vector<stars::StarRecord> few, many;
  for (int k = 0; k < 12; ++k) {
    auto s = test::star_record(10.0 + 18.0 * k, 10.0, 10.0);
    s.peak = 0.5f;
    (k < 7 ? few : many).push_back(s);
    if (k < 7) many.push_back(s);
  }
  EXPECT_TRUE(planet_without_stars(10, 1, reference, few));
  EXPECT_FALSE(planet_without_stars(10, 1, reference, many));
  // Only when n >= 3 and n >= 2 m.
  EXPECT_FALSE(planet_without_stars(2, 1, reference, few));
  EXPECT_FALSE(planet_without_stars(10, 6, reference, few));
}

TEST(StackRun, SettlingTheRegistrationDecidesTheDrizzle) {
  // 30 frames on the reference's grid; "dithered" spreads their centres over
  // the sub-pixel phases, otherwise they all sit on whole pixels.
  struct Case {
    const char* name;
    bool dithered;
    std::optional<DrizzleOptions> asked;
    bool ground;
    bool wanted;
    float scale;
    float pixfrac;
    bool refusal_warning;
  };
  const std::vector<Case> cases = {
      {"automatic, small stars", true, std::nullopt, false, true, 1.5f, 0.7f, false},
      {"asked, dithered", true, DrizzleOptions{2.0f, 0.6f}, false, true, 2.0f, 0.6f, false},
      {"asked, not dithered", false, DrizzleOptions{2.0f, 0.6f}, false, false, 2.0f, 0.6f, true},
      {"automatic, ground kept out", true, std::nullopt, true, false, 1.5f, 0.7f, false},
  };
  for (const Case& c : cases) {
    Session session;
    StackRunState state;
    for (std::uint64_t i = 0; i < 30; ++i) {
      SessionFrame f;
      f.index = i;
      f.file_name = fmt::format("f{:02}.fits", i);
      f.metrics.fwhm = 2.0f;
      session.analysis.frames.push_back(f);
      state.selected.push_back(i);
      AffineTransform t = AffineTransform::identity();
      t.tx = static_cast<float>(3 + (c.dithered ? 0.37 * static_cast<double>(i) : 0.0));
      t.ty = static_cast<float>(-2 - (c.dithered ? 0.61 * static_cast<double>(i) : 0.0));
      state.book.transforms.push_back(i == 0 ? AffineTransform::identity() : t);
    }
    state.run_frames = state.selected;
    state.frames_in_stack = 30;
    state.align.reference = ImageBuf(64, 48, 1);
    if (c.ground) state.prepared.ground_mask = std::vector<float>(64 * 48, 1.0f);
    state.registration.correlation = true;
    state.registration.matched = 4;
    state.align.correlation_count = 3;
    state.book.failures = {"f07.fits: no matching star pattern found"};
    state.book.failure_frames = {7};
    ProcessOptions options;
    options.drizzle = c.asked;
    ASSERT_TRUE(settle_registration(state, session, options)) << c.name;
    ASSERT_TRUE(state.dither) << c.name;
    EXPECT_EQ(state.dither->recommended, c.dithered) << c.name;
    EXPECT_EQ(state.drizzle_wanted, c.wanted) << c.name;
    EXPECT_FLOAT_EQ(state.drizzle_scale, c.scale) << c.name;
    EXPECT_FLOAT_EQ(state.drizzle_pixfrac, c.pixfrac) << c.name;
    EXPECT_EQ(state.log.front(),
              "Star matching aligned 4 of 30 frames (the reference included), so the others were aligned on the whole "
              "frame by correlation: 3 more frames aligned.")
        << c.name;
    EXPECT_TRUE(has(state.log, "Not registered: f07.fits: no matching star pattern found")) << c.name;
    EXPECT_TRUE(has(state.log, fmt::format("Dither: {}", state.dither->reason))) << c.name;
    EXPECT_EQ(state.warnings.front(), "1 frame could not be registered and was excluded automatically.") << c.name;
    EXPECT_EQ(has(state.warnings, fmt::format("Drizzle was requested but not used. {}", state.dither->reason)),
              c.refusal_warning)
        << c.name;
  }
  // Nothing in the stack ends the run.
  Session session;
  StackRunState empty;
  empty.align.reference = ImageBuf(64, 48, 1);
  const auto refused = settle_registration(empty, session, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), no_frames_aligned_error);
}

// The masters are built with the batches the job's command priced and
// carried with the job, whatever the job's room reads when the run gets
// there, while the session's lists are the very files the plan was priced
// on (a list none of whose files can be read among them); a run given no
// plan, or one priced on other files, sizes them in its job's room.
TEST(StackRun, TheMastersAreBuiltWithTheBatchesTheJobWasPricedWith) {
  const LightSession& fixture = LightSession::get();
  TestMachine machine;
  const std::vector<CalibrationListShape> lists = calibration_list_shapes(fixture.session.calibration_sets);
  ASSERT_EQ(lists.size(), 3u);
  // A job whose room leaves the building a few files side by side.
  constexpr std::uint64_t kLimit = std::uint64_t{102} << 20;
  const ts::ScopedEnv budget("NIGHTLOOM_PICTURE_BUDGET_MB", "65536");
  MemoryLedger ledger([] { return MemoryStatus{}; }, [](const MemoryStatus&) { return kLimit; });
  JobMemory job(ledger);
  const std::vector<std::size_t> sized = masters_road(lists, kLimit, 8).batches;
  ASSERT_NE(sized, std::vector<std::size_t>(3, 8)) << "the room narrows the batches";

  auto priced = std::make_shared<MastersPlan>(plan_masters(fixture.session.calibration_sets, kLimit, 8).plan);
  priced->batches = {4, 1, 3};
  ASSERT_NE(priced->batches, sized);
  // A plan priced before a dark was added to the session no longer holds;
  // nor does one priced on as many other darks (binned ones, say).
  auto added = std::make_shared<MastersPlan>(*priced);
  added->priced[1].pop_back();
  auto swapped = std::make_shared<MastersPlan>(*priced);
  swapped->priced[1].back() = (fixture.dir.path() / "binned_dark.fits").string();
  const struct {
    const char* what;
    std::shared_ptr<const MastersPlan> plan;
    std::vector<std::size_t> batches;
  } cases[] = {{"without a plan", nullptr, sized},
               {"with the command's plan", priced, priced->batches},
               {"with a plan priced before a dark was added", added, sized},
               {"with a plan priced on other darks", swapped, sized}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Session session = fixture.session;
    StackMachine m = machine.machine();
    m.masters = c.plan;
    auto state = std::make_unique<StackRunState>();
    ASSERT_TRUE(begin_stack_run(*state, session, ProcessOptions{}, nullptr, m));
    EXPECT_EQ(state->master_batches, c.batches);
    EXPECT_TRUE(state->align.preparation.calibration.bias && state->align.preparation.calibration.dark &&
                state->align.preparation.calibration.flat);
  }

  // Bias frames removed from disk since they were added: the list builds no
  // master, and a plan priced on it still holds.
  Session unreadable = fixture.session;
  unreadable.calibration_sets.bias = {(fixture.dir.path() / "gone_bias_1.fits").string(),
                                      (fixture.dir.path() / "gone_bias_2.fits").string()};
  auto without_bias = std::make_shared<MastersPlan>(plan_masters(unreadable.calibration_sets, kLimit, 8).plan);
  ASSERT_EQ(without_bias->lists.size(), 2u);
  without_bias->batches = {2, 3};
  ASSERT_NE(without_bias->batches, masters_road(without_bias->lists, kLimit, 8).batches);
  StackMachine m = machine.machine();
  m.masters = without_bias;
  auto state = std::make_unique<StackRunState>();
  ASSERT_TRUE(begin_stack_run(*state, unreadable, ProcessOptions{}, nullptr, m));
  EXPECT_EQ(state->master_batches, without_bias->batches);
  EXPECT_FALSE(state->align.preparation.calibration.bias);
  EXPECT_TRUE(state->align.preparation.calibration.dark && state->align.preparation.calibration.flat);
}

// A run whose plan does not hold prices its masters beside what the job
// keeps of its runs before and takes that road on before it builds them:
// the batches narrow to what fits beside it, and a road that does not fit
// at all ends the run with the memory rule's sentence, no master built.
TEST(StackRun, MastersPricedByTheRunAreTakenOnBesideWhatTheJobKeeps) {
  const LightSession& fixture = LightSession::get();
  TestMachine machine;
  const std::vector<CalibrationListShape> lists = calibration_list_shapes(fixture.session.calibration_sets);
  constexpr std::uint64_t kLimit = std::uint64_t{102} << 20;
  const ts::ScopedEnv budget("NIGHTLOOM_PICTURE_BUDGET_MB", "65536");
  const MastersRoad alone = masters_road(lists, kLimit, 8);
  // Kept beside the run: room for the building with its files one at a time.
  const std::uint64_t narrow_kept = kLimit - masters_road(lists, 0, 8).peak_bytes;
  const struct {
    const char* what;
    std::uint64_t kept;
    bool built;
  } cases[] = {{"nothing kept beside", 0, true},
               {"room for one file at a time", narrow_kept, true},
               {"no room for the building", kLimit - std::uint64_t{1 << 20}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryLedger ledger([] { return MemoryStatus{}; }, [](const MemoryStatus&) { return kLimit; });
    JobMemory job(ledger);
    Session session = fixture.session;
    ProcessOptions options;
    auto beside = std::make_shared<RunBeside>();
    beside->kept_bytes = c.kept;
    options.beside = beside;
    auto state = std::make_unique<StackRunState>();
    const auto begun = begin_stack_run(*state, session, options, nullptr, machine.machine());
    if (c.built) {
      ASSERT_TRUE(begun) << begun.error();
      const std::vector<std::size_t> expected =
          c.kept == 0 ? alone.batches : masters_road(lists, kLimit - c.kept, 8).batches;
      EXPECT_EQ(state->master_batches, expected);
      if (c.kept > 0) EXPECT_NE(state->master_batches, alone.batches) << "narrowed beside what is kept";
      EXPECT_GE(job.reserved(), c.kept + masters_road(lists, 0, 8, state->master_batches).peak_bytes)
          << "the building was taken on beside what the job keeps";
    } else {
      ASSERT_FALSE(begun);
      EXPECT_TRUE(begun.error().starts_with(
          fmt::format("the picture is {}x{} pixels: working on it would take about", kWidth, kHeight)))
          << begun.error();
      EXPECT_FALSE(state->align.preparation.calibration.bias || state->align.preparation.calibration.dark ||
                   state->align.preparation.calibration.flat);
    }
  }
}

/// A run whose grey stack of width x height wants a drizzle at twice the
/// scale, chosen by the run or asked for.
std::unique_ptr<StackRunState> wanting_a_drizzle(std::size_t width, std::size_t height, bool automatic) {
  auto state = std::make_unique<StackRunState>();
  state->stack = ImageBuf(width, height, 1);
  state->drizzle_wanted = true;
  state->drizzle_automatic = automatic;
  state->drizzle_scale = 2.0f;
  return state;
}

// A drizzle the run chose by itself takes on its road beside what the job
// keeps of its run before, or the job's road after it on the finer grid,
// whichever is more, and is skipped with that figure when it does not fit.
// The limit is the test machine's (14 GB of its 16 GB), whatever the memory
// of the machine or the shell that runs the test says.
TEST(StackRun, AChosenDrizzleWeighsItsRoadBesideWhatTheJobHolds) {
  TestMachine machine;
  const std::string limit_mb = std::to_string(picture_budget_bytes(machine.machine().memory) >> 20);
  const ts::ScopedEnv limit("NIGHTLOOM_PICTURE_BUDGET_MB", limit_mb.c_str());
  const struct {
    const char* what;
    std::uint64_t kept;
    std::uint64_t after;
    const char* warning;  ///< the skip's sentence; none: the drizzle fits and is made
  } cases[] = {
      // The drizzled road of a 200 x 150 stack itself holds about 0.1 GB.
      {"the job keeps 10 GB beside the run", 10'000'000'000, 0, nullptr},
      {"the job's road after the run holds 12 GB", 1'000'000'000, 12'000'000'000, nullptr},
      {"the job keeps 40 GB beside the run", 40'000'000'000, 0,
       "Drizzle was skipped: the finer grid would need 40.1 GB of memory."},
      {"the job's road after the run holds 45 GB", 1'000'000'000, 45'000'000'000,
       "Drizzle was skipped: the finer grid would need 45.0 GB of memory."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Session session;
    const auto run = wanting_a_drizzle(200, 150, true);
    StackRunState& state = *run;
    auto beside = std::make_shared<RunBeside>();
    beside->kept_bytes = c.kept;
    std::pair<std::uint64_t, std::uint64_t> asked{};
    if (c.after > 0) {
      beside->after = [&asked, after = c.after](std::uint64_t width, std::uint64_t height) {
        asked = {width, height};
        return after;
      };
    }
    state.beside = beside;
    ASSERT_TRUE(drizzle_stack(state, session, machine.machine(), nullptr));
    EXPECT_FALSE(state.drizzled);
    if (c.warning == nullptr) {
      // Not skipped: the pass is made, and finds no frames to place here.
      EXPECT_TRUE(state.drizzle_wanted);
      EXPECT_FALSE(state.drizzle_skipped.has_value());
      EXPECT_FALSE(std::any_of(state.warnings.begin(), state.warnings.end(),
                               [](const std::string& w) { return w.starts_with("Drizzle was skipped"); }));
      EXPECT_TRUE(has(state.warnings, drizzle_abandoned_warning))
          << (state.warnings.empty() ? "" : state.warnings.back());
    } else {
      EXPECT_FALSE(state.drizzle_wanted);
      EXPECT_TRUE(has(state.warnings, c.warning)) << (state.warnings.empty() ? "" : state.warnings.back());
    }
    if (c.after > 0) {
      EXPECT_EQ(asked, (std::pair<std::uint64_t, std::uint64_t>{400, 300})) << "the road after at the finer grid";
    }
  }
}

// The drizzle pass checks its finer grid against the working set's budget
// after the take-on, which weighs the ledger alone, let it through: a pass
// that skips there skips for memory as much as a refused take-on, so the
// run's field holds the pass's sentence and its warnings say it once,
// whether the run chose the drizzle or was asked for it. A pass that runs
// and places too few frames is abandoned, not skipped.
TEST(StackRun, ADrizzleThePassSkipsForMemoryIsTheRunsSkip) {
  TestMachine machine;
  const std::string limit_mb = std::to_string(picture_budget_bytes(machine.machine().memory) >> 20);
  const ts::ScopedEnv limit("NIGHTLOOM_PICTURE_BUDGET_MB", limit_mb.c_str());
  // 2000 x 1500 grey at twice the scale: an accumulator of 2 x 4 x 4 x 3 M = 96 MB.
  const std::string skip = "Drizzle was skipped: the finer grid would need 0.1 GB of memory.";
  const struct {
    const char* what;
    bool automatic;
    std::optional<std::uint64_t> working_set;
    bool skipped;
  } cases[] = {
      {"a chosen drizzle beside a working set of 50 MB", true, 50'000'000, true},
      {"an asked drizzle beside a working set of 50 MB", false, 50'000'000, true},
      {"a chosen drizzle beside a working set of 1 GB", true, 1'000'000'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Session session;
    const auto run = wanting_a_drizzle(2000, 1500, c.automatic);
    StackRunState& state = *run;
    state.working_set.budget_bytes = c.working_set;
    ASSERT_TRUE(drizzle_stack(state, session, machine.machine(), nullptr));
    EXPECT_FALSE(state.drizzled);
    const auto skips = std::count_if(state.warnings.begin(), state.warnings.end(),
                                     [](const std::string& w) { return w.starts_with("Drizzle was skipped"); });
    if (c.skipped) {
      EXPECT_EQ(state.drizzle_skipped, std::optional<std::string>(skip));
      EXPECT_EQ(skips, 1) << "said once";
      EXPECT_TRUE(has(state.warnings, skip));
      EXPECT_FALSE(has(state.warnings, drizzle_abandoned_warning));
    } else {
      EXPECT_FALSE(state.drizzle_skipped.has_value());
      EXPECT_EQ(skips, 0);
      EXPECT_TRUE(has(state.warnings, drizzle_abandoned_warning));
    }
  }
}

// A reference frame that is not selected is ignored in a one-filter
// session: the best frame is the reference and the field step runs. Only
// the shared reference of a multi-filter run aligns a channel to a frame
// outside its selection.
TEST(StackRun, AReferenceOutsideTheSelection) {
  const LightSession& fixture = LightSession::get();
  TestMachine machine;
  Session base = fixture.session;
  base.analysis.frames[3].selected = false;
  const std::vector<std::uint64_t> selected = selected_frame_indices(base);
  ASSERT_EQ(std::count(selected.begin(), selected.end(), 3u), 0);
  const std::uint64_t best = choose_reference(base.analysis.frames, selected, std::nullopt, ProcessOptions{});
  ASSERT_NE(best, 3u);
  for (const bool shared : {false, true}) {
    Session session = base;
    ProcessOptions options;
    options.reference_frame = 3;
    options.shared_reference = shared;
    auto state = std::make_unique<StackRunState>();
    ASSERT_TRUE(begin_stack_run(*state, session, options, nullptr, machine.machine().env)) << shared;
    if (shared) {
      EXPECT_EQ(state->reference, 3u);
      EXPECT_TRUE(state->reference_outside);
      EXPECT_TRUE(state->user_reference);
      EXPECT_FALSE(state->star_fields.has_value());
    } else {
      EXPECT_EQ(state->reference, best);
      EXPECT_FALSE(state->reference_outside);
      EXPECT_FALSE(state->user_reference);
      EXPECT_TRUE(state->star_fields.has_value());
      EXPECT_TRUE(has(state->log, fmt::format("Reference frame: {} (quality {:.0f})",
                                              session.analysis.frames[best].file_name,
                                              session.analysis.frames[best].quality.score)));
    }
  }
}

}  // namespace
}  // namespace nightloom::pipeline
