#include "pipeline/planetary/planetary_jobs.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/pixels/geometry.hpp"
#include "engine/planetary/stack_framing.hpp"
#include "pipeline/planetary/capture_session.hpp"
#include "pipeline/finish/reframe.hpp"
#include "support/ffmpeg_cli.hpp"
#include "support/planet_capture.hpp"
#include "support/planet_scene.hpp"
#include "support/temp_dir.hpp"
#include "video/ser.hpp"

namespace nightloom::pipeline {
namespace {

namespace ts = testsupport;

TEST(PlanetaryJobs, SubjectFlagsComeFromTheSession) {
  struct Case {
    const char* target;
    bool solar;
    bool mark;
    bool lunar, gas_giant, lunar_surface;
  };
  const Case cases[] = {
      {"The Moon", false, false, true, false, true},
      {"Saturn", false, true, false, true, true},
      {"Jupiter", false, false, false, true, false},
      {"The Sun", true, true, false, false, false},
      {"Mars", false, false, false, false, false},
  };
  for (const Case& c : cases) {
    Session s;
    s.analysis.target = Target{};
    s.analysis.target->name = c.target;
    s.lunar_surface = c.mark;
    PlanetaryOptions o;
    o.lunar = !c.lunar;  // what the page sent is replaced
    o.gas_giant = !c.gas_giant;
    if (c.solar) o.solar_palette = SolarPalette::whiteLight;
    adapt_subject(s, o);
    EXPECT_EQ(o.lunar, c.lunar) << c.target;
    EXPECT_EQ(o.gas_giant, c.gas_giant) << c.target;
    EXPECT_EQ(o.lunar_surface, c.lunar_surface) << c.target;
  }
}

// Frame i: 100 bright pixels, 5 i of them at full scale (clipped), the rest
// at half scale; its clipped share is i / 20.
std::vector<ImageBuf> clipped_frames(std::size_t n) {
  std::vector<ImageBuf> frames;
  for (std::size_t i = 0; i < n; ++i) {
    ImageBuf f(20, 20, 1);
    for (std::size_t k = 0; k < 100; ++k) f.data[k] = k < 5 * i ? 1.0f : 0.5f;
    frames.push_back(std::move(f));
  }
  return frames;
}

TEST(PlanetaryJobs, ClippedShareIsTheUpperMedianOfTheSampledFrames) {
  ts::TempDir dir;
  for (std::size_t n : {11u, 10u}) {
    const auto path = dir.file("clip.ser");
    ts::write_planet_ser(path, clipped_frames(n), 8, false);
    auto source = video::open_ser(path.string());
    ASSERT_TRUE(source.has_value());
    std::vector<PlanetaryFrameGrade> grades(n);
    for (std::size_t i = 0; i < n; ++i) {
      grades[i].index = n - 1 - i;  // grade order need not be frame order
      grades[i].selected = true;
    }
    EXPECT_FLOAT_EQ(stack_clipped_share(*source, grades), 0.25f) << n;  // the sixth smallest
    for (auto& g : grades) g.selected = false;
    EXPECT_EQ(stack_clipped_share(*source, grades), 0.0f);
  }
}

TEST(PlanetaryJobs, ColourEdgesAreTrimmedOnlyForRealOffsets) {
  ImageBuf stack(64, 48, 3);
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t y = 0; y < 48; ++y) stack.data[c * 64 * 48 + y * 64 + 0] = 0.5f;  // left column bright
  }
  const std::array<std::array<float, 2>, 3> small{{{0.1f, 0.0f}, {0.0f, 0.0f}, {-0.15f, 0.1f}}};
  EXPECT_FALSE(colour_edge_trim(stack, small).has_value());
  const std::array<std::array<float, 2>, 3> large{{{1.5f, 0.0f}, {0.0f, 0.0f}, {-0.5f, NAN}}};
  const auto r = colour_edge_trim(stack, large);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (planetary::CropRect{3, 0, 64, 48}));  // a = ceil(1.5) + 1
  ImageBuf grey(64, 48, 1);
  EXPECT_FALSE(colour_edge_trim(grey, large).has_value());
  ImageBuf dark(64, 48, 3);
  EXPECT_FALSE(colour_edge_trim(dark, large).has_value());
}

TEST(PlanetaryJobs, NonPlanetarySessionsAreRefusedUnchanged) {
  Session s;
  s.analysis.session_id = "deep";
  Job job("job");
  const auto stacked = stack_video_job(s, PlanetaryOptions{}, job);
  ASSERT_FALSE(stacked.has_value());
  EXPECT_EQ(stacked.error(), "This is not a planetary session.");
  EXPECT_FALSE(s.planetary_options.has_value());
  const auto resharpened = resharpen_job(s, PlanetaryOptions{}, job);
  ASSERT_FALSE(resharpened.has_value());
  EXPECT_EQ(resharpened.error(), "This is not a planetary session.");
  EXPECT_EQ(video_frame_job(s, 0, 1400).error(), "This is not a planetary session.");
}

Session analysed_video(const ts::TempDir& dir, std::size_t frames) {
  ts::PlanetScene scene = ts::disc_scene(48, 40, 14);
  scene.planet.band_count = 4;
  scene.noise_sigma = 0.01;
  ts::PlanetVideoOptions options;
  options.frame_count = frames;
  const auto path = dir.file("Jupiter.ser");
  ts::write_planet_ser(path, ts::render_planet_video(96, 80, 1, scene, options).frames, 8, false);
  Job job("analysis");
  auto session = open_video_session(path.string(), job);
  EXPECT_TRUE(session.has_value()) << session.error();
  return std::move(*session);
}

TEST(PlanetaryJobs, NeverStackedSessionAsksForAStackAndKeepsItsOptions) {
  ts::TempDir dir;
  Session s = analysed_video(dir, 6);
  Job job("resharpen");
  const auto r = resharpen_job(s, PlanetaryOptions{}, job);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Stack the video first.");
  EXPECT_FALSE(s.planetary_options.has_value());
  // One frame past the end is out of range.
  EXPECT_EQ(video_frame_job(s, 6, 0).error(), "frame 6 is out of range (the video has 6 frames)");
  EXPECT_TRUE(video_frame_job(s, 5, 0)->starts_with("data:image/png;base64,"));
}

TEST(PlanetaryJobs, CancelledStackKeepsTheNewSelection) {
  ts::TempDir dir;
  Session s = analysed_video(dir, 8);
  for (auto& g : s.planetary->grades) g.selected = false;
  Job job("stack");
  job.cancel_flag = true;
  PlanetaryOptions o;
  o.keep_fraction = 0.5f;
  const auto r = stack_video_job(s, o, job);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "cancelled");
  std::size_t selected = 0;
  for (const auto& g : s.planetary->grades) selected += g.selected ? 1 : 0;
  EXPECT_EQ(selected, 4u);
  EXPECT_FALSE(s.planetary_stack_picture.has_value());
}

// A video that cannot be opened is refused with a sentence that names it.
TEST(PlanetaryJobs, AVideoThatCannotBeOpenedIsNamed) {
  ts::TempDir dir;
  std::ofstream(dir.file("empty.ser"), std::ios::binary).flush();
  std::ofstream(dir.file("notes.avi"), std::ios::binary) << std::string(300, 'x');
  Job job("analysis");
  EXPECT_EQ(open_video_session(dir.file("empty.ser").string(), job).error(),
            "empty.ser could not be read: the file is empty");
  EXPECT_EQ(open_video_session(dir.file("notes.avi").string(), job).error(),
            "notes.avi could not be read: this is not a SER or AVI file");
}

TEST(PlanetaryJobs, Mp4InCapitalsIsConvertedLossyAndCanBeCancelled) {
  ASSERT_TRUE(ts::have_ffmpeg()) << "ffmpeg is missing: install tools/deps.d (./dev.sh)";
  ts::TempDir dir;
  const std::string clip = dir.file("Jupiter.MP4").string();
  ASSERT_TRUE(ts::run_ffmpeg(fmt::format(
      "-f lavfi -i color=c=black:s=320x240:r=10:d=1 -f lavfi -i color=c=white:s=40x40:r=10 "
      "-filter_complex '[0][1]overlay=x=100:y=80:shortest=1' -c:v libx264 -preset ultrafast "
      "-crf 10 -pix_fmt yuv420p -f mp4 {}",
      ts::shell_quote(clip))));
  const char* saved = std::getenv("NIGHTLOOM_CACHE_DIR");
  const std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("NIGHTLOOM_CACHE_DIR", dir.file("cache").c_str(), 1);
  // Cancelled before it starts: the conversion stops and nothing is made.
  Job cancelled("cancelled");
  cancelled.cancel_flag = true;
  const auto stopped = analyze_video_job(clip, cancelled);
  Job job("analysis");
  auto session = analyze_video_job(clip, job);
  if (keep) ::setenv("NIGHTLOOM_CACHE_DIR", keep->c_str(), 1);
  else ::unsetenv("NIGHTLOOM_CACHE_DIR");
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(job_failure_answer(cancelled, stopped.error()), "Cancelled.");
  ASSERT_TRUE(session.has_value()) << session.error();
  ASSERT_TRUE(session->video.has_value());
  EXPECT_TRUE(session->video->info.lossy);
  EXPECT_EQ(session->video->info.frame_count, 10u);
  EXPECT_EQ(session->source_paths, std::vector<std::string>{clip});
}

TEST(PlanetaryJobs, OneFrameSourceIsFinishedWithTheWaveletsAlone) {
  ts::TempDir dir;
  Session s = analysed_video(dir, 1);
  Job job("stack");
  const auto stacked = stack_video_job(s, PlanetaryOptions{}, job);
  ASSERT_TRUE(stacked.has_value()) << stacked.error();
  EXPECT_EQ(s.picture_source, 5);
  EXPECT_EQ(stacked->planetary.frames_total, 1u);
  EXPECT_EQ(stacked->result.stack_reason, "Kept the sharpest 100% of 1 frames and averaged them.");
  EXPECT_EQ(stacked->result.color_method, "channel alignment applied");
  // The master is the wavelet step of the stored stack, cropped round the planet.
  ASSERT_TRUE(s.planetary_stack_picture && s.planetary_options && s.master);
  const ImageBuf expected =
      planetary::apply_wavelets(planetary::auto_crop(*s.planetary_stack_picture, *s.planetary_options),
                                *s.planetary_options);
  EXPECT_EQ(s.planetary_options->gas_giant, true);  // the target is Jupiter
  Job again("resharpen");
  ASSERT_TRUE(resharpen_job(s, *s.planetary_options, again).has_value());
  EXPECT_EQ(s.picture_source, 5);
  EXPECT_EQ(s.master->width, expected.width);
  EXPECT_EQ(s.master->data, expected.data);
}

// The stack and its noise companion stay with the session, so that
// re-sharpening with the options the stack used gives the same master again,
// and the outcome the job hands back carries no second companion.
TEST(PlanetaryJobs, ResharpeningWithTheStacksOptionsGivesTheSameMaster) {
  ts::TempDir dir;
  Session s = analysed_video(dir, 12);
  Job job("stack");
  const auto stacked = stack_video_job(s, PlanetaryOptions{}, job);
  ASSERT_TRUE(stacked.has_value()) << stacked.error();
  ASSERT_TRUE(s.planetary_stack_picture && s.planetary_result && s.master);
  ASSERT_TRUE(s.planetary_result->companion.has_value());
  EXPECT_EQ(s.planetary_result->companion->width, s.planetary_stack_picture->width);
  EXPECT_FALSE(stacked->planetary.companion.has_value());
  const std::vector<float> master = s.master->data;
  const std::vector<float> stack = s.planetary_stack_picture->data;
  Job again("resharpen");
  ASSERT_TRUE(resharpen_job(s, *s.planetary_options, again).has_value());
  EXPECT_EQ(s.master->data, master);
  EXPECT_EQ(s.planetary_stack_picture->data, stack);
}

// A lossless close view of a textured surface filling a 1000-pixel-wide
// frame, named so that no body is read from it: the analysis chooses the
// lunar preset, and the session carries the lunar-surface mark into the
// stack whatever the page sent; a solar palette overrides the mark, and a
// planet capture has no mark.
TEST(PlanetaryJobs, LunarSurfaceMarkComesFromTheAnalysis) {
  ts::TempDir dir;
  ts::TexturedScene scene;
  scene.width = 1000;
  scene.height = 120;
  const ts::SceneTexture texture = ts::make_texture(scene);
  std::vector<ImageBuf> frames;
  for (int k = 0; k < 3; ++k) {
    frames.push_back(ts::render_surface_frame(texture, {.shift_x = 0.5 * k, .blur_sigma_px = 1.0}));
  }
  const auto path = dir.file("Copernicus.ser");
  ts::write_planet_ser(path, frames, 8, false);
  Job analysis("analysis");
  auto opened = open_video_session(path.string(), analysis);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  Session& s = *opened;
  ASSERT_TRUE(s.analysis.target.has_value());
  EXPECT_EQ(s.analysis.target->name, "Copernicus");
  EXPECT_TRUE(s.lunar_surface);

  PlanetaryOptions sent;
  sent.lunar_surface = false;
  Job job("stack");
  const auto stacked = stack_video_job(s, sent, job);
  ASSERT_TRUE(stacked.has_value()) << stacked.error();
  ASSERT_TRUE(s.planetary_options.has_value());
  EXPECT_TRUE(s.planetary_options->lunar_surface);
  EXPECT_FALSE(s.planetary_options->lunar);

  PlanetaryOptions solar = sent;
  solar.solar_palette = SolarPalette::hydrogenAlpha;
  Job again("resharpen");
  ASSERT_TRUE(resharpen_job(s, solar, again).has_value());
  EXPECT_FALSE(s.planetary_options->lunar_surface);

  EXPECT_FALSE(analysed_video(dir, 4).lunar_surface);  // a Jupiter disc in a dark sky
}

// The session keeps the stack's size after the job's crops with the stack;
// re-sharpening leaves it alone.
TEST(PlanetaryJobs, StackedSizeIsKeptInTheSession) {
  ts::TempDir dir;
  Session s = analysed_video(dir, 6);
  EXPECT_FALSE(stacked_size(s).has_value());
  Job job("stack");
  const auto stacked = stack_video_job(s, PlanetaryOptions{}, job);
  ASSERT_TRUE(stacked.has_value()) << stacked.error();
  ASSERT_TRUE(s.planetary_stack_picture.has_value());
  const auto size = stacked_size(s);
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ((*size)[0], s.planetary_stack_picture->width);
  EXPECT_EQ((*size)[1], s.planetary_stack_picture->height);
  EXPECT_EQ((*size)[0], stacked->planetary.width);
  EXPECT_EQ((*size)[1], stacked->planetary.height);
  PlanetaryOptions sharper = *s.planetary_options;
  sharper.wavelets.layers[0] = 20.0f;
  Job again("resharpen");
  ASSERT_TRUE(resharpen_job(s, sharper, again).has_value());
  EXPECT_EQ(stacked_size(s), size);
}

TEST(PlanetaryJobs, ResharpeningARotatedSessionStartsFromTheKeptStack) {
  ts::TempDir dir;
  Session s = analysed_video(dir, 8);
  Job job("stack");
  PlanetaryOptions o;
  o.keep_fraction = 1.0f;
  const auto stacked = stack_video_job(s, o, job);
  ASSERT_TRUE(stacked.has_value()) << stacked.error();
  EXPECT_EQ(s.picture_source, 4);
  EXPECT_EQ(stacked->result.stack_method, "Lucky imaging");
  ASSERT_TRUE(s.planetary_stack_picture.has_value());
  const ImageBuf kept = s.planetary_stack_picture->clone();
  // A quarter turn, then two re-sharpenings with new wavelets.
  Frame turn;
  turn.rotate = 1;
  ASSERT_TRUE(reframe_session(s, Style::enhanced, turn).has_value());
  PlanetaryOptions sharper = o;
  sharper.wavelets.layers[0] = 20.0f;
  Job again("resharpen");
  const auto first = resharpen_job(s, sharper, again);
  ASSERT_TRUE(first.has_value()) << first.error();
  const ImageBuf master_1 = s.master->clone();
  const auto second = resharpen_job(s, sharper, again);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(s.master->data, master_1.data);
  EXPECT_EQ(first->stack_method, "Lucky imaging");
  // The stored stack is untouched, and the master is the unframed master turned once.
  EXPECT_EQ(s.planetary_stack_picture->data, kept.data);
  ASSERT_TRUE(s.unframed.has_value());
  const ImageBuf turned = geometry::apply_frame_orientation(s.unframed->master, s.frame);
  EXPECT_EQ(turned.width, s.master->width);
  EXPECT_EQ(turned.data, s.master->data);
  EXPECT_EQ(s.master->width, s.unframed->master.height);
  EXPECT_EQ(s.planetary_options->wavelets.layers[0], 20.0f);
}

// A textured surface drifting 2.5 px a frame across a 192 x 128 frame, with
// noise: the stack is cut to the area most frames covered, and its noise
// companion is cut with it, so the measured denoise of the finishing runs,
// after the stack and again when re-sharpening.
TEST(PlanetaryJobs, NoiseCompanionIsCutWithTheDriftedStack) {
  ts::TempDir dir;
  ts::TexturedScene scene;
  scene.width = 192;
  scene.height = 128;
  const ts::SceneTexture texture = ts::make_texture(scene);
  std::vector<ImageBuf> frames;
  for (int k = 0; k < 12; ++k) {
    ImageBuf f = ts::render_surface_frame(texture, {.shift_x = 2.5 * k, .blur_sigma_px = 1.0});
    ts::add_gaussian_noise(f, 0.02, 40 + static_cast<std::uint64_t>(k));
    frames.push_back(std::move(f));
  }
  const auto path = dir.file("Surface.ser");
  ts::write_planet_ser(path, frames, 16, false);
  Job analysis("analysis");
  auto opened = open_video_session(path.string(), analysis);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  Session& s = *opened;
  s.lunar_surface = true;  // a close view of a surface, not a planet
  PlanetaryOptions o;
  o.keep_fraction = 1.0f;
  Job job("stack");
  const auto stacked = stack_video_job(s, o, job);
  ASSERT_TRUE(stacked.has_value()) << stacked.error();
  const auto& log = stacked->planetary.log;
  ASSERT_TRUE(std::any_of(log.begin(), log.end(),
                          [](const std::string& l) { return l.starts_with("The subject drifted"); }))
      << "the scene must drift enough for the cut";
  ASSERT_TRUE(s.planetary_stack_picture && s.planetary_result && s.planetary_options);
  ASSERT_TRUE(s.planetary_result->companion.has_value());
  const ImageBuf& stack = *s.planetary_stack_picture;
  const ImageBuf& companion = *s.planetary_result->companion;
  EXPECT_EQ(companion.width, stack.width);
  EXPECT_EQ(companion.height, stack.height);
  EXPECT_EQ(companion.channels, stack.channels);

  // Re-sharpening with the companion and without it gives different
  // masters: the measured denoise read it.
  const std::vector<float> with_companion = s.master->data;
  Job again("resharpen");
  ASSERT_TRUE(resharpen_job(s, *s.planetary_options, again).has_value());
  EXPECT_EQ(s.master->data, with_companion);
  s.planetary_result->companion.reset();
  ASSERT_TRUE(resharpen_job(s, *s.planetary_options, again).has_value());
  EXPECT_NE(s.master->data, with_companion);
}

// The stack reason states the share of frames the selection kept, whatever
// share was asked: a share below the smallest keeps one frame, one above 1
// keeps them all.
TEST(PlanetaryJobs, StackReasonStatesTheShareActuallyKept) {
  ts::TempDir dir;
  Session s = analysed_video(dir, 10);
  const struct {
    float asked;
    const char* reason;
  } cases[] = {
      {-1.0f, "Kept the sharpest 10% of 10 frames and averaged them."},
      {1e30f, "Kept the sharpest 100% of 10 frames and averaged them."},
      {0.5f, "Kept the sharpest 50% of 10 frames and averaged them."},
  };
  for (const auto& c : cases) {
    PlanetaryOptions o;
    o.keep_fraction = c.asked;
    Job job("stack");
    const auto stacked = stack_video_job(s, o, job);
    ASSERT_TRUE(stacked.has_value()) << stacked.error();
    EXPECT_EQ(stacked->result.stack_reason, c.reason) << c.asked;
  }
}

}  // namespace
}  // namespace nightloom::pipeline
