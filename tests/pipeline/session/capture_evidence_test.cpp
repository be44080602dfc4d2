/*
 * Checks how recorded facts about a capture become a device class with its reasons, and when a
 * weak capture earns a restoration note. File extensions are first mapped to a container kind.
 * Hand-built facts then go through capture_evidence, whose rule name, device and list of sentences
 * are all compared, so a changed word or a changed order of reasons fails here. The last test
 * feeds quality records to restoration_note and checks which rule is reported and how several
 * reasons are joined.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/analysis/capture_recognition.hpp"

namespace nightloom::capture_class {
namespace {

using Sentences = std::vector<std::string>;

// Baseline video stream that tests copy and alter in one field, mostly chroma. The size matters
// too: the Seestar app case expects 1920x1080 in its evidence, while the phone cases expect the
// same stream described without it.
ContainerProbe h264_probe() {
  ContainerProbe p;
  p.codec = "H.264";
  p.chroma = "4:2:0";
  p.bit_depth = 8;
  p.width = 1920;
  p.height = 1080;
  return p;
}

TEST(CaptureFileKinds, FromTheExtension) {
  struct Case {
    const char* path;
    CaptureFileKind kind;
  };
  // Case is ignored, and .mov shares the mp4 kind. The last five rows must all give none: an
  // extension outside the table, a leading dot with no stem before it, no dot at all, dots alone,
  // and a byte outside ASCII.
  const Case cases[] = {
      {"/a/b/light.FITS", CaptureFileKind::fits},
      {"x.fts", CaptureFileKind::fits},
      {"m.xisf", CaptureFileKind::xisf},
      {"IMG_1.CR3", CaptureFileKind::cameraRaw},
      {"p.JPG", CaptureFileKind::jpeg},
      {"s.tif", CaptureFileKind::stillImage},
      {"v.ser", CaptureFileKind::ser},
      {"v.AVI", CaptureFileKind::avi},
      {"v.mov", CaptureFileKind::mp4},
      {"frame.fz", CaptureFileKind::none},
      {".fits", CaptureFileKind::none},
      {"noext", CaptureFileKind::none},
      {"..", CaptureFileKind::none},
      {"bad.\xFF", CaptureFileKind::none},
  };
  for (const Case& c : cases) EXPECT_EQ(capture_file_kind(c.path), c.kind) << c.path;
  // These names are spliced into evidence sentences, which is why none reads as "frames": it
  // yields "frames with no lens data" further down.
  EXPECT_EQ(kind_name(CaptureFileKind::stillImage), "TIFF or PNG");
  EXPECT_EQ(kind_name(CaptureFileKind::none), "frames");
}

TEST(CaptureEvidence, RulesDecideInOrder) {
  struct Case {
    const char* what;
    CaptureFacts facts;
    // Name of the rule expected to decide. Checking it as well as the device matters because
    // several rules lead to the same device.
    const char* rule;
    CaptureDevice device;
    Sentences evidence;
  };
  CaptureFacts canon_fits;
  canon_fits.camera = "Canon EOS 6D";
  canon_fits.kind = CaptureFileKind::fits;
  canon_fits.file_names = {"light.fits"};

  // A recorded zero and a missing value reach the same rule and device, but the evidence must word
  // them differently.
  CaptureFacts canon_fits_zero_lens = canon_fits;
  canon_fits_zero_lens.lens_focal_mm = 0.0;

  // The same body with a real focal length flips from astroCamera to kitCamera, since a lens means
  // it is not at prime focus.
  CaptureFacts canon_lens = canon_fits;
  canon_lens.kind = CaptureFileKind::cameraRaw;
  canon_lens.lens_focal_mm = 24.0;

  CaptureFacts zwo;
  // Two lines in one field: the evidence quotes the line that names the camera, not the first one,
  // and cuts it to 60 characters, which ends it in the middle of "cut".
  zwo.camera = "Model line\nCamera: ZWO ASI2600MM Pro with a long tail of words to be cut off here";
  zwo.kind = CaptureFileKind::fits;

  // This and the next fixture share a 250 mm focal length, so the plate scale decides: 25
  // arcseconds per pixel means a camera lens, 1.2 means a telescope.
  CaptureFacts kit_by_scale;
  kit_by_scale.focal_length_mm = 250.0;
  kit_by_scale.pixel_scale_arcsec = 25.0;
  kit_by_scale.camera = "Generic CMOS";
  kit_by_scale.kind = CaptureFileKind::fits;

  CaptureFacts astro_by_scale = kit_by_scale;
  astro_by_scale.pixel_scale_arcsec = 1.2;
  // With no camera name, the "camera named" sentence must disappear rather than appear with a
  // blank.
  astro_by_scale.camera.reset();

  // A lens of 0 mm must not count as a camera lens here. The scale is derived from the optics:
  // 206.265 x 3.76 / 800 = 0.969, printed as 0.97.
  CaptureFacts zero_lens_uses_optics;
  zero_lens_uses_optics.lens_focal_mm = 0.0;
  zero_lens_uses_optics.focal_length_mm = 800.0;
  zero_lens_uses_optics.pixel_size_um = 3.76;

  CaptureFacts ser;
  ser.kind = CaptureFileKind::ser;
  ser.width = 640;
  ser.height = 480;
  ser.file_names = {"jup.ser"};

  // The phone file name is backed by a lossy stream with 4:2:0 chroma. The next fixture keeps the
  // name but has 4:4:4 chroma, and then nothing identifies the camera.
  CaptureFacts pixel_mp4;
  pixel_mp4.kind = CaptureFileKind::mp4;
  pixel_mp4.lossy = true;
  pixel_mp4.file_names = {"PXL_20240101_2000.mp4"};
  pixel_mp4.probe = h264_probe();

  CaptureFacts full_chroma_mp4 = pixel_mp4;
  full_chroma_mp4.probe->chroma = "4:4:4";

  // These facts still fit the phone file name rule, so the expected "phone named" shows that
  // metadata is consulted before the name.
  CaptureFacts android_mp4 = pixel_mp4;
  android_mp4.probe->items = {{"com.android.version", "14"},
                              {"com.android.manufacturer", "Google"}};

  // A probe is present but holds no codec, so the sentence has to start at "MP4" without an empty
  // stream description before it.
  CaptureFacts empty_codec_mp4;
  empty_codec_mp4.kind = CaptureFileKind::mp4;
  empty_codec_mp4.probe = ContainerProbe{};
  empty_codec_mp4.file_names = {"clip.mp4"};

  CaptureFacts fz;
  fz.kind = CaptureFileKind::none;
  fz.file_names = {"a.fz"};

  // A maker with no lens data counts as a kit camera here, whereas the Canon FITS above counts as
  // prime focus: the container kind takes part in that decision.
  CaptureFacts fz_canon = fz;
  fz_canon.camera = "Canon EOS R";

  CaptureFacts seestar;
  seestar.telescope = "Seestar S50";
  seestar.camera = "IMX462";
  seestar.file_names = {"Light_M31.fit"};

  // No telescope is recorded, so the file name alone has to lead to the smart telescope rule.
  CaptureFacts seestar_app;
  seestar_app.file_names = {"2024-05-01-203000-Lunar.mp4"};
  seestar_app.lossy = true;
  seestar_app.probe = h264_probe();

  CaptureFacts coolpix;
  coolpix.file_names = {"DSCN0042.MOV"};
  coolpix.probe = h264_probe();
  // Full chroma rules out the phone file name above but must not stop the Coolpix name from
  // deciding.
  coolpix.probe->chroma = "4:4:4";

  // No lens is recorded, yet the powershot family implies a fixed one, so the result is a kit
  // camera and not prime focus.
  CaptureFacts compact;
  compact.camera = "Canon PowerShot G7 X";
  compact.kind = CaptureFileKind::jpeg;

  const std::vector<Case> cases = {
      {"camera body at prime focus",
       canon_fits,
       "camera body at prime focus",
       CaptureDevice::astroCamera,
       {"the file names a camera maker: Canon EOS 6D (canon)",
        "no lens focal length recorded: the body is at prime focus"}},
      {"zero lens focal length",
       canon_fits_zero_lens,
       "camera body at prime focus",
       CaptureDevice::astroCamera,
       {"the file names a camera maker: Canon EOS 6D (canon)",
        "lens focal length recorded as 0 mm: the body is at prime focus"}},
      {"camera lens",
       canon_lens,
       "camera maker, compact or lens",
       CaptureDevice::kitCamera,
       {"the file names a camera maker: Canon EOS 6D (canon)",
        "a camera lens of 24 mm is recorded"}},
      {"compact family",
       compact,
       "camera maker, compact or lens",
       CaptureDevice::kitCamera,
       {"the file names a camera maker: Canon PowerShot G7 X (canon)",
        "a compact camera family (powershot), a fixed lens"}},
      {"astro camera named",
       zwo,
       "astro camera named",
       CaptureDevice::astroCamera,
       {"an astronomy camera is named: Camera: ZWO ASI2600MM Pro with a long tail of words to be "
        "cu"}},
      {"kit camera by plate scale",
       kit_by_scale,
       "lens from the header",
       CaptureDevice::kitCamera,
       {"focal length 250 mm: a camera lens, not a telescope", "25 arcseconds per pixel",
        "camera named Generic CMOS"}},
      {"astro camera by plate scale",
       astro_by_scale,
       "lens from the header",
       CaptureDevice::astroCamera,
       {"focal length 250 mm: a telescope", "1.20 arcseconds per pixel"}},
      {"lens of 0 uses the optics",
       zero_lens_uses_optics,
       "lens from the header",
       CaptureDevice::astroCamera,
       {"focal length 800 mm: a telescope", "0.97 arcseconds per pixel"}},
      {"SER raw video",
       ser,
       "raw video container",
       CaptureDevice::astroCamera,
       {"SER capture, uncompressed 640x480: only a capture program writes these"}},
      {"phone MP4 by name and chroma",
       pixel_mp4,
       "phone file name on a lossy video",
       CaptureDevice::phone,
       {"file named the way a phone names its videos (PXL_20240101_2000.mp4)",
        "H.264 4:2:0 8-bit"}},
      {"full chroma falls through",
       full_chroma_mp4,
       "nothing identifies the camera",
       CaptureDevice::unknown,
       {"H.264 4:4:4 8-bit MP4 with no maker named"}},
      {"android metadata",
       android_mp4,
       "phone named",
       CaptureDevice::phone,
       {"Android 14 wrote the video", "the file names a phone: Google (google)",
        "H.264 4:2:0 8-bit"}},
      {"empty codec line",
       empty_codec_mp4,
       "nothing identifies the camera",
       CaptureDevice::unknown,
       {"MP4 with no maker named"}},
      {"kind none named once",
       fz,
       "nothing identifies the camera",
       CaptureDevice::unknown,
       {"frames with no camera, telescope or lens named"}},
      {"kind none with a maker",
       fz_canon,
       "camera maker, compact or lens",
       CaptureDevice::kitCamera,
       {"the file names a camera maker: Canon EOS R (canon)", "frames with no lens data"}},
      {"smart telescope named",
       seestar,
       "smart telescope named",
       CaptureDevice::smartTelescope,
       {"the header names ZWO Seestar S50 (IMX462)"}},
      {"Seestar app name",
       seestar_app,
       "smart telescope named",
       CaptureDevice::smartTelescope,
       {"file named the way the Seestar app names its videos (2024-05-01-203000-Lunar.mp4)",
        "H.264 4:2:0 8-bit 1920x1080"}},
      {"Coolpix file name",
       coolpix,
       "nikon compact file name",
       CaptureDevice::kitCamera,
       {"file named the way a Nikon Coolpix names its files (DSCN0042.MOV)", "H.264 4:4:4 8-bit"}},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the label tells
  // which row failed.
  for (const Case& c : cases) {
    const CaptureEvidence e = capture_evidence(c.facts);
    EXPECT_EQ(e.rule, c.rule) << c.what;
    EXPECT_EQ(e.device, c.device) << c.what;
    EXPECT_EQ(e.evidence, c.evidence) << c.what;
  }
}

// The maker comes from the container brand alone, as no camera field is set. "NIKO" is reported in
// lower case and resolved to nikon, and the stream description gains a "movie mode" prefix.
TEST(CaptureEvidence, NikonBrandAndMovieMode) {
  CaptureFacts f;
  f.kind = CaptureFileKind::mp4;
  f.probe = h264_probe();
  f.probe->brands = {"NIKO", "mp42"};
  const CaptureEvidence e = capture_evidence(f);
  EXPECT_EQ(e.rule, "camera maker, compact or lens");
  EXPECT_EQ(e.evidence, (Sentences{"the file names a camera maker: ftyp brand niko (nikon)",
                                   "movie mode: H.264 4:2:0 8-bit"}));
}

// Leaves the other quality fields at their defaults, so each flaw a test sets afterwards is the
// reason for the sentence it expects.
CaptureClass record(CaptureSubject subject, std::uint64_t frames) {
  CaptureClass c;
  c.quality.subject = subject;
  c.quality.frames = frames;
  return c;
}

// The reported rule belongs to the first reason found, while the text joins all reasons with
// semicolons in a fixed order.
TEST(RestorationNote, ReasonsInOrder) {
  auto one_frame = record(CaptureSubject::deepSky, 1);
  auto note = restoration_note(CaptureDevice::phone, one_frame);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->rule, "weak class");
  EXPECT_EQ(note->text, "phone capture; one frame, nothing to stack");

  auto rough = record(CaptureSubject::nightscape, 20);
  // 0.0625 is exact in binary, so the percentage is exactly 6.25 and the tie rounds to the even
  // digit, giving 6.2 and not 6.3.
  rough.quality.stacked_noise_over_sky = 0.0625f;
  rough.quality.star_fwhm_px = 6.5f;
  rough.quality.trailing = 0.9f;
  rough.quality.lossy_stills = true;
  // The expected text still says "8-bit JPEG or phone frames", so that reason must come from
  // lossy_stills and not from the bit depth.
  rough.quality.bit_depth = 0;
  rough.quality.lens_circle = 0.2f;
  note = restoration_note(CaptureDevice::astroCamera, rough);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->rule, "grainy after stacking");
  EXPECT_EQ(note->text,
            "sky noise 6.2% of the sky after stacking 20 frames; stars 6.5 px wide; stars trailed, "
            "eccentricity 0.90; 8-bit JPEG or phone frames; a fisheye lens's image circle in the "
            "frame");

  auto planet = record(CaptureSubject::planet, 500);
  planet.quality.chroma_subsampled = true;
  planet.quality.disc_px = 150.0f;
  note = restoration_note(CaptureDevice::astroCamera, planet);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->rule, "chroma subsampled small planet");
  EXPECT_EQ(note->text, "colour at half resolution on a 150 px planet");
  // For a phone the same planet yields the device reason alone; the chroma sentence is not
  // repeated.
  note = restoration_note(CaptureDevice::phone, planet);
  EXPECT_EQ(note->text, "phone capture");

  // Three frames add "only 3 frames" after the main reason; the 500 frames of the planet above add
  // nothing.
  auto small = record(CaptureSubject::planet, 3);
  small.quality.disc_px = 80.0f;
  small.quality.lossy = true;
  note = restoration_note(CaptureDevice::astroCamera, small);
  EXPECT_EQ(note->rule, "small planet on a lossy video");
  EXPECT_EQ(note->text, "a compressed video of a 80 px planet; only 3 frames");

  // No note is a valid result: 40 deep-sky frames without a flaw have no reason to report, and a
  // single frame of an unknown subject is not held against the capture.
  EXPECT_FALSE(restoration_note(CaptureDevice::astroCamera, record(CaptureSubject::deepSky, 40)));
  EXPECT_FALSE(restoration_note(CaptureDevice::smartTelescope, record(CaptureSubject::unknown, 1)));
}

}  // namespace
}  // namespace nightloom::capture_class
