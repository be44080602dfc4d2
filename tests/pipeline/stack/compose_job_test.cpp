/*
 * Checks how single-channel files are composed into one session. Each test writes small FITS
 * pictures with chosen header cards, wraps them as channel inputs with a slot and a filter, and
 * passes them to `compose_job` together with a job. The result is either an error text or a
 * session with its analysis, its master and a report, and the tests compare those with what the
 * headers, the folder name and any session facts provide. A job may serve several calls, so a
 * cancel flag set on it stays in force for the later ones.
 */
#include "pipeline/stack/compose_job.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/fits_writer.hpp"
#include "support/temp_dir.hpp"

namespace nightloom::compose {
namespace {

namespace fs = std::filesystem;
using enum ChannelSlot;

// An empty field leaves its card out of the header, which is how the tests produce files that lack
// a fact.
struct Cards {
  std::optional<std::string> filter;
  std::optional<double> exposure;
  std::optional<std::string> telescope;
};

std::string write(const fs::path& path, float level, const Cards& cards, std::size_t w = 40) {
  namespace tf = testsupport::fits;
  fs::create_directories(path.parent_path());
  ImageBuf im(w, 30, 1);
  // A repeating pattern of eleven steps, up to 0.03, plus a slight ramp along each row keeps the
  // picture from being flat. Files of equal width differ only in `level`.
  for (std::size_t i = 0; i < im.data.size(); ++i)
    im.data[i] = level + 0.003f * static_cast<float>((i * 7) % 11) + 0.0001f * static_cast<float>(i % w);
  tf::FitsFile f;
  f.primary = tf::image_hdu(im, tf::EncodeOptions{.bitpix = -32});
  if (cards.filter) f.primary.cards.push_back({"FILTER", *cards.filter, ""});
  if (cards.exposure) f.primary.cards.push_back({"EXPTIME", *cards.exposure, ""});
  if (cards.telescope) f.primary.cards.push_back({"TELESCOP", *cards.telescope, ""});
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(tf::write_file(path, f).has_value());
  return path.string();
}

// The filter is passed separately and not read from the file, so a caller has to keep it in step
// with the FILTER card where the two should agree.
ChannelInput in(const std::string& path, ChannelSlot slot, std::optional<std::string> filter) {
  ChannelInput c;
  c.path = path;
  c.file_name = fs::path(path).filename().string();
  c.slot = slot;
  c.filter = std::move(filter);
  return c;
}

TEST(ComposeJob, SessionNameFilterSummaryAndFlags) {
  testsupport::TempDir dir;
  const fs::path m42 = dir.path() / "M42";
  const std::string ha = write(m42 / "ha.fits", 0.1f, {"Ha", 300.0, "Newt 200"});
  const std::string none = write(m42 / "x.fits", 0.2f, {std::nullopt, 120.0, std::nullopt});
  const std::string o = write(m42 / "o.fits", 0.3f, {"OIII", std::nullopt, "Other scope"});
  const std::string o2 = write(m42 / "o2.fits", 0.3f, {"OIII ", std::nullopt, std::nullopt});
  Job job("j");
  // The unused input comes first on purpose: its filter, its telescope and the file itself must
  // leave no trace in the session, although it precedes the others.
  const auto got = compose_job({in(o, unused, "OIII"), in(ha, red, "Ha"), in(none, green, std::nullopt),
                                in(o2, blue, "OIII ")},
                               true, job);
  ASSERT_TRUE(got.has_value()) << got.error();
  const Session& s = got->session;
  const SessionAnalysis& a = s.analysis;
  EXPECT_EQ(a.name, "M42");
  EXPECT_EQ(a.session_id.size(), 36u);
  // The names are joined as given, so the trailing space of "OIII " survives. The green input has
  // no filter and adds neither a name nor an empty entry.
  EXPECT_EQ(a.filter, "Ha, OIII ");
  EXPECT_EQ(a.total_files, 3u);
  EXPECT_EQ(a.usable_files, 3u);
  EXPECT_EQ(a.light_count, 3u);
  // 300 s from Ha plus 120 s from the green file; the blue file states no exposure and adds
  // nothing. The single exposure below is the 300 s of the Ha file, not a mean.
  EXPECT_EQ(a.total_exposure_sec, 420.0);
  EXPECT_EQ(a.exposure_sec, 300.0);
  EXPECT_EQ(a.telescope, "Newt 200");
  EXPECT_EQ(a.calibration, "Composed from 3 channel(s).");
  EXPECT_EQ(a.quality_label, "Composed");
  EXPECT_EQ(a.light_pollution, "Unknown");
  EXPECT_TRUE(a.is_color);
  // A negative BITPIX marks floating-point samples in FITS, and the value is carried over with its
  // sign.
  EXPECT_EQ(a.bit_depth, -32);
  EXPECT_EQ(s.active_style, Style::enhanced);
  EXPECT_FALSE(s.narrowband);  // the green input has no filter
  EXPECT_FALSE(s.ha_in_green);
  EXPECT_TRUE(s.frame_stars.empty());
  ASSERT_TRUE(s.master.has_value());
  EXPECT_EQ(s.master->channels, 3u);
  EXPECT_EQ(job.status.stage, JobStage::color);

  // Ha, OIII, OIII: narrowband; Ha in green as well.
  const auto nb = compose_job({in(ha, red, "Ha"), in(o, green, "OIII"), in(o2, blue, "OIII ")}, true, job);
  ASSERT_TRUE(nb.has_value());
  EXPECT_TRUE(nb->session.narrowband);
  EXPECT_FALSE(nb->session.ha_in_green);
  // The green input spells its filter " h-Alpha" while its file says "Ha". The leading space, the
  // case and the hyphen must not keep it from counting as narrowband or as Ha in green.
  const auto green_ha = compose_job({in(o, red, "OIII"), in(ha, green, " h-Alpha"), in(o2, blue, "OIII ")}, true, job);
  ASSERT_TRUE(green_ha.has_value());
  EXPECT_TRUE(green_ha->session.narrowband);
  EXPECT_TRUE(green_ha->session.ha_in_green);
}

// The name is that of the folder holding the file. A bare file name has no folder and the root
// directory has no name, so both fall back, as does an empty path.
TEST(ComposeJob, NamesFallBackToComposition) {
  EXPECT_EQ(composition_name("/data/M42/Ha.fits"), "M42");
  EXPECT_EQ(composition_name("Ha.fits"), "Composition");
  EXPECT_EQ(composition_name("/Ha.fits"), "Composition");
  EXPECT_EQ(composition_name(""), "Composition");
}

TEST(ComposeJob, LuminanceOnlyIsMonochromeWithoutTheLayerNote) {
  testsupport::TempDir dir;
  const std::string l = write(dir.path() / "L" / "l.fits", 0.2f, {"L", 60.0, std::nullopt});
  Job job("j");
  const auto got = compose_job({in(l, luminance, "L")}, false, job);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->session.master->channels, 1u);
  EXPECT_FALSE(got->session.analysis.is_color);
  EXPECT_TRUE(got->report.used_luminance);
  // Comparing the whole list also proves that no second warning, such as a note about the
  // luminance layer, was added.
  EXPECT_EQ(got->session.analysis.warnings,
            (std::vector<std::string>{"Only a luminance channel was assigned, so the result is monochrome."}));
}

TEST(ComposeJob, CancelAndEngineErrorsEndTheJob) {
  testsupport::TempDir dir;
  const std::string r = write(dir.path() / "r.fits", 0.2f, {"R", std::nullopt, std::nullopt});
  const std::string g = write(dir.path() / "g.fits", 0.3f, {"G", std::nullopt, std::nullopt});
  Job job("j");
  const auto lonely = compose_job({in(r, red, "R")}, true, job);
  ASSERT_FALSE(lonely.has_value());
  // One colour is too few, whereas a lone luminance channel is accepted in the test above. Only
  // the start of the message is pinned.
  EXPECT_TRUE(lonely.error().starts_with("Assign at least two colour channels."));
  // The flag is set before the call, and the two colours passed next satisfy the minimum, so the
  // cancellation is what ends this run.
  job.cancel_flag.store(true);
  const auto cancelled = compose_job({in(r, red, "R"), in(g, green, "G")}, true, job);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), "cancelled");
}

// Per-filter stacks written by the multi-filter driver carry no capture
// facts: the processed session's name, target and facts are used instead.
TEST(ComposeJob, SessionFactsWinOverFilesWithoutHeaderFacts) {
  testsupport::TempDir dir;
  const fs::path priv = dir.path() / "compose_3f2a9c";
  const std::string r = write(priv / "R.fits", 0.2f, {"R", std::nullopt, std::nullopt});
  const std::string g = write(priv / "G.fits", 0.3f, {"G", std::nullopt, "Scope in header"});
  const std::string b = write(priv / "B.fits", 0.4f, {"B", std::nullopt, std::nullopt});
  // The same inputs serve both calls, so whatever differs between the two sessions comes from the
  // facts.
  const std::vector<ChannelInput> inputs = {in(r, red, "R"), in(g, green, "G"), in(b, blue, "B")};
  Job job("j");
  const auto bare = compose_job(inputs, true, job);
  ASSERT_TRUE(bare.has_value());
  // Without facts the name is taken from the folder, even one that means nothing to the user.
  EXPECT_EQ(bare->session.analysis.name, "compose_3f2a9c");
  EXPECT_FALSE(bare->session.analysis.target.has_value());

  SessionFacts facts;
  facts.name = "M42 night one";
  facts.target = Target{"M42", "Orion Nebula", TargetKind::nebula, 0.9f, "user", std::nullopt};
  facts.telescope = "Refractor 80";
  facts.camera = "Mono cam";
  facts.date_obs = "2026-01-05T21:00:00";
  facts.site = "Backyard";
  facts.exposure_sec = 180.0;
  facts.gain = 100.0;
  facts.sensor_temp_c = -10.0;
  facts.pixel_scale_arcsec = 1.9;
  const auto got = compose_job(inputs, true, job, &facts);
  ASSERT_TRUE(got.has_value());
  const SessionAnalysis& a = got->session.analysis;
  // The name from the facts replaces the folder name, while for the telescope below the header
  // comes first. The other facts fill in because none of the three files has a card for them.
  EXPECT_EQ(a.name, "M42 night one");
  ASSERT_TRUE(a.target.has_value());
  EXPECT_EQ(a.target->id, "M42");
  EXPECT_EQ(a.target->name, "Orion Nebula");
  EXPECT_EQ(a.telescope, "Scope in header");  // a header that states it still wins
  EXPECT_EQ(a.camera, "Mono cam");
  EXPECT_EQ(a.date_obs, "2026-01-05T21:00:00");
  EXPECT_EQ(a.site, "Backyard");
  EXPECT_EQ(a.exposure_sec, 180.0);
  EXPECT_EQ(a.gain, 100.0);
  EXPECT_EQ(a.sensor_temp_c, -10.0);
  EXPECT_EQ(a.pixel_scale_arcsec, 1.9);
}

}  // namespace
}  // namespace nightloom::compose
