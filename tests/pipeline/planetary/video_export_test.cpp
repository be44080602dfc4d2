// The video exports of a planetary session: the request and answer records,
// the slicing and picking tables, and the two jobs on a rendered capture:
// both alignment routes of the aligned export write the same file, which
// is the file of its frames aligned, rounded to 16-bit steps, mapped and
// written the plain way (within one 8-bit level of the unrounded file), a
// request for more slices than memory holds is refused, a cancel writes
// nothing.
#include "pipeline/planetary/video_export_jobs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numbers>

#include "engine/encode/video_writer.hpp"
#include "engine/planetary/alignment_plan.hpp"
#include "engine/planetary/disc_levels.hpp"
#include "engine/planetary/frame_alignment.hpp"
#include "engine/planetary/frame_measures.hpp"
#include "engine/planetary/frame_selection.hpp"
#include "engine/planetary/frame_source.hpp"
#include "pipeline/planetary/planetary_jobs.hpp"
#include "support/globe_video.hpp"
#include "support/temp_dir.hpp"
#include "util/parallel.hpp"

namespace nightloom::pipeline {
namespace {

namespace fs = std::filesystem;
namespace ts = testsupport;

// The text itself must parse, so an error returned from here comes from the record reader and not
// from the JSON parser.
std::expected<VideoExportRequest, std::string> read_request(std::string_view text) {
  auto json = json::parse_strict(text);
  EXPECT_TRUE(json.has_value()) << text;
  return read_video_export_request(*json);
}

TEST(VideoExportRecords, RequestsAreReadWithTheirDefaults) {
  const auto minimal = read_request(R"({"sessionId":"s","path":"/tmp/a.gif"})");
  ASSERT_TRUE(minimal.has_value()) << minimal.error();
  EXPECT_EQ(minimal->session_id, "s");
  EXPECT_EQ(minimal->path, "/tmp/a.gif");
  // Omitted fields stay empty in the record, and these accessors supply the default when asked. A
  // caller can therefore still tell an omitted value from a sent one.
  EXPECT_EQ(minimal->format_or_gif(), VideoFormat::gif);
  EXPECT_EQ(minimal->fps_or_default(), 12u);
  EXPECT_FALSE(minimal->options.has_value());
  EXPECT_FALSE(minimal->chunks.has_value());
  EXPECT_FALSE(minimal->max_frames.has_value());

  struct Case {
    std::string_view text;
    std::optional<std::string> refusal;  ///< none: accepted
  };
  // Numbers are judged by how they are written: 1e3 is whole but still counts as floating point,
  // and 4294967296 is one more than a u32 holds. Format names are case-sensitive. The array form
  // needs all seven elements, even when the trailing ones are null.
  const std::vector<Case> cases = {
      {R"({"sessionId":"s","path":"p","format":"avi"})", std::nullopt},
      {R"({"sessionId":"s","path":"p","format":{"avi":null}})", std::nullopt},
      {R"({"sessionId":"s","path":"p","format":"AVI"})", "unknown variant `AVI`, expected `gif` or `avi`"},
      {R"({"sessionId":"s","path":"p","format":{"avi":1}})", "invalid type: integer `1`, expected unit variant"},
      {R"({"sessionId":"s","path":"p","fps":0})", std::nullopt},
      {R"({"sessionId":"s","path":"p","fps":12.5})", "invalid type: floating point `12.5`, expected u32"},
      {R"({"sessionId":"s","path":"p","fps":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"sessionId":"s","path":"p","fps":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"sessionId":"s","path":"p","chunks":null})", std::nullopt},
      {R"({"sessionId":"s","path":"p","maxFrames":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"sessionId":"s","path":"p","unknown":[1,2]})", std::nullopt},
      {R"({"path":"p"})", "missing field `sessionId`"},
      {R"({"sessionId":"s"})", "missing field `path`"},
      {R"(["s","p",null,null,null,null,null])", std::nullopt},
      {R"(["s","p",null,null,null,null])", "invalid length 6, expected struct VideoExportRequest with 7 elements"},
  };
  for (const Case& c : cases) {
    const auto r = read_request(c.text);
    if (!c.refusal) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), *c.refusal) << c.text;
    }
  }
  // The table shows only that these two are accepted. The object form must also give the same
  // format as the bare name, and a frame rate of 0 must stay 0 in the record instead of turning
  // into the default.
  EXPECT_EQ(read_request(R"({"sessionId":"s","path":"p","format":{"avi":null}})")->format,
            VideoFormat::avi);
  EXPECT_EQ(read_request(R"({"sessionId":"s","path":"p","fps":0})")->fps, 0u);
}

TEST(VideoExportRecords, ResultKeysAreInTheirOrder) {
  // The initializer follows the field order of the struct: path, frames, width, height, bytes,
  // log, warnings. The dumped text must list its keys in the same order.
  VideoExportResult r{"/v.avi", 3, 40, 30, 1234, {"one"}, {}};
  EXPECT_EQ(video_export_result_json(r).dump(),
            R"({"path":"/v.avi","frames":3,"width":40,"height":30,"bytes":1234,"log":["one"],"warnings":[]})");
}

TEST(VideoExportTables, SliceCounts) {
  // The expected counts fit one slice for each 30 frames, held between 4 and 24, with a single
  // slice below 8 frames: 100 / 30 gives 3 and is raised to 4, 150 gives 5, and 1000 gives 33 and
  // is cut to 24.
  const std::vector<std::pair<std::size_t, std::size_t>> automatic = {
      {1, 1}, {7, 1}, {8, 4}, {100, 4}, {149, 4}, {150, 5}, {300, 10}, {1000, 24}};
  for (auto [n, p] : automatic) EXPECT_EQ(rotation_slice_count(n, std::nullopt), p) << n;
  // A requested count is held between 1 and the number of frames: 0 becomes 1, and 500 slices of
  // 120 frames become 120.
  EXPECT_EQ(rotation_slice_count(120, 0), 1u);
  EXPECT_EQ(rotation_slice_count(120, 500), 120u);
  EXPECT_EQ(rotation_slice_count(1, 5), 1u);
  // Slice k runs from k * 10 / 4 up to, but not including, (k + 1) * 10 / 4 in whole numbers. The
  // bounds 0, 2, 5, 7 and 10 leave no gap and no overlap, with slices of 2 or 3 frames.
  std::vector<std::pair<std::size_t, std::size_t>> slices;
  for (std::size_t k = 0; k < 4; ++k) slices.push_back(rotation_slice(k, 10, 4));
  EXPECT_EQ(slices, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 2}, {2, 5}, {5, 7}, {7, 10}}));
}

TEST(VideoExportTables, PickedFrames) {
  // With no cap given, 300 positions are spread evenly over the 1000 frames. The last is 299 *
  // 1000 / 300 = 996, so the final frame itself is not picked.
  const std::vector<std::size_t> default_cap = picked_positions(1000, std::nullopt);
  ASSERT_EQ(default_cap.size(), 300u);
  EXPECT_EQ(default_cap.front(), 0u);
  EXPECT_EQ(default_cap.back(), 996u);
  // A cap of 0 still picks one frame, and a cap above 2000 is cut to 2000. When the cap exceeds
  // the frame count, each frame is picked once.
  EXPECT_EQ(picked_positions(1000, 0), (std::vector<std::size_t>{0}));
  EXPECT_EQ(picked_positions(3000, 5000).size(), 2000u);
  const std::vector<std::size_t> all = picked_positions(120, 300);
  ASSERT_EQ(all.size(), 120u);
  EXPECT_EQ(all.back(), 119u);
  // The batch follows the second argument, held between 2 and 8, and never exceeds the number of
  // frames: 1 becomes 2, 32 becomes 8, and with 3 frames it is 3.
  EXPECT_EQ(alignment_batch(100, 1), 2u);
  EXPECT_EQ(alignment_batch(100, 4), 4u);
  EXPECT_EQ(alignment_batch(100, 32), 8u);
  EXPECT_EQ(alignment_batch(3, 32), 3u);
}

TEST(VideoExportTables, LevelsMappedInPlaceAreTheMappedCopysValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (std::size_t channels : {1u, 3u}) {
    for (const planetary::ChannelSkyOffsets& offsets :
         {planetary::ChannelSkyOffsets{}, planetary::ChannelSkyOffsets{std::array{0.01f, -0.02f, 0.035f}}}) {
      ImageBuf picture(37, 11, channels);
      std::uint32_t state = 99;
      for (std::size_t i = 0; i < picture.data.size(); ++i) {
        // A fixed seed gives the same picture on each run. The top 24 bits divided by 2^24 lie in
        // 0..1, and the scaling spreads them over about -0.1 to 1.2, so samples beyond both ends
        // of the range are mapped too.
        state = state * 1664525u + 1013904223u;
        picture.data[i] = i % 29 == 0 ? nan : static_cast<float>(state >> 8) / 16777216.0f * 1.3f - 0.1f;
      }
      // The copy has to be made first, because the next call overwrites the picture it is made
      // from.
      const ImageBuf copy = planetary::map_levels(picture, offsets, 0.07f, 0.61f);
      map_levels_in_place(picture, offsets, 0.07f, 0.61f);
      ASSERT_EQ(picture.data.size(), copy.data.size());
      // Bytes are compared because NaN is unequal to itself, so comparing floats would fail on
      // samples that agree.
      EXPECT_EQ(std::memcmp(picture.data.data(), copy.data.data(), copy.data.size() * sizeof(float)), 0)
          << channels << " " << offsets.has_value();
    }
  }
}

TEST(VideoExportTables, CutAndMappedInOnePassIsTheCutsMappedValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  ImageBuf out;  // reused from case to case, as the export reuses it
  for (std::size_t channels : {1u, 2u, 3u, 4u}) {
    for (const planetary::ChannelSkyOffsets& offsets :
         {planetary::ChannelSkyOffsets{}, planetary::ChannelSkyOffsets{std::array{0.01f, -0.02f, 0.035f}}}) {
      ImageBuf picture(41, 23, channels);
      std::uint32_t state = 7 + static_cast<std::uint32_t>(channels);
      for (std::size_t i = 0; i < picture.data.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        const float v = static_cast<float>(state >> 8) / 16777216.0f * 1.4f - 0.2f;
        // The conditions are tried from left to right, so index 0, which divides by all four
        // numbers, becomes NaN. Negative zero is included because it equals zero as a float and
        // differs only in its bits.
        picture.data[i] = i % 31 == 0 ? nan : i % 37 == 0 ? -inf : i % 41 == 0 ? inf : i % 43 == 0 ? -0.0f : v;
      }
      // Inside, touching the edges, past the edges, empty and inverted.
      for (const planetary::CropRect& rect :
           {planetary::CropRect{3, 2, 30, 19}, planetary::CropRect{0, 0, 41, 23}, planetary::CropRect{35, 20, 90, 70},
            planetary::CropRect{10, 10, 10, 15}, planetary::CropRect{20, 12, 5, 4}}) {
        // The reference takes two steps, cutting and then mapping in place. Its size is whatever
        // crop returns, so the one-pass version must treat rectangles beyond the picture, empty or
        // inverted in the same way.
        ImageBuf expected = planetary::crop(picture, rect);
        map_levels_in_place(expected, offsets, 0.07f, 0.61f);
        crop_and_map_levels(picture, rect, offsets, 0.07f, 0.61f, out);
        // The sizes are asserted before the bytes, since memcmp reads as many bytes as the
        // reference holds from both buffers. They also show that the reused output was resized for
        // this case.
        ASSERT_EQ(out.width, expected.width);
        ASSERT_EQ(out.height, expected.height);
        ASSERT_EQ(out.channels, expected.channels);
        ASSERT_EQ(out.data.size(), expected.data.size());
        EXPECT_EQ(std::memcmp(out.data.data(), expected.data.data(), expected.data.size() * sizeof(float)), 0)
            << channels << " " << offsets.has_value() << " " << rect.x0 << "," << rect.y0;
      }
    }
  }
}

constexpr double kExportPi = std::numbers::pi;

// Keeps the temporary directory together with the path into it, so that both live equally long.
struct Capture {
  ts::TempDir dir;
  fs::path path;
};

// The video is rendered on the first call and then shared by the tests of this program, which must
// only read it.
const Capture& capture() {
  static const std::unique_ptr<Capture> made = [] {
    auto c = std::make_unique<Capture>();
    c->path = c->dir.file("Jupiter.ser");
    ts::GlobeVideoOptions o;
    o.width = 120;
    o.height = 100;
    o.frame_count = 24;
    o.jitter_px = 4;
    o.noise = 0.02;
    (void)ts::write_globe_video(c->path, ts::banded_jupiter(60.3, 49.8, 30, -kExportPi, 60, 9), o);
    // The result of the write is dropped above; a file that failed to be written shows up when
    // session() opens it.
    return c;
  }();
  return *made;
}

// Opens the shared capture afresh on each call, so a test can change the frame selection of its
// session without affecting another test.
Session session() {
  Job job("open");
  auto s = open_video_session(capture().path.string(), job);
  EXPECT_TRUE(s.has_value()) << s.error();
  return std::move(*s);
}

// A file that cannot be opened gives an empty string. Two missing files would therefore compare
// equal, which is why the tests also check that the bytes are not empty.
std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Keeps all frames, so max_frames alone limits how many are exported, and sets an upscale of 1,
// which leaves uncropped frames at the capture's 120 x 100.
VideoExportRequest request(const fs::path& path, VideoFormat format) {
  VideoExportRequest r;
  r.session_id = "s";
  r.path = path.string();
  r.format = format;
  PlanetaryOptions o;
  o.keep_fraction = 1.0f;
  o.upscale = 1.0f;
  r.options = o;
  return r;
}

TEST(VideoExportJobs, AlignedFramesBeyondTheBudgetAreAlignedAgainToTheSameFile) {
  ts::TempDir out;
  VideoExportRequest r = request(out.file("held.avi"), VideoFormat::avi);
  r.max_frames = 10;
  Session s = session();
  Job held_job("held");
  // The budget of 2^40 bytes is far more than ten frames need, so all of them are held and none is
  // aligned twice.
  auto held = export_aligned_video_job(s, held_job, r, {std::uint64_t{1} << 40});
  ASSERT_TRUE(held.has_value()) << held.error();
  EXPECT_EQ(held->frames, 10u);
  EXPECT_EQ(held->log, (std::vector<std::string>{fmt::format("Wrote 10 registered frames at {}x{}.", held->width,
                                                              held->height)}));
  EXPECT_TRUE(held->warnings.empty());
  EXPECT_EQ(held->bytes, fs::file_size(r.path));
  // A budget that holds three frames (kept as 16-bit steps): the other
  // seven are aligned again.
  r.path = out.file("again.avi").string();
  Job again_job("again");
  // The extra 16 bytes are too few for a fourth frame: at 120 x 100, three frames take 72000 bytes
  // and the budget is 72016, while a fourth would need 24000 more.
  const std::uint64_t three = 3ull * held->width * held->height * sizeof(std::uint16_t) + 16;
  auto again = export_aligned_video_job(s, again_job, r, {three});
  ASSERT_TRUE(again.has_value()) << again.error();
  r.path = out.file("none.avi").string();
  Job none_job("none");
  // With a budget of 0 no frame is held, so all ten take the second route.
  auto none = export_aligned_video_job(s, none_job, r, {0});
  ASSERT_TRUE(none.has_value()) << none.error();
  const std::string first = bytes_of(out.file("held.avi"));
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(bytes_of(out.file("again.avi")), first);
  EXPECT_EQ(bytes_of(out.file("none.avi")), first);
}

TEST(VideoExportJobs, KeptFramesGivenBackInSmallGroupsWhileWritingLeaveTheFileAsItWas) {
  // Frames of 360 x 300 (upscaled 3 times), kept in 211 KiB each: groups
  // of twenty frames always hold a whole 2 MiB unit (groups of ten often
  // do), given
  // back while later frames of the store are still to be written, on eight
  // threads finishing out of order.
  ts::TempDir out;
  VideoExportRequest r = request(out.file("one.avi"), VideoFormat::avi);
  // The larger frames make the store big enough for the group sizes below to matter: 24 frames of
  // 216000 bytes are about 5 MB.
  r.options->upscale = 3.0f;
  Session s = session();
  const std::uint64_t budget = std::uint64_t{1} << 40;
  std::string first;
  const std::uint64_t frame = 360 * 300 * sizeof(std::uint16_t);
  // The first group size exceeds the whole store. Twenty frames are 4320000 bytes, more than twice
  // 2 MiB, so they contain a whole aligned 2 MiB unit wherever they begin; ten frames are 2160000
  // bytes, just over one unit, so that depends on where they begin.
  for (const std::uint64_t group : {std::uint64_t{1} << 40, 20 * frame, 10 * frame}) {
    for (const int threads : {8, 1}) {
      SCOPED_TRACE(::testing::Message() << group << " bytes a group, " << threads << " threads");
      r.path = out.file(fmt::format("g{}_{}.avi", group, threads)).string();
      // The limit lasts for this pass of the loop and must be in place before the export starts.
      par::ThreadLimit limit(threads);
      Job job("groups");
      // The three limits are given by position: bytes for held frames, largest AVI file, and bytes
      // in a group. The file limit has to be written out here only to reach the third.
      auto result = export_aligned_video_job(s, job, r, {budget, encode::avi_largest_file_bytes, group});
      ASSERT_TRUE(result.has_value()) << result.error();
      ASSERT_EQ(result->width, 360u);
      EXPECT_EQ(result->frames, 24u);
      const std::string bytes = bytes_of(r.path);
      // The first run, with one large group and eight threads, becomes the reference for the five
      // that follow.
      if (first.empty()) first = bytes;
      EXPECT_FALSE(bytes.empty());
      // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of binary data.
      EXPECT_TRUE(bytes == first);
    }
  }
}

TEST(VideoExportJobs, AlignedFilesAreTheSameAtOneAndEightThreadsAndOnBothRoutes) {
  ts::TempDir out;
  Session s = session();
  for (const VideoFormat f : {VideoFormat::avi, VideoFormat::gif}) {
    for (const bool crop : {false, true}) {
      SCOPED_TRACE(fmt::format("{} crop {}", f == VideoFormat::avi ? "avi" : "gif", crop));
      VideoExportRequest r = request(out.file("x"), f);
      r.max_frames = 12;
      r.options->auto_crop = crop;
      // Runs one export under its own thread limit and file name and returns the bytes written. It
      // changes the path in the shared request, so the runs must follow one another.
      const auto run = [&](int threads, std::uint64_t budget, const char* name) {
        par::ThreadLimit limit(threads);
        r.path = out.file(name).string();
        Job job(name);
        auto written = export_aligned_video_job(s, job, r, {budget});
        EXPECT_TRUE(written.has_value()) << written.error();
        // Progress has to end at exactly 100 on both routes, including when frames are aligned a
        // second time.
        EXPECT_EQ(job.status.progress, 100.0f);
        return bytes_of(r.path);
      };
      // One thread with all frames held is the reference; the other runs change the thread count,
      // the budget or both.
      const std::string one = run(1, std::uint64_t{1} << 40, "one");
      EXPECT_FALSE(one.empty());
      EXPECT_EQ(run(8, std::uint64_t{1} << 40, "eight"), one);
      // A budget that holds a frame or two: the rest are aligned again while
      // earlier frames are written.
      EXPECT_EQ(run(8, 2ull * 120 * 100 * 3 * sizeof(std::uint16_t), "again"), one);
      EXPECT_EQ(run(1, 0, "none"), one);
    }
  }
}

// The aligned export written the plain way: every picked frame aligned,
// summed in order into the mean, its levels, sky offsets and crop measured
// there, every frame cut, mapped and handed to write_video; with `rounded`,
// every frame is first rounded to the nearest of 65535 steps of 0..1 and
// the mean is that of the steps.
std::string plainly_written(Session& s, const VideoExportRequest& r, const fs::path& path, bool rounded) {
  const PlanetaryOptions& o = *r.options;
  // This rewrites the selected marks in the session's grades, which the loop below reads.
  planetary::select_best_frames(s.planetary->grades, o.keep_fraction);
  std::vector<const PlanetaryFrameGrade*> selected;
  for (const PlanetaryFrameGrade& g : s.planetary->grades) {
    if (g.selected) selected.push_back(&g);
  }
  // Grades need not be in frame order, while the picked positions count along the video, so the
  // selection is sorted by frame index first.
  std::stable_sort(selected.begin(), selected.end(),
                   [](const PlanetaryFrameGrade* a, const PlanetaryFrameGrade* b) { return a->index < b->index; });
  const planetary::VideoFrames source(*s.video);
  auto plan = planetary::plan_alignment(source, selected, o, std::nullopt);
  EXPECT_TRUE(plan.has_value());
  if (!plan) return {};
  std::vector<ImageBuf> frames;
  // The positions index the sorted selection and not the video, so a frame left out by the
  // selection cannot be picked.
  for (const std::size_t pos : picked_positions(selected.size(), r.max_frames)) {
    auto aligned = planetary::align_frame(*plan, source, *selected[pos]);
    EXPECT_TRUE(aligned.has_value());
    if (aligned) frames.push_back(std::move(*aligned));
  }
  // Adding 0.5 before the cast drops the fraction rounds to the nearest step: 0.5 gives 32767.5 +
  // 0.5 = 32768. Clamping first keeps 1.0 at 65535, the largest value that fits in 16 bits.
  const auto step_of = [](float v) { return static_cast<std::uint16_t>(std::clamp(v, 0.0f, 1.0f) * 65535.0f + 0.5f); };
  std::vector<float> sum(frames.at(0).data.size(), 0.0f);
  if (rounded) {
    // The steps summed exactly, the mean divided out in double precision.
    std::vector<std::uint64_t> steps(sum.size(), 0);
    // Whole-number sums are exact in whatever order the frames arrive. Ten frames can reach 655350
    // in one sample, which no longer fits in 16 bits, hence the wider type.
    for (const ImageBuf& f : frames) {
      for (std::size_t j = 0; j < sum.size(); ++j) steps[j] += step_of(f.data[j]);
    }
    const double denominator = 65535.0 * static_cast<double>(frames.size());
    for (std::size_t j = 0; j < sum.size(); ++j) sum[j] = static_cast<float>(static_cast<double>(steps[j]) / denominator);
  } else {
    // Float sums depend on the order of addition, so the frames are added in the order in which
    // they were picked.
    for (const ImageBuf& f : frames) {
      for (std::size_t j = 0; j < sum.size(); ++j) sum[j] += f.data[j];
    }
    const float inv = 1.0f / static_cast<float>(frames.size());
    for (float& v : sum) v *= inv;
  }
  const ImageBuf mean(std::move(sum), frames[0].width, frames[0].height, frames[0].channels);
  // Levels and sky offsets are measured once, on the uncropped mean, and then applied to all
  // frames. Measuring each frame by itself would let the brightness change from frame to frame,
  // and measuring after the cut would make the levels depend on the crop.
  const planetary::DiscLevels levels = planetary::measure_levels(mean);
  const planetary::ChannelSkyOffsets offsets = planetary::channel_sky_offsets(mean);
  const std::optional<planetary::CropRect> crop = o.auto_crop ? planetary::crop_box(mean) : std::nullopt;
  for (ImageBuf& f : frames) {
    // The mean above left the frames themselves unrounded, so they are put on the same steps here,
    // before the cut and the mapping.
    if (rounded) {
      for (float& v : f.data) v = static_cast<float>(step_of(v)) * (1.0f / 65535.0f);
    }
    if (crop) f = planetary::crop(f, *crop);
    map_levels_in_place(f, offsets, levels.sky, levels.span);
  }
  EXPECT_TRUE(encode::write_video(frames, path, r.fps_or_default(), r.format_or_gif() == VideoFormat::avi));
  return bytes_of(path);
}

TEST(VideoExportJobs, AlignedFilesAreTheFramesWrittenThePlainWay) {
  ts::TempDir out;
  Session s = session();
  for (const VideoFormat f : {VideoFormat::avi, VideoFormat::gif}) {
    for (const bool crop : {false, true}) {
      for (const float upscale : {1.0f, 2.0f}) {
        SCOPED_TRACE(fmt::format("{} crop {} upscale {}", f == VideoFormat::avi ? "avi" : "gif", crop, upscale));
        VideoExportRequest r = request(out.file("export"), f);
        r.max_frames = 10;
        r.options->auto_crop = crop;
        r.options->upscale = upscale;
        // The rounded version is the one the export must match byte for byte, because the job
        // holds its frames as 16-bit steps.
        const std::string plain = plainly_written(s, r, out.file("plain"), true);
        ASSERT_FALSE(plain.empty());
        // Only the uncompressed AVI is compared this way, since its bytes are the samples
        // themselves. In a GIF the bytes are compressed, and their differences say nothing about
        // brightness.
        if (f == VideoFormat::avi) {
          // The steps move no sample of the file by more than one level.
          const std::string unrounded = plainly_written(s, r, out.file("unrounded"), false);
          ASSERT_EQ(unrounded.size(), plain.size());
          int most = 0;
          for (std::size_t i = 0; i < plain.size(); ++i) {
            // The bytes are taken as unsigned because char may be signed: levels 127 and 128 would
            // then read as 127 and -128, a difference of 255 instead of 1.
            most = std::max(most, std::abs(static_cast<unsigned char>(plain[i]) - static_cast<unsigned char>(unrounded[i])));
          }
          EXPECT_LE(most, 1);
        }
        for (const int threads : {8, 1}) {
          par::ThreadLimit limit(threads);
          Job job("export");
          // All ten frames fit this budget; the test before this one covers the route that aligns
          // them again.
          auto written = export_aligned_video_job(s, job, r, {std::uint64_t{1} << 40});
          ASSERT_TRUE(written.has_value()) << written.error();
          EXPECT_TRUE(bytes_of(r.path) == plain) << threads << " threads";
        }
      }
    }
  }
}

TEST(VideoExportJobs, AnAviTooLargeForItsSizesIsRefusedBeforeAnyFrameIsAligned) {
  // The file limit is lowered to just below the size of ten uncropped
  // 120 x 100 frames; the real one (4 GiB and 8 bytes) works the same way.
  ts::TempDir out;
  VideoExportRequest r = request(out.file("big.avi"), VideoFormat::avi);
  r.max_frames = 10;
  Session s = session();
  // The size can be computed beforehand because an uncompressed AVI depends only on the frame size
  // and the number of frames.
  const std::uint64_t ten = encode::avi_sizes(120, 100, 10).file_bytes;
  const std::string sentence =
      "The video would be larger than 4 GB, too large for an uncompressed AVI; export fewer frames or a GIF.";
  Job refused_job("refused");
  // The limit is one byte short of the file, and the next export gets exactly the size it needs,
  // so the two together fix the comparison as "larger than", not "at least".
  auto refused = export_aligned_video_job(s, refused_job, r, {std::uint64_t{1} << 40, ten - 1});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), sentence);
  EXPECT_EQ(refused_job.status.progress, 0.0f);  // no frame was aligned
  EXPECT_TRUE(fs::is_empty(out.path()));
  // At exactly its size the file is written; a GIF is not held to it.
  Job fits_job("fits");
  auto fits = export_aligned_video_job(s, fits_job, r, {std::uint64_t{1} << 40, ten});
  ASSERT_TRUE(fits.has_value()) << fits.error();
  EXPECT_EQ(fits->bytes, ten);
  // The same short limit that refused the AVI is passed with the GIF, which must still be written.
  VideoExportRequest gif = request(out.file("big.gif"), VideoFormat::gif);
  gif.max_frames = 10;
  Job gif_job("gif");
  EXPECT_TRUE(export_aligned_video_job(s, gif_job, gif, {std::uint64_t{1} << 40, ten - 1}).has_value());
  // A cropped size is known only from the frames' mean: the refusal then
  // comes after the alignment, still before anything is written.
  r.path = out.file("cropped.avi").string();
  r.options->auto_crop = true;
  Job cropped_job("cropped");
  // A limit of 1000 bytes is too small for ten cropped frames, whatever box the mean gives.
  auto cropped = export_aligned_video_job(s, cropped_job, r, {std::uint64_t{1} << 40, 1000});
  ASSERT_FALSE(cropped.has_value());
  EXPECT_EQ(cropped.error(), sentence);
  // Progress above zero tells this late refusal from the early one, which left it at zero.
  EXPECT_GT(cropped_job.status.progress, 0.0f);
  EXPECT_FALSE(fs::exists(r.path));
}

TEST(VideoExportJobs, MoreSlicesThanMemoryHoldsAreRefused) {
  ts::TempDir out;
  VideoExportRequest r = request(out.file("slices.gif"), VideoFormat::gif);
  // Twenty slices are allowed for 24 frames, so the count itself is valid and the refusal comes
  // from the budget of 1000 bytes.
  r.chunks = 20;
  Session s = session();
  Job job("slices");
  auto refused = export_rotation_video_job(s, job, r, {1000});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "That many slices do not fit in memory; ask for fewer.");
  EXPECT_FALSE(fs::exists(r.path));
  // Four slices of 24 frames hold 6 each, the figure named in the log line checked below.
  r.chunks = 4;
  Job fits_job("fits");
  auto fits = export_rotation_video_job(s, fits_job, r, {std::uint64_t{1} << 40});
  ASSERT_TRUE(fits.has_value()) << fits.error();
  EXPECT_EQ(fits->frames, 4u);
  // The size line must be the last one in the log, while the line about the split may stand
  // anywhere in it.
  EXPECT_EQ(fits->log.back(), fmt::format("Rendered 4 animation frames at {}x{}.", fits->width, fits->height));
  EXPECT_NE(std::find(fits->log.begin(), fits->log.end(),
                      "Split the capture into 4 slices of about 6 frames each, every one stacked against the same "
                      "reference."),
            fits->log.end());
}

TEST(VideoExportJobs, ACancelledExportWritesNoFile) {
  ts::TempDir out;
  Session s = session();
  for (VideoFormat f : {VideoFormat::gif, VideoFormat::avi}) {
    const VideoExportRequest r = request(out.file(f == VideoFormat::gif ? "c.gif" : "c.avi"), f);
    Job rotation_job("rotation");
    // The flag is set before the job starts, so the outcome does not depend on how far a running
    // export has got.
    rotation_job.cancel_flag = true;
    auto rotation = export_rotation_video_job(s, rotation_job, r, {std::uint64_t{1} << 40});
    ASSERT_FALSE(rotation.has_value());
    // The job's own error goes through job_failure_answer, which gives the sentence shown for a
    // cancelled job.
    EXPECT_EQ(job_failure_answer(rotation_job, rotation.error()), "Cancelled.");
    Job aligned_job("aligned");
    aligned_job.cancel_flag = true;
    auto aligned = export_aligned_video_job(s, aligned_job, r, {std::uint64_t{1} << 40});
    ASSERT_FALSE(aligned.has_value());
    EXPECT_EQ(job_failure_answer(aligned_job, aligned.error()), "Cancelled.");
    // Checking the whole directory, and not just the requested path, also catches a partial or
    // temporary file left beside it. It is checked after both jobs, for each format.
    EXPECT_TRUE(fs::is_empty(out.path())) << r.path;
  }
}

TEST(VideoExportJobs, OtherSessionsAreNotPlanetary) {
  // A default session holds no planetary capture. Both exports must refuse it with the same
  // sentence, whatever the path and the one-byte budget.
  Session s;
  Job job("x");
  EXPECT_EQ(export_rotation_video_job(s, job, request("/nowhere.gif", VideoFormat::gif), {1}).error(),
            "This is not a planetary session.");
  EXPECT_EQ(export_aligned_video_job(s, job, request("/nowhere.gif", VideoFormat::gif), {1}).error(),
            "This is not a planetary session.");
}

}  // namespace
}  // namespace nightloom::pipeline
