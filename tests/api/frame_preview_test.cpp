/*
 * Checks frame previews at three levels: the rule that picks the longest side, the job that turns
 * a FITS file into a PNG data URL, and the dispatched command that finds a frame by session and
 * index. The tests write their own frames into a temporary directory, so the sizes expected of a
 * preview follow from the sizes written.
 */
#include "api/frame_preview.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "imagebuf/loader.hpp"
#include "lib/blocking_pool.hpp"
#include "lib/dispatcher.hpp"
#include "pipeline/session/session.hpp"
#include "support/fits_writer.hpp"
#include "support/temp_dir.hpp"

namespace nightloom::api {
namespace {

namespace fs = std::filesystem;
namespace tf = testsupport::fits;
using testsupport::TempDir;

// A mono 16-bit frame: a faint sky with a brighter diagonal band.
void write_frame(const fs::path& path, std::size_t w, std::size_t h) {
  ImageBuf image(w, h, 1);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const bool band = (x + y) % 97 < 5;
      // Sky values run from 0.05 to 0.053, since the remainder is at most 30; the band lifts them
      // to about 0.45, well inside 0 to 1.
      image.data[y * w + x] = 0.05f + 0.0001f * static_cast<float>((x * 7 + y * 13) % 31) + (band ? 0.4f : 0.0f);
    }
  }
  tf::FitsFile file;
  file.primary = tf::image_hdu(image, {});
  // A fatal assertion needs a void function and ends only this helper, not the test that called
  // it.
  ASSERT_TRUE(tf::write_file(path, file).has_value());
}

TEST(FramePreview, LongestSideRule) {
  struct Case {
    std::uint32_t max_edge;
    std::uint32_t expected;
  };
  // Zero asks for the frame's own longest side; other requests are held between 256 and 16384. The
  // rule alone may exceed the frame: 20000 gives 16384 for a side of 6000.
  for (const Case& c : {Case{0, 6000}, Case{1600, 1600}, Case{100, 256}, Case{20000, 16384}}) {
    EXPECT_EQ(preview_long_side(6000, 4000, c.max_edge), c.expected) << c.max_edge;
  }
  EXPECT_EQ(preview_long_side(800, 1000, 0), 1000u);
}

TEST(FramePreview, ReducedButNeverEnlarged) {
  TempDir dir;
  write_frame(dir.file("big.fits"), 6000, 4000);
  write_frame(dir.file("small.fits"), 1000, 800);
  struct Case {
    const char* file;
    std::uint32_t max_edge;
    std::uint32_t width, height;
  };
  // The short side is rounded to the nearest pixel: 4000 * 1600 / 6000 = 1066.67 gives 1067, and
  // 4000 * 256 / 6000 = 170.67 gives 171.
  for (const Case& c : {Case{"big.fits", 1600, 1600, 1067}, Case{"big.fits", 100, 256, 171},
                        Case{"big.fits", 20000, 6000, 4000}, Case{"small.fits", 1600, 1000, 800},
                        Case{"small.fits", 0, 1000, 800}}) {
    const auto p = frame_preview_job(dir.file(c.file).string(), c.max_edge);
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_EQ(p->width, c.width) << c.file << " " << c.max_edge;
    EXPECT_EQ(p->height, c.height) << c.file << " " << c.max_edge;
    EXPECT_TRUE(p->data_url.starts_with("data:image/png;base64,iVBORw0KGgo"));
  }
}

TEST(FramePreview, CommandLooksTheFrameUpAndPassesErrorsOn) {
  TempDir dir;
  write_frame(dir.file("a.fits"), 300, 200);
  Session s;
  s.analysis.session_id = "prev";
  for (std::uint64_t i = 0; i < 3; ++i) {
    SessionFrame f;
    f.index = i;
    // Frames 0 and 1 share one readable file, while frame 2 names a file that is not written, so
    // its load must fail.
    f.path = dir.file(i == 2 ? "gone.fits" : "a.fits").string();
    s.analysis.frames.push_back(f);
  }
  s.analysis.frames[1].error = "The file ended early.";
  auto state = std::make_shared<AppState>();
  store_session(*state, std::move(s));
  BlockingPool pool(2);
  Dispatcher d(CommandServices{state, nullptr}, pool);
  auto preview = [&](const char* session, std::uint64_t index) {
    return d.call("frame_preview", Json{{"sessionId", session}, {"index", index}, {"maxEdge", 1600}}).get();
  };
  const Reply ok = preview("prev", 0);
  ASSERT_TRUE(ok.resolved) << json::dump(ok.value);
  std::vector<std::string> keys;
  for (auto& [k, v] : ok.value.items()) keys.push_back(k);
  // The comparison includes key order; sorted keys would put height before width.
  EXPECT_EQ(keys, (std::vector<std::string>{"dataUrl", "width", "height"}));
  EXPECT_EQ(ok.value["width"], 300);
  EXPECT_EQ(ok.value["height"], 200);
  // The stored error, even though the file reads well now.
  EXPECT_EQ(preview("prev", 1).value, "The file ended early.");
  const Reply gone = preview("prev", 2);
  EXPECT_FALSE(gone.resolved);
  // Compared with the loader's own error, so rewording that message does not break the test.
  EXPECT_EQ(gone.value, load_frame(dir.file("gone.fits").string(), {}).error());
  // Index 3 is one past the last frame.
  EXPECT_EQ(preview("prev", 3).value, "Unknown frame.");
  EXPECT_EQ(preview("other", 0).value, "Unknown session.");
}

}  // namespace
}  // namespace nightloom::api
