// The other fields of a stacking run: their notes and warnings, one field
// stacked from FITS files with a member that cannot be read, and the join
// with the mosaic stitcher and with a stand-in stitcher.
#include "pipeline/stack/stack_fields.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/memory_budget.hpp"
#include "support/fits_writer.hpp"
#include "support/rng.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"

namespace nightloom::pipeline {
namespace {
namespace fs = std::filesystem;
namespace ts = testsupport;

TEST(FieldTexts, NotesAndWarnings) {
  // The counts are frames stacked, frames in the field and frames not aligned: 20 + 1 = 21. With
  // none lost, the last part of the sentence disappears.
  EXPECT_EQ(field_stacked_note("Field 2", 20, 21, 1), "Field 2: 20 of 21 frames stacked, 1 could not be aligned.");
  EXPECT_EQ(field_stacked_note("Field 3", 8, 8, 0), "Field 3: 8 of 8 frames stacked.");
  EXPECT_EQ(field_failed_warning("Field 2", 21, "no frames to integrate"),
            "Field 2 (21 frames) could not be stacked: no frames to integrate.");
  EXPECT_EQ(unregistered_fields_warning(1),
            "1 frame of the other fields could not be registered and was excluded automatically.");
  EXPECT_EQ(unregistered_fields_warning(3),
            "3 frames of the other fields could not be registered and were excluded automatically.");
  // This count is of fields, while the one above is of frames; both switch between singular and
  // plural wording.
  EXPECT_EQ(no_shared_stars_warning(1),
            "The other field shares no stars with the reference's field, so only the reference's field was kept.");
  EXPECT_EQ(no_shared_stars_warning(2),
            "The other fields share no stars with the reference's field, so only the reference's field was kept.");
}

// One sky of `count` stars (the same for every frame of that sky), width x
// height, moved by (dx, dy), with noise of its own.
struct SkyShape {
  std::size_t count;
  std::size_t width;
  std::size_t height;
  // Seed for the star positions, kept apart from the noise seed so that frames can share a sky and
  // still differ in noise.
  std::uint64_t layout;
};

ImageBuf sky_frame(const SkyShape& sky, std::uint64_t seed, double dx, double dy) {
  ts::RandomStarOptions o;
  o.count = sky.count;
  o.width = sky.width;
  o.height = sky.height;
  // The margin holds before the shift below, so a large shift can still carry stars out of the
  // frame.
  o.margin_px = 6;
  o.flux_min = 0.5;
  o.flux_max = 5.0;
  o.fwhm_px = 2.5;
  o.min_separation_px = 8;
  // Drawn again from the layout seed on each call, so two frames of one sky hold the same stars
  // before they are moved.
  std::vector<ts::Star> stars = ts::random_stars(o, sky.layout);
  for (ts::Star& star : stars) {
    star.x += dx;
    star.y += dy;
  }
  ImageBuf image = ts::render_star_field(sky.width, sky.height, stars).image;
  // Sky and noise are added after the stars have been moved, so the shift affects the stars alone.
  ts::add_sky(image, ts::Sky{0.05, 0, 0, 0});
  ts::add_gaussian_noise(image, 0.002, seed);
  return image;
}

// The same 40 stars on a 96 x 80 sky.
ImageBuf star_frame(std::uint64_t seed, double dx = 0.0, double dy = 0.0) {
  // The braces follow the order of SkyShape: star count, width, height, layout seed.
  return sky_frame({40, 96, 80, 99}, seed, dx, dy);
}

// Holds what stacking another field needs, for as long as a test runs. The frames and the
// processing cache get separate folders, so a search for leftover caches looks through the cache's
// folder alone, and both go away with the struct.
struct FieldSession {
  ts::TempDir dir;
  ts::TempDir tmp;
  Session session;
  StackRunState state;
  StackMachine machine;
};

// Frames 1..N+1 form Field 2 (frame 1 its reference); `missing` members
// point at files that do not exist.
void make_field(FieldSession& f, std::size_t members, std::size_t missing) {
  // Frame 0 belongs to the reference's own field and frame 1 is this field's reference, so the
  // members start at 2. With 3 members there are 5 frames, and the members are 2, 3 and 4.
  const std::size_t frames = members + 2;
  f.session.analysis.session_id = "abc";
  f.session.analysis.frames.resize(frames);
  // The optional must hold a value before the field is added to it at the end.
  f.state.star_fields = StarFieldOutcome{};
  StarField field;
  field.reference = 1;
  for (std::size_t i = 0; i < frames; ++i) {
    const fs::path path = f.dir.path() / fmt::format("light_{}.fits", i);
    f.session.analysis.frames[i].file_name = path.filename().string();
    // The path is stored even for a file that is never written, so that frame numbers and path
    // positions stay the same.
    f.state.align.preparation.frame_paths.push_back(path.string());
    if (i >= 2 && i < 2 + missing) continue;  // never written
    ts::fits::FitsFile file;
    // BITPIX -32 stores 32-bit floats, so the samples are not rounded to integer steps.
    file.primary = ts::fits::image_hdu(star_frame(i), {.bitpix = -32, .white = 1.0});
    // A fatal assertion returns from this helper alone, not from the test that called it, and it
    // needs a function that returns void.
    ASSERT_TRUE(ts::fits::write_file(path, file));
  }
  for (std::size_t i = 2; i < frames; ++i) field.members.push_back({i, AffineTransform{}});
  f.state.star_fields->others.push_back(field);
  // Set by hand because the step that sizes the working set does not run here.
  f.state.working_set.batch = 2;
  // Copied so that the lookup owns its path and does not refer back to the struct.
  const fs::path tmp = f.tmp.path();
  f.machine.env = [tmp](std::string_view name) -> std::optional<std::string> {
    if (name == "NIGHTLOOM_TMP_DIR") return tmp.string();
    return std::nullopt;
  };
  // Ample room, so the field can use its cache. The short-disk test replaces this function after
  // the call.
  f.machine.free_space = [](const std::string&) { return std::optional<std::uint64_t>(500'000'000'000ull); };
}

bool cache_left(const fs::path& dir) {
  // Searches the subfolders too, since a cache left behind may not lie directly below the folder
  // given.
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("session_")) return true;
  }
  return false;
}

TEST(OtherFields, FieldStackedWithOneMemberThatCouldNotBeRead) {
  FieldSession f;
  // Three members with one missing: frame 2 has no file, so the reference and two members are
  // stacked, 3 of 4. The unreadable file is counted among those that could not be aligned.
  make_field(f, 3, 1);
  auto stacks = stack_other_fields(f.state, f.session, ProcessOptions{}, f.machine, nullptr);
  ASSERT_TRUE(stacks.has_value()) << stacks.error();
  ASSERT_EQ(stacks->size(), 1u);
  EXPECT_EQ(f.state.log, std::vector<std::string>{"Field 2: 3 of 4 frames stacked, 1 could not be aligned."});
  EXPECT_EQ((*stacks)[0].name, "Field 2");
  EXPECT_EQ((*stacks)[0].image.width, 96u);
  // The book keeps the session's frame number and a line that opens with the file name. The
  // reader's own reason follows and is not fixed by the test.
  ASSERT_EQ(f.state.book.failure_frames, std::vector<std::uint64_t>{2});
  EXPECT_TRUE(f.state.book.failures[0].starts_with("light_2.fits: "));
  EXPECT_FALSE(cache_left(f.tmp.path()));
}

/// Star light above the sky in the picture's middle (8 px in from each
/// edge): the sum of every finite sample less the middle's median.
double star_light(const ImageBuf& image) {
  std::vector<float> middle;
  // Adding 8 on the left avoids subtracting from an unsigned height, which would wrap around for a
  // picture lower than 8 pixels.
  for (std::size_t y = 8; y + 8 < image.height; ++y) {
    for (std::size_t x = 8; x + 8 < image.width; ++x) {
      const float v = image.data[y * image.width + x];
      // Samples that are not finite have to go before the partial sort, because NaN breaks the
      // ordering that nth_element needs.
      if (std::isfinite(v)) middle.push_back(v);
    }
  }
  // There must be at least one finite sample in the middle, otherwise this points at the end and
  // cannot be read. A 96 x 80 picture gives up to 80 x 64 = 5120.
  auto mid = middle.begin() + static_cast<std::ptrdiff_t>(middle.size() / 2);
  std::nth_element(middle.begin(), mid, middle.end());
  const double sky = *mid;
  double sum = 0.0;
  for (const float v : middle) sum += v - sky;
  return sum;
}

TEST(OtherFields, FramesLikeTheFieldsReferenceKeepTheirBrightness) {
  // Every member shows the field reference's sky with the same noise, moved
  // by fractions of a pixel that its transform takes back: matched to the
  // reference, none may be brightened for the smoothing its resampling gave
  // its noise, so the field's stack holds the reference's star light.
  FieldSession f;
  make_field(f, 4, 0);
  // Unit matrices with a shift in the last two places. The shifts are fractions of a pixel, so the
  // frames must be interpolated, which smooths their noise.
  const AffineTransform shifts[] = {{1, 0, 0, 1, 0.5f, 0.5f}, {1, 0, 0, 1, 0.25f, 0.5f},
                                    {1, 0, 0, 1, 0.5f, 0.25f}, {1, 0, 0, 1, -0.5f, 0.5f}};
  StarField& field = f.state.star_fields->others[0];
  for (std::size_t k = 0; k < field.members.size(); ++k) {
    // The member's frame number serves as noise seed and as position in the path list, so the file
    // that make_field wrote for it is replaced.
    const std::uint64_t index = field.members[k].first;
    field.members[k].second = shifts[k];
    ts::fits::FitsFile file;
    // Stars are drawn at the opposite shift: one at x = 10 is drawn at 9.5 under a transform of
    // +0.5, which brings it back to 10.
    file.primary = ts::fits::image_hdu(star_frame(index, -shifts[k].tx, -shifts[k].ty), {.bitpix = -32, .white = 1.0});
    ASSERT_TRUE(ts::fits::write_file(f.state.align.preparation.frame_paths[index], file));
  }
  ProcessOptions options;
  // Trimming would change the size of the stack, and the 8-pixel inset would then measure a
  // different part of the sky than in the reference.
  options.trim_border = false;
  auto stacks = stack_other_fields(f.state, f.session, options, f.machine, nullptr);
  ASSERT_TRUE(stacks.has_value()) << stacks.error();
  ASSERT_EQ(stacks->size(), 1u) << ::testing::PrintToString(f.state.warnings);
  // The same seed, 1, that make_field used for frame 1, so this is the field's reference as it was
  // drawn.
  const double reference = star_light(star_frame(1));
  ASSERT_GT(reference, 0.0);
  EXPECT_NEAR(star_light((*stacks)[0].image) / reference, 1.0, 0.05);
}

TEST(OtherFields, FieldWhoseMembersAllFailIsNotStacked) {
  FieldSession f;
  // Both members are missing and only the field's reference can be read, which is not enough for a
  // stack. The call still succeeds with an empty list, so the run can go on, and the reason goes
  // to the warnings.
  make_field(f, 2, 2);
  auto stacks = stack_other_fields(f.state, f.session, ProcessOptions{}, f.machine, nullptr);
  ASSERT_TRUE(stacks.has_value());
  EXPECT_TRUE(stacks->empty());
  EXPECT_EQ(f.state.warnings, std::vector<std::string>{"Field 2 (3 frames) could not be stacked: no frames to integrate."});
  EXPECT_FALSE(cache_left(f.tmp.path()));
}

TEST(OtherFields, ShortDiskLeavesTheFieldOut) {
  FieldSession f;
  make_field(f, 2, 0);
  // Replaces the ample space set by make_field with 1000 bytes. The field is left out with a
  // warning, and the call as a whole still succeeds.
  f.machine.free_space = [](const std::string&) { return std::optional<std::uint64_t>(1000); };
  auto stacks = stack_other_fields(f.state, f.session, ProcessOptions{}, f.machine, nullptr);
  ASSERT_TRUE(stacks.has_value());
  EXPECT_TRUE(stacks->empty());
  ASSERT_EQ(f.state.warnings.size(), 1u);
  EXPECT_TRUE(f.state.warnings[0].starts_with(
      "Field 2 (3 frames) could not be stacked: not enough free disk space for its processing cache ("));
}

FieldStack field_stack(std::string name, std::uint64_t members, std::uint64_t index) {
  FieldStack f;
  f.name = std::move(name);
  // The offset gives noise seeds from 10 upwards, so the stars match those of the stack, drawn
  // with seed 1, but the noise does not.
  f.image = star_frame(index + 10);
  f.members = members;
  // The field's own reference counts as stacked on top of its members, so 0 members still make a
  // field of 1 frame.
  f.stacked = members + 1;
  // Position in the list of other fields: "Field 2" is at 0, because the reference's field is
  // "Field 1" and is not in that list.
  f.field_index = index;
  return f;
}

TEST(JoinFields, MosaicStitcherDropsAFieldOnTheReferencesOwnSky) {
  // Field 2 holds the reference's own stars at the same places: the
  // stitcher places it on top of "Field 1", so it is left out and no other
  // field remains to join.
  StackRunState state;
  state.stack = star_frame(1);
  state.star_fields = StarFieldOutcome{};
  StarField f2;
  // No members, so frame 3 is the whole field, and its name is the one expected among the
  // failures.
  f2.reference = 3;
  state.star_fields->others = {f2};
  Session session;
  session.analysis.frames.resize(4);
  for (std::size_t i = 0; i < 4; ++i) session.analysis.frames[i].file_name = fmt::format("f{}.fits", i);
  // Copied before the call so that the stack can be compared sample for sample afterwards.
  const ImageBuf before = state.stack.clone();
  StackFinish finish;
  std::vector<FieldStack> fields;
  fields.push_back(field_stack("Field 2", 0, 0));
  join_fields(state, finish, session, std::move(fields), Stitcher(mosaic_stitcher), StackMachine{});
  // Leaving out a field that shows the reference's own sky is reported in the log and is not
  // treated as a warning.
  EXPECT_TRUE(state.warnings.empty());
  ASSERT_EQ(state.log.size(), 2u);
  EXPECT_TRUE(state.log[0].starts_with("Stars found for joining the fields: Field 1 "));
  EXPECT_EQ(state.log[1], "Field 2 (1 frames) points at the reference's own sky: its frames could not be aligned to "
                          "the reference and are left out, as they were.");
  EXPECT_EQ(state.book.failures, std::vector<std::string>{"f3.fits: no matching star pattern found"});
  EXPECT_TRUE(state.stack.data == std::vector<float>(before.data));
}

TEST(JoinFields, StandInStitcherDropsAFieldOnTheReferencesSkyAndJoinsTheRest) {
  StackRunState state;
  state.stack = star_frame(1);
  state.star_fields = StarFieldOutcome{};
  StarField f2;
  f2.reference = 5;
  f2.members = {{6, AffineTransform{}}};
  StarField f3;
  f3.reference = 7;
  f3.members = {{8, AffineTransform{}}, {9, AffineTransform{}}};
  state.star_fields->others = {f2, f3};
  Session session;
  session.analysis.frames.resize(10);
  for (std::size_t i = 0; i < 10; ++i) session.analysis.frames[i].file_name = fmt::format("f{}.fits", i);
  std::vector<FieldStack> fields;
  fields.push_back(field_stack("Field 2", 1, 0));
  fields.push_back(field_stack("Field 3", 2, 1));
  int calls = 0;
  // Returns a fixed picture and checks the options it is handed. It counts its calls because
  // dropping a field must lead to a second stitch without it.
  const Stitcher stand_in = [&](std::span<const FieldPanel> panels, const StitchOptions& o)
      -> std::expected<StitchResult, std::string> {
    ++calls;
    EXPECT_EQ(o.min_overlap_stars, 10u);
    EXPECT_FLOAT_EQ(o.feather, 0.12f);
    StitchResult r;
    r.image = ImageBuf(150, 80, 1);
    std::fill(r.image.data.begin(), r.image.data.end(), 0.1f);
    for (std::size_t y = 0; y < 20; ++y) {
      // The gap is 30 x 20 = 600 pixels of 12,000, which leaves 11,400 covered. The largest full
      // rectangle is 120 x 80 = 9600, larger than 150 x 60 = 9000, and it is 84% of the covered
      // part.
      for (std::size_t x = 120; x < 150; ++x) r.image.at(0, x, y) = NAN;  // an uncovered corner
    }
    // A share of 0.8 has Field 3 dropped as lying on the reference's sky, while 0.1 lets Field 2
    // stay.
    for (const FieldPanel& p : panels) r.placed.push_back({p.name, p.name == "Field 3" ? 0.8f : 0.1f});
    r.report = "2 panels placed.";
    return r;
  };
  StackFinish finish;
  join_fields(state, finish, session, std::move(fields), stand_in, StackMachine{});
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(std::find(state.log.begin(), state.log.end(),
                        "Field 3 (3 frames) points at the reference's own sky: its frames could not be aligned to the "
                        "reference and are left out, as they were.") != state.log.end());
  // The dropped field's reference and its two members are booked together, reference first.
  EXPECT_EQ(state.book.failure_frames, (std::vector<std::uint64_t>{7, 8, 9}));
  EXPECT_EQ(state.book.failures[0], "f7.fits: no matching star pattern found");
  EXPECT_TRUE(std::find(state.log.begin(), state.log.end(), "Joined 2 of 2 fields into a 150 x 80 picture.") !=
              state.log.end());
  EXPECT_TRUE(std::find(state.log.begin(), state.log.end(), "Mosaic: 2 panels placed.") != state.log.end());
  EXPECT_EQ(state.log.back(),
            "The joined picture was cut to the largest fully covered rectangle, 120 x 80 (84% of the covered sky), so "
            "no uncovered corners remain.");
  EXPECT_EQ(state.stack.width, 120u);
  EXPECT_EQ(state.stack.height, 80u);
  // Counts the reference's own field as well: Field 1 and Field 2.
  EXPECT_EQ(finish.fields_joined, 2u);
  EXPECT_TRUE(state.warnings.empty());
}

// The same 160 stars on a 200 x 120 sky.
ImageBuf wide_star_frame(std::uint64_t seed, double dx) { return sky_frame({160, 200, 120, 77}, seed, dx, 0.0); }

// The join takes on the joined picture's road once its size is known: in a
// job that may take enough it joins, and in one that may not the fields stay
// apart and the reference's field is kept with the memory sentence as the
// reason, the stack as it was.
TEST(JoinFields, AJoinThatDoesNotFitKeepsTheReferencesField) {
  struct Case {
    const char* what;
    std::uint64_t limit;
    bool joined;
  } const cases[] = {
      {"a job that may take 4 GiB", std::uint64_t{4} << 30, true},
      {"a job that may take 1 MiB", std::uint64_t{1} << 20, false},
  };
  for (const Case& c : cases) {
    // The two functions supply the machine's memory status and the limit, so the result depends on
    // the case and not on the computer. The limit is read through a reference to the case, which
    // outlives the ledger.
    MemoryLedger ledger([] { return MemoryStatus{}; }, [&c](const MemoryStatus&) { return c.limit; });
    // The account is not passed to the join, yet the join's memory is booked on it, so it has to
    // exist before the call and remain until the check of what was reserved.
    JobMemory account(ledger);
    StackRunState state;
    state.stack = wide_star_frame(1, 0.0);
    state.star_fields = StarFieldOutcome{};
    // The stacked field below carries index 0, so the list needs one entry for it.
    state.star_fields->others.resize(1);
    const ImageBuf before = state.stack.clone();
    std::vector<FieldStack> fields;
    FieldStack east = field_stack("Field 2", 2, 0);
    east.image = wide_star_frame(20, -120.0);  // 120 px further east: two fifths of the frame shared
    fields.push_back(std::move(east));
    StackFinish finish;
    join_fields(state, finish, Session{}, std::move(fields), Stitcher(mosaic_stitcher), StackMachine{});
    if (c.joined) {
      EXPECT_TRUE(state.warnings.empty()) << c.what;
      EXPECT_EQ(finish.fields_joined, 2u) << c.what;
      EXPECT_GT(state.stack.width, before.width) << c.what;
      EXPECT_GT(account.reserved(), 0u) << c.what << ": the join's road is the job's";
      continue;
    }
    ASSERT_EQ(state.warnings.size(), 1u) << c.what;
    EXPECT_TRUE(state.warnings[0].starts_with("The fields could not be joined (the picture is ")) << state.warnings[0];
    EXPECT_NE(state.warnings[0].find("working on it would take about"), std::string::npos) << state.warnings[0];
    EXPECT_TRUE(state.warnings[0].ends_with("), so only the reference's field was kept.")) << state.warnings[0];
    // The reference's own field is still counted when the join is given up.
    EXPECT_EQ(finish.fields_joined, 1u) << c.what;
    EXPECT_TRUE(state.stack.data == std::vector<float>(before.data)) << c.what;
  }
}

TEST(JoinFields, StitcherThatLeavesOutTheReferencesField) {
  StackRunState state;
  state.stack = star_frame(1);
  const Stitcher without_reference = [](std::span<const FieldPanel> panels, const StitchOptions&)
      -> std::expected<StitchResult, std::string> {
    StitchResult r;
    // Gives back the last panel, Field 2, and names it alone as placed. The join must notice that
    // the reference's field is absent and keep the old stack with the warning about shared stars.
    r.image = panels.back().image.clone();
    r.placed.push_back({panels.back().name, 0.0f});
    return r;
  };
  std::vector<FieldStack> fields;
  fields.push_back(field_stack("Field 2", 3, 0));
  StackFinish finish;
  join_fields(state, finish, Session{}, std::move(fields), without_reference, StackMachine{});
  EXPECT_EQ(state.warnings, std::vector<std::string>{no_shared_stars_warning(1)});
  EXPECT_EQ(state.stack.width, 96u);
}

}  // namespace
}  // namespace nightloom::pipeline
