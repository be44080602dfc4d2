/*
 * Checks how a capture is classed and described from its notes, its file name, its container and
 * the facts a reader found out about the video. Tests write small files into a temporary folder,
 * pass a hand-made VideoInfo next to the path, and compare the class, the evidence and the summary
 * line. Some paths do not exist at all, since a description must still come out when the file
 * cannot be opened. The last test measures disc size and edge blur on a drawn picture.
 */
#include "engine/analysis/capture_description.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "pipeline/mp4_fixture.hpp"
#include "support/temp_dir.hpp"

namespace nightloom::capture_class {
namespace {

using namespace testsupport::mp4;

// Opening the stream empties an existing file, so a test can write the same name twice. The
// temporary stream closes at the end of the statement, so the bytes are on disk before the next
// call reads them.
void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
void write_file(const std::filesystem::path& p, const Bytes& bytes) {
  write_file(p, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

VideoInfo video(std::uint64_t w, std::uint64_t h, std::string codec, bool lossy) {
  VideoInfo info;
  info.width = w;
  info.height = h;
  info.bit_depth = 8;
  info.codec = std::move(codec);
  info.lossy = lossy;
  return info;
}

// The container itself names no maker. Whether it counts as a smart telescope video must therefore
// come from the file name or from VideoInfo.
Bytes smart_telescope_mp4() {
  const Bytes trak = track(sample_entry("avc1", 1080, 1920, avcc(100, true, 1, 0)), 1, 300);
  return boxes({ftyp("isom", {"mp41"}), box("moov", trak)});
}

TEST(CaptureNotes, CandidatesInOrderCutTo4000Characters) {
  testsupport::TempDir dir;
  const auto avi = dir.file("video.avi");
  EXPECT_FALSE(read_capture_notes(avi));
  write_file(dir.file("video.txt"), "stem notes");
  EXPECT_EQ(read_capture_notes(avi), "stem notes");
  // The full name plus .txt is tried before the stem plus .txt, but text that is not UTF-8 is
  // passed over instead of ending the search.
  write_file(dir.file("video.avi.txt"), "bad \xFF utf-8");
  EXPECT_EQ(read_capture_notes(avi), "stem notes");  // not UTF-8: the next candidate
  std::string long_text;
  for (int i = 0; i < 4100; ++i) long_text += "\xC3\xA9";  // two bytes per character
  write_file(dir.file("video.avi.txt"), long_text);
  const auto notes = read_capture_notes(avi);
  ASSERT_TRUE(notes);
  // The limit counts characters here, not bytes: 4000 of the 4100 are kept, at two bytes each.
  EXPECT_EQ(notes->size(), 8000u);
}

TEST(CaptureDescription, AviClassedByItsNotesOrAsRawVideo) {
  testsupport::TempDir dir;
  const auto avi = dir.file("video.avi");
  // Four bytes hold no picture data, so the size and format in the texts below come from
  // VideoInfo.
  write_file(avi, std::string("RIFF"));
  const CaptureClass plain =
      describe_capture(video(640, 480, "Y800", false), avi, 2000, std::nullopt);
  EXPECT_EQ(plain.rule, "raw video container");
  EXPECT_EQ(
      plain.evidence,
      (std::vector<std::string>{"AVI capture, Y800 640x480: only a capture program writes these"}));

  write_file(dir.file("video.avi.txt"), "[ZWO ASI462MC]\nGain=300\n");
  // The arguments are the same as before; the notes file beside the video is all that changed the
  // class.
  const CaptureClass noted =
      describe_capture(video(640, 480, "Y800", false), avi, 2000, std::nullopt);
  EXPECT_EQ(noted.device, CaptureDevice::astroCamera);
  EXPECT_EQ(noted.rule, "astro camera named");
  // The evidence quotes the line that names the camera and leaves out the gain line.
  EXPECT_EQ(noted.evidence,
            (std::vector<std::string>{"an astronomy camera is named: [ZWO ASI462MC]"}));
  EXPECT_EQ(noted.summary, "astro camera video, Y800 640x480, 2000 frames");
  EXPECT_FALSE(noted.quality.chroma_subsampled);
}

TEST(CaptureDescription, SmartTelescopeMp4) {
  testsupport::TempDir dir;
  const auto app_named = dir.file("2024-05-01-203000-Lunar.mp4");
  write_file(app_named, smart_telescope_mp4());
  // The edge blur comes first and the disc size second, both in pixels.
  const LimbMeasure measure{2.5f, 120.0f};
  const CaptureClass c = describe_capture(video(1080, 1920, "h264", true), app_named, 300, measure);
  EXPECT_EQ(c.device, CaptureDevice::smartTelescope);
  EXPECT_TRUE(c.app_sharpened);
  EXPECT_EQ(c.summary, "smart telescope video, 120 px disc, H.264 4:2:0 8-bit, 300 frames");
  EXPECT_EQ(c.quality.codec, "H.264 4:2:0 8-bit");
  EXPECT_TRUE(c.quality.chroma_subsampled);
  EXPECT_EQ(c.quality.disc_px, 120.0f);
  EXPECT_EQ(c.quality.limb_blur_px, 2.5f);
  // The subject is a planet for this 120 px disc even though the file name says Lunar.
  EXPECT_EQ(c.quality.subject, CaptureSubject::planet);

  // Another name: the class needs a named model, and the id decides the flag.
  const auto other = dir.file("moon.mp4");
  write_file(other, smart_telescope_mp4());
  VideoInfo named = video(1080, 1920, "h264", true);
  named.instrument = "Seestar S50";
  const CaptureClass by_name = describe_capture(named, other, 300, measure);
  EXPECT_EQ(by_name.device, CaptureDevice::smartTelescope);
  EXPECT_TRUE(by_name.app_sharpened);
  // The same VideoInfo is used again with another model. It is still a smart telescope, but this
  // model does not count as sharpened by its app.
  named.instrument = "Dwarf 3";
  const CaptureClass dwarf = describe_capture(named, other, 300, measure);
  EXPECT_EQ(dwarf.device, CaptureDevice::smartTelescope);
  EXPECT_FALSE(dwarf.app_sharpened);
  // A fresh VideoInfo is needed because the one above still names an instrument.
  const CaptureClass unnamed =
      describe_capture(video(1080, 1920, "h264", true), other, 300, measure);
  EXPECT_NE(unnamed.device, CaptureDevice::smartTelescope);
}

TEST(CaptureDescription, SerWithoutProbeAndZeroFrames) {
  const CaptureClass c =
      describe_capture(video(640, 480, "Mono8", false), "/none/jup.ser", 0, std::nullopt);
  EXPECT_FALSE(c.quality.chroma_subsampled);
  EXPECT_FALSE(c.quality.codec);
  // A frame count of zero is left out of the summary instead of being written as "0 frames".
  EXPECT_EQ(c.summary, "astro camera video, Mono8 640x480");
  EXPECT_FALSE(c.quality.disc_px);

  const CaptureClass stills =
      describe_capture(video(800, 600, "PNG", false), "/none/f_0001.png", 1, std::nullopt);
  EXPECT_EQ(stills.summary, "unidentified camera image sequence, PNG 800x600, 1 frame");
  ASSERT_TRUE(stills.restoration);
  // A single frame also brings restoration advice, and both texts use the singular.
  EXPECT_EQ(stills.restoration->rule, "few frames");
  EXPECT_EQ(stills.restoration->text, "only 1 frame");
}

TEST(CaptureDescription, EmptyCodecLineGivesNoEmptyPiece) {
  testsupport::TempDir dir;
  const auto p = dir.file("clip.mp4");
  // The only track is an audio one, so there is no video format to describe.
  write_file(
      p, boxes({ftyp("isom", {}), box("moov", track(sample_entry("mp4a", 0, 0, {}, 28), 1, 5))}));
  const CaptureClass c = describe_capture(video(0, 0, "", true), p, 5, std::nullopt);
  EXPECT_EQ(c.summary, "unidentified camera video, 5 frames");
  EXPECT_EQ(c.evidence, (std::vector<std::string>{"MP4 with no maker named"}));
  // The codec text is present but empty, unlike the SER case above where it is absent. The summary
  // has to skip it, or it would show a stray comma.
  EXPECT_EQ(c.quality.codec, "");
}

// A disc of radius r with a linear limb `ramp` pixels wide on a dim sky.
ImageBuf disc_picture(std::size_t side, double r, double ramp) {
  ImageBuf img(side, side, 1);
  const double c = static_cast<double>(side) / 2.0;
  for (std::size_t y = 0; y < side; ++y) {
    for (std::size_t x = 0; x < side; ++x) {
      // Adding 0.5 measures from the middle of each pixel, which keeps the disc symmetric about
      // the centre of the picture.
      const double d =
          std::hypot(static_cast<double>(x) + 0.5 - c, static_cast<double>(y) + 0.5 - c);
      // Brightness is halfway at radius r and runs over ramp pixels around it. With r = 50 and
      // ramp = 5, t is 1 up to 47.5 and reaches 0 at 52.5.
      const double t = std::clamp((r - d) / ramp + 0.5, 0.0, 1.0);
      img.at(0, x, y) = static_cast<float>(0.05 + 0.85 * t);
    }
  }
  return img;
}

TEST(CaptureDescription, DiscSizeAndLimbBlur) {
  const LimbMeasure m = measure_capture_frames(disc_picture(256, 50.0, 5.0));
  // The drawn disc is 100 px across; the measure may come out larger, by up to a quarter, but not
  // smaller.
  EXPECT_GT(m.disc_px, 100.0f);
  EXPECT_LT(m.disc_px, 125.0f);
  ASSERT_TRUE(m.limb_blur_px);
  // 20 % to 80 % of a 5 px linear ramp is 3 px, sampled on whole pixels.
  EXPECT_GE(*m.limb_blur_px, 2.0f);
  EXPECT_LE(*m.limb_blur_px, 4.0f);

  // Nothing was drawn into this picture, so there is no edge to measure and the blur stays unset.
  const LimbMeasure flat = measure_capture_frames(ImageBuf(64, 64, 1));
  EXPECT_FALSE(flat.limb_blur_px);
}

}  // namespace
}  // namespace nightloom::capture_class
