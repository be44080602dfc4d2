/*
 * Exercises the decisions made before frames are stacked: which frames share a field, which one is
 * the reference, how the masters are prepared and how registration progress is shown. Most tests
 * build light frame records in memory and pass a list of selected indices, so a frame's index has
 * to equal its place in the vector. The star tests feed one synthetic sky through known
 * transforms, and the expected counts follow from those transforms. In the chain test the result
 * of the field search is then handed to the registration run, which has to reuse it. The last test
 * reads a real file from a temporary folder.
 */
#include "pipeline/stack/stack_setup.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/registration_fixtures.hpp"
#include "pipeline/stack/stack_registration.hpp"

namespace nightloom::pipeline {
namespace {

// Pointing, date and score are left unset, so a test that depends on one of them must fill it in.
// The index is the position in the list, which lets the lists from all_of select these frames
// directly.
std::vector<SessionFrame> frames_named(const std::vector<std::string>& names) {
  std::vector<SessionFrame> out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    SessionFrame f;
    f.index = i;
    f.file_name = names[i];
    f.meta.width = 3000;
    f.meta.height = 2000;
    out.push_back(f);
  }
  return out;
}

// Selects every frame: all_of(4) gives 0, 1, 2, 3.
std::vector<std::uint64_t> all_of(std::size_t n) {
  std::vector<std::uint64_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

TEST(StackSetup, FieldsByNameAndPointing) {
  // Three frames never form fields.
  {
    // One name holds "mosaic" on purpose: a split by name would have something to work on here, so
    // it is the frame count alone that prevents it.
    const auto frames = frames_named({"a_mosaic.fits", "b.fits", "c.fits"});
    EXPECT_FALSE(fields_by_pointing(frames, all_of(3)).main_field.has_value());
  }
  // Four without pointing, two named "mosaic": the two plain ones win the tie.
  {
    // The two spellings of "mosaic" differ in case and both have to count, which makes it 2
    // against 2.
    const auto frames = frames_named({"Mosaic_1.fits", "light_1.fits", "MOSAIC_2.fits", "light_2.fits"});
    const auto split = fields_by_pointing(frames, all_of(4));
    ASSERT_TRUE(split.main_field.has_value());
    EXPECT_EQ(*split.main_field, (std::vector<std::uint64_t>{1, 3}));
    EXPECT_EQ(split.note,
              "2 of 4 frames point at another part of the sky (a mosaic panel or a second field), so the reference "
              "is taken from the 2 that share one field.");
  }
  // Every frame within the radius and none named "mosaic": no split, no note.
  {
    auto frames = frames_named({"a.fits", "b.fits", "c.fits", "d.fits"});
    for (std::size_t i = 0; i < 4; ++i) {
      // Right ascension runs from 83.80 to 83.83, a spread of 0.03 degrees, far inside the radius.
      frames[i].meta.ra_deg = 83.8 + 0.01 * static_cast<double>(i);
      frames[i].meta.dec_deg = -5.4;
    }
    const auto split = fields_by_pointing(frames, all_of(4));
    EXPECT_FALSE(split.main_field.has_value());
    EXPECT_FALSE(split.note.has_value());
  }
  // Five frames near one pointing and two a degree away (radius 0.25 deg).
  {
    auto frames = frames_named({"a", "b", "c", "d", "e", "f", "g"});
    for (std::size_t i = 0; i < 7; ++i) {
      // Frames 0 to 4 lie between 10.00 and 10.04, frames 5 and 6 at 11.0. At declination 20 that
      // degree of right ascension shrinks to about 0.94 degrees on the sky, still well outside the
      // radius.
      frames[i].meta.ra_deg = i < 5 ? 10.0 + 0.01 * static_cast<double>(i) : 11.0;
      frames[i].meta.dec_deg = 20.0;
    }
    const auto split = fields_by_pointing(frames, all_of(7));
    ASSERT_TRUE(split.main_field.has_value());
    EXPECT_EQ(*split.main_field, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
    // A non-finite or out-of-range coordinate is no pointing: the name split
    // is tried, which finds nothing.
    frames[3].meta.dec_deg = std::numeric_limits<double>::quiet_NaN();
    // One unusable coordinate among seven is enough to give up the split by pointing for the whole
    // set, even though the other six frames would still separate.
    EXPECT_FALSE(fields_by_pointing(frames, all_of(7)).main_field.has_value());
    // Declination ends at 90 degrees, so 95 is finite but still no position.
    frames[3].meta.dec_deg = 95.0;
    EXPECT_FALSE(fields_by_pointing(frames, all_of(7)).main_field.has_value());
  }
}

TEST(StackSetup, ReferenceChoiceAndTargetKind) {
  auto frames = frames_named({"a", "b", "c", "d"});
  // Frames 1 and 2 tie at the top, and frame 0 is the worst, so that choosing it can only come
  // from an explicit request.
  const float scores[] = {50, 80, 80, 60};
  for (std::size_t i = 0; i < 4; ++i) frames[i].quality.score = scores[i];
  ProcessOptions options;
  EXPECT_EQ(choose_reference(frames, all_of(4), std::nullopt, options), 2u);  // later frame wins the tie
  // With a candidate list only its frames compete: 50 against 60 gives frame 3, although both
  // frames with 80 are selected.
  EXPECT_EQ(choose_reference(frames, all_of(4), std::vector<std::uint64_t>{0, 3}, options), 3u);
  // A requested frame that is selected wins over every score, here with the lowest one.
  options.reference_frame = 0;
  EXPECT_EQ(choose_reference(frames, all_of(4), std::nullopt, options), 0u);
  options.reference_frame = 9;  // not selected: ignored
  EXPECT_EQ(choose_reference(frames, all_of(4), std::nullopt, options), 2u);
  EXPECT_EQ(reference_note(frames[2]), "Reference frame: c (quality 80)");

  Session session;
  options.target_kind = TargetKind::planetaryNebula;
  // The session has no target yet, so this call has to create one from the chosen kind, with full
  // confidence.
  apply_target_kind(session, options);
  ASSERT_TRUE(session.analysis.target.has_value());
  EXPECT_EQ(session.analysis.target->id, "planetarynebula");
  EXPECT_EQ(session.analysis.target->name, "Planetary nebula");
  EXPECT_EQ(session.analysis.target->source, "chosen in the app");
  EXPECT_EQ(session.analysis.target->confidence, 1.0f);
  // Stands for a name that was already known: a second choice of kind must change the kind and
  // keep this name.
  session.analysis.target->name = "M 57";
  options.target_kind = TargetKind::galaxy;
  apply_target_kind(session, options);
  EXPECT_EQ(session.analysis.target->name, "M 57");
  EXPECT_EQ(working_kind(session), TargetKind::galaxy);
}

TEST(StackSetup, FlatPreparationAndCalibrationNote) {
  calibrate::CalibrationMasters masters;
  EXPECT_EQ(calibration_note(masters), "No calibration frames detected. Continuing with light-frame optimization.");
  ImageBuf flat(2, 2, 2);
  // The buffer is stored plane after plane: the first four values are plane 0, the last four plane
  // 1.
  const float values[] = {2.1f, 3.1f, 4.1f, 5.1f, 1.1e-7f, 1.1e-7f, 1.1e-7f, 1.1e-7f};
  std::copy(std::begin(values), std::end(values), flat.data.begin());
  ImageBuf bias(2, 2, 2);
  std::fill(bias.data.begin(), bias.data.end(), 0.1f);
  // Plane 1 gets its own tiny bias, so that the flat stays positive there after subtraction yet is
  // too faint to divide by.
  bias.data[4] = bias.data[5] = bias.data[6] = bias.data[7] = 1e-8f;
  masters.flat = std::move(flat);
  masters.bias = std::move(bias);
  // The bias has to be in place before this call, since it is subtracted from the flat before the
  // median is taken.
  prepare_flat(masters);
  // Plane 0 after the bias: 2, 3, 4, 5, upper median 4. Plane 1: 1e-7, not normalised.
  EXPECT_FLOAT_EQ(masters.flat->data[0], (2.1f - 0.1f) / (4.1f - 0.1f));
  // This sample is the median itself, 4.1 - 0.1 = 4, so it becomes exactly one.
  EXPECT_FLOAT_EQ(masters.flat->data[2], 1.0f);
  // The faint plane still loses its bias; only the division is left out.
  EXPECT_FLOAT_EQ(masters.flat->data[4], 1.1e-7f - 1e-8f);
  EXPECT_EQ(calibration_note(masters), "Calibrated with bias, flats.");
}

TEST(StackSetup, TimeOrderNeedsEveryDate) {
  auto frames = frames_named({"a", "b", "c"});
  frames[0].meta.date_obs = "2024-03-02T01:00:00";
  frames[1].meta.date_obs = "2024-03-01T23:00:00";
  frames[2].meta.date_obs = "2024-03-01T23:00:00";
  // Frames 1 and 2 share a time and keep their index order; frame 0 was taken two hours later,
  // after midnight.
  EXPECT_EQ(time_order(frames, all_of(3)), (std::vector<std::uint64_t>{1, 2, 0}));
  // A single date that cannot be read makes the times useless for the whole set, so the result
  // falls back to index order, whatever order the selection came in.
  frames[2].meta.date_obs = "late";
  EXPECT_EQ(time_order(frames, std::vector<std::uint64_t>{2, 0, 1}), (std::vector<std::uint64_t>{0, 1, 2}));
}

TEST(StackSetup, TwoFieldsWithoutPointingMoveTheReferenceToTheLargerField) {
  // 10 frames of one sky (with the best frame) and 16 of another.
  constexpr std::size_t w = 800, h = 600;
  // The two skies differ only in the last argument, which gives them unrelated star patterns: a
  // frame of one finds no match in the other.
  const auto sky_a = test::sky_around(w, h, 40, 70, 3.0, 11);
  const auto sky_b = test::sky_around(w, h, 40, 70, 3.0, 12);
  std::vector<SessionFrame> frames;
  std::vector<std::vector<stars::StarRecord>> lists;
  for (std::size_t i = 0; i < 26; ++i) {
    const bool first = i < 10;
    // The three remainders repeat together only after 60 frames, so no two of the 26 frames are
    // placed alike and each match has a real transform to find.
    const auto map = testsupport::Affine::similarity(3.0 * static_cast<double>(i % 5), -2.0 * static_cast<double>(i % 4),
                                                     0.3 * static_cast<double>(i % 3), 1.0, w / 2.0, h / 2.0);
    std::vector<testsupport::Star> seen;
    for (const auto& s : testsupport::transform_stars(first ? sky_a : sky_b, map)) {
      // Stars moved past the edge are dropped, as a camera would not record them, so the lists
      // overlap only in part.
      if (s.x >= 0 && s.y >= 0 && s.x < w && s.y < h) seen.push_back(s);
    }
    lists.push_back(test::star_records(seen));
    SessionFrame f;
    f.index = i;
    f.file_name = fmt::format("light{:02}.fits", i);
    // The best score goes to frame 4, in the smaller field; the rest stay between 60 and 66.
    // Choosing by score alone therefore starts in the wrong field.
    f.quality.score = i == 4 ? 95.0f : 60.0f + static_cast<float>(i % 7);
    frames.push_back(f);
  }
  const auto selected = all_of(26);
  ProcessOptions options;
  // There are no coordinates and no telling names, so only the star patterns can separate the
  // fields below.
  EXPECT_FALSE(fields_by_pointing(frames, selected).main_field.has_value());
  const std::uint64_t best = choose_reference(frames, selected, std::nullopt, options);
  ASSERT_EQ(best, 4u);
  std::uint64_t calls = 0;
  // The false says that the reference was not the user's choice, which allows the search to move
  // it to the larger field.
  const auto out = discover_star_fields(frames, lists, selected, best, w, h, false,
                                        [&](std::uint64_t, std::uint64_t) { ++calls; });
  // 25 is one report for each frame other than the starting reference; further matching may add
  // more.
  EXPECT_GE(calls, 25u);
  EXPECT_GE(out.reference, 10u);
  // The reference is not listed among its own members: 16 frames make 15 members here, and the 10
  // of the other field make 9 below.
  EXPECT_EQ(out.main.members.size(), 15u);
  ASSERT_EQ(out.others.size(), 1u);
  // The frame that lost the main role still serves as the reference of its own field.
  EXPECT_EQ(out.others[0].reference, 4u);
  EXPECT_EQ(out.others[0].members.size(), 9u);
  ASSERT_EQ(out.notes.size(), 2u);
  EXPECT_EQ(out.notes[0],
            "The best frame shares its sky with only 10 frames, while 16 frames share another pointing, so the "
            "reference is taken from that larger field instead.");
  EXPECT_EQ(out.notes[1],
            "The frames cover 2 fields: 16 frames share the reference's sky and 10 belong to 1 other pointing, found "
            "from the star patterns themselves. Each field is stacked on its own and the stacks are joined.");
  // The user's reference stays, with the same fields.
  const auto kept = discover_star_fields(frames, lists, selected, best, w, h, true);
  EXPECT_EQ(kept.reference, 4u);
  EXPECT_EQ(kept.main.members.size(), 9u);
  ASSERT_EQ(kept.notes.size(), 1u);
  // With the reference fixed in the smaller field, all 16 frames of the other sky count as
  // refused.
  EXPECT_EQ(kept.refused.size(), 16u);
}

// Frames whose scale drifts out of the field match's window against the
// reference still match their neighbours in time: the chain rescue links
// them before any other field is looked for, as long as their footprint
// covers at least half of the reference frame.
TEST(StackSetup, ChainRescueBeforeOtherFields) {
  constexpr std::size_t w = 800, h = 600, n = 9;
  const auto sky = test::sky_around(w, h, 60, 90, 3.0, 21);
  std::vector<SessionFrame> frames;
  std::vector<std::vector<stars::StarRecord>> lists;
  for (std::size_t i = 0; i < n; ++i) {
    // Each frame 5 % larger than the one before: 1.05^4 is beyond the
    // match's 1.18, and 1.05^-16 covers less than half the reference.
    const double scale = std::pow(1.05, static_cast<double>(i));
    // The scale grows about the image centre. Frame 3 is at 1.05^3 = 1.158, inside the window of
    // 1.18, and frame 4 at 1.216 is outside, so frames 1 to 3 match directly and the rest need the
    // chain.
    const auto map = testsupport::Affine::similarity(0.0, 0.0, 0.0, scale, w / 2.0, h / 2.0);
    std::vector<testsupport::Star> seen;
    for (const auto& s : testsupport::transform_stars(sky, map)) {
      if (s.x >= 0 && s.y >= 0 && s.x < w && s.y < h) seen.push_back(s);
    }
    lists.push_back(test::star_records(seen));
    SessionFrame f;
    f.index = i;
    f.file_name = fmt::format("zoom{:02}.fits", i);
    f.quality.score = i == 0 ? 90.0f : 50.0f;
    frames.push_back(f);
  }
  const auto selected = all_of(n);
  const auto out = discover_star_fields(frames, lists, selected, 0, w, h, false);
  ASSERT_TRUE(out.chain.has_value());
  EXPECT_EQ(out.chain->refused, 5u);  // frames 4 to 8
  EXPECT_EQ(out.chain->linked, 4u);   // frame 8's footprint is too small
  EXPECT_EQ(out.reference, 0u);
  std::vector<std::uint64_t> members;
  for (const auto& [index, t] : out.main.members) members.push_back(index);
  // Area goes with the square of the scale: frame 7 covers 1.05^-14 = 0.505 of the reference and
  // is just kept, frame 8 covers 0.458 and is dropped.
  EXPECT_EQ(members, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7}));
  ASSERT_EQ(out.refused.size(), 1u);
  EXPECT_EQ(out.refused[0].first, 8u);
  // Frame 8 stays refused; a single leftover frame does not become a field of its own.
  EXPECT_TRUE(out.others.empty());
  ASSERT_EQ(out.diagnostics.size(), 2u);
  // The elapsed time in the middle varies from run to run, so only the two ends of the line are
  // compared.
  EXPECT_TRUE(out.diagnostics[0].starts_with("chain rescue: 5 refused, 4 linked, ")) << out.diagnostics[0];
  EXPECT_TRUE(out.diagnostics[0].ends_with(" s")) << out.diagnostics[0];
  EXPECT_TRUE(out.diagnostics[1].starts_with("fields: ")) << out.diagnostics[1];
  // This size includes the reference, unlike the member list: 7 members and the reference make 8.
  EXPECT_TRUE(out.diagnostics[1].ends_with(" s, 1 fields, sizes [8]")) << out.diagnostics[1];

  // The run's registration takes the step's rescue as its own: its note,
  // no second rescue, and the correlation fallback on.
  RegistrationInput in;
  in.frames = frames;
  in.star_lists = lists;
  in.run_frames = selected;
  in.reference = 0;
  in.width = w;
  in.height = h;
  // Only a pointer is handed over, so the result of the field search has to outlive the
  // registration call.
  in.field_step = &out;
  in.field_step_chained = true;
  const RegistrationOutcome reg = register_run(in);
  EXPECT_TRUE(reg.chained);
  EXPECT_TRUE(reg.correlation);
  // Frame 6 was too large to match the reference directly; its state shows that a link through the
  // chain counts as a match.
  EXPECT_EQ(reg.table[6].state, RegistrationEntry::State::matched);
  EXPECT_EQ(reg.table[8].state, RegistrationEntry::State::refused);
  ASSERT_EQ(reg.notes.size(), 1u);
  EXPECT_EQ(reg.notes[0],
            "Star matching refused 5 of 8 frames against the reference, so each was matched to its nearest frame in "
            "time and chained to the reference: 4 more frames aligned (4 settled on the reference's own stars).");

  // A reference the user chose turns the rescue off.
  const auto kept = discover_star_fields(frames, lists, selected, 0, w, h, true);
  EXPECT_FALSE(kept.chain.has_value());
  // Without the rescue frames 4 to 8 all stay refused, including the four it could have linked.
  EXPECT_EQ(kept.refused.size(), 5u);
  EXPECT_EQ(kept.diagnostics.size(), 1u);
}

}  // namespace
}  // namespace nightloom::pipeline

namespace nightloom::pipeline {
namespace {

// The expected values follow 100 x (k / 2) / (k + 10) for k reports and 10 frames, so the share of
// the matches approaches 50 percent without reaching it, however many calls follow.
TEST(StackSetup, RegistrationProgressKeepsCountingAcrossCalls) {
  Job job("job");
  RegistrationProgress progress(&job, 10);
  auto cb = progress.callback();
  for (std::uint64_t d = 1; d <= 10; ++d) cb(d, 10);
  EXPECT_FLOAT_EQ(job.status.progress, 25.0f);  // 100 x 5 / 20
  // The count inside the call drops from 10 to 1, but the bar must not fall back: it goes from 25
  // to about 26.2.
  cb(1, 3);  // the next call of the same stage: k = 11
  EXPECT_FLOAT_EQ(job.status.progress, static_cast<float>(100.0 * 5.5 / 21.0));
}

// The field matches leave the frame counts to the per-frame pass of the same
// stage, which counts every frame, the reference first: the counter never
// shows "13 of 13" and then "1 of 14".
TEST(StackSetup, RegistrationProgressLeavesTheFrameCountsToThePass) {
  Job job("job");
  set_job_stage(job, JobStage::registering);
  RegistrationProgress progress(&job, 14);
  auto cb = progress.callback();
  // 14 frames need 13 matches, because the reference is not matched with itself.
  for (std::uint64_t d = 1; d <= 13; ++d) {
    cb(d, 13);
    EXPECT_EQ(job.status.files_processed, 0u) << d;
    EXPECT_EQ(job.status.total_files, 0u) << d;
  }
  // Announcing the total already counts the reference as done, hence 1 of 14 before any other
  // frame.
  set_job_files(job, 14);
  EXPECT_EQ(job.status.files_processed, 1u);
  EXPECT_EQ(job.status.total_files, 14u);
  EXPECT_GT(job.status.progress, 0.0f);  // the pass goes on from the matches' share
}

}  // namespace
}  // namespace nightloom::pipeline

#include "support/fits_writer.hpp"
#include "support/temp_dir.hpp"

namespace nightloom::pipeline {
namespace {

TEST(StackSetup, ReadingTheReferenceDropsMismatchedMastersAndCalibrates) {
  testsupport::TempDir dir;
  ImageBuf light(64, 48, 1);
  for (std::size_t i = 0; i < light.data.size(); ++i) light.data[i] = 0.2f + 0.001f * static_cast<float>(i % 50);
  testsupport::fits::FitsFile file;
  // A bitpix of -32 means 32-bit floating point in FITS, so the samples are not rounded to
  // integers and the calibrated value can be checked closely.
  file.primary = testsupport::fits::image_hdu(light, {.bitpix = -32, .white = 1.0});
  ASSERT_TRUE(testsupport::fits::write_file(dir.file("ref.fits"), file).has_value());

  PreparationContext preparation;
  // The first path is never written, which makes index 0 a failing read; index 1 is the real file.
  preparation.frame_paths = {dir.file("missing.fits").string(), dir.file("ref.fits").string()};
  preparation.load_options = WhitePointHint::fixed(1.0f);
  ImageBuf dark(64, 48, 1);
  std::fill(dark.data.begin(), dark.data.end(), 0.1f);
  preparation.calibration.dark = std::move(dark);
  // Half the size of the light in both directions, so it cannot be applied to it.
  preparation.calibration.flat = ImageBuf(32, 24, 1);
  std::vector<std::string> log, warnings;
  ProcessOptions options;

  const auto missing = read_reference(preparation, 0, TargetKind::galaxy, options, log, warnings);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("Could not read the reference frame: ")) << missing.error();
  EXPECT_TRUE(log.empty());

  const auto ref = read_reference(preparation, 1, TargetKind::galaxy, options, log, warnings);
  ASSERT_TRUE(ref.has_value()) << ref.error();
  const std::string mismatch =
      "The flats are 32x24 with 1 channel, the lights 64x48 with 1: not the same sensor setup, so they were not "
      "applied. Reshoot them at the lights' resolution and mode.";
  // The mismatch goes to both lists, and the log then names only darks, since the flat is already
  // gone when the calibration note is made. That the warning appears at all shows that the failed
  // read before it left the flat in place.
  EXPECT_EQ(warnings, std::vector<std::string>{mismatch});
  EXPECT_EQ(log, (std::vector<std::string>{mismatch, "Calibrated with darks."}));
  // The flat is removed from the preparation itself, so later reads with the same preparation do
  // not meet it again.
  EXPECT_FALSE(preparation.calibration.flat.has_value());
  // Sample 7 holds 0.207, and subtracting the dark leaves 0.107 with no division by a flat.
  EXPECT_NEAR(ref->image.data[7], 0.2f + 0.007f - 0.1f, 1e-6f);
  EXPECT_FALSE(ref->ground_mask.has_value());
  // The statistics describe the image after calibration, not the one on disk.
  EXPECT_EQ(ref->stats, level_and_spread(ref->image));
}

}  // namespace
}  // namespace nightloom::pipeline
