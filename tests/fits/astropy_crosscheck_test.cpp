// Files written by an independent FITS writer (astropy) must read with the
// same values and header as it wrote.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fits/header.hpp"
#include "fits/reader.hpp"
#include "support/temp_dir.hpp"

namespace nightloom::fits {
namespace {

namespace fs = std::filesystem;

// Tries the imports in a child process and goes by its exit status. numpy is included because the
// scripts below need it as well.
bool have_astropy() {
  return std::system("/usr/bin/python3 -c 'import astropy.io.fits, numpy' >/dev/null 2>&1") == 0;
}

class AstropyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no script is started without
    // astropy.
    if (!have_astropy()) GTEST_SKIP() << "astropy is not installed";
    dir_ = temp_.path();
  }
  // Runs a script inside the temporary folder, so the plain file names it writes to end up there.
  // A failed ASSERT leaves only this helper, not the calling test, which then fails when it reads
  // the file.
  void run_python(const std::string& script) {
    const fs::path py = dir_ / "make.py";
    // The unnamed stream closes at the end of the statement, so the script is complete before
    // Python opens it.
    std::ofstream(py) << script;
    const std::string cmd = "cd '" + dir_.string() + "' && /usr/bin/python3 make.py";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << script;
  }
  testsupport::TempDir temp_;
  fs::path dir_;
};

TEST_F(AstropyFiles, UnsignedSixteenBitMosaicWithHeader) {
  run_python(R"PY(
import numpy as np
from astropy.io import fits
h, w = 40, 60
y, x = np.mgrid[0:h, 0:w]
data = ((x * 37 + y * 1013) % 65536).astype(np.uint16)
hdu = fits.PrimaryHDU(data)
hdr = hdu.header
hdr['EXPTIME'] = (0.5, '[min] exposure time')
hdr['OBJECT'] = "Barnard's Loop"
hdr['GAIN'] = 120
hdr['CCD-TEMP'] = -9.5
hdr['INSTRUME'] = 'Seestar S50'
hdr['IMAGETYP'] = 'Light Frame'
hdr['OBJCTRA'] = '05 35 17.3'
hdr['OBJCTDEC'] = '-05 23 28'
hdr['DATE-OBS'] = '2024-02-03T20:01:02.5'
hdr['XBINNING'] = 1
hdr['FILTER'] = 'Clear'
hdr['FILTER2'] = 'Ha 7nm'
hdr.add_history('a history card that never enters the header')
hdr.add_comment('a comment card')
hdu.writeto('u16.fits')
)PY");
  const auto r = read_fits((dir_ / "u16.fits").string());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->white, 65535.0f);
  // FITS has no unsigned 16-bit type, so astropy stores each value less 32768 and records the
  // offset in BZERO.
  EXPECT_EQ(r->header.get("BZERO"), "32768");
  ASSERT_EQ(r->image.width, 60u);
  ASSERT_EQ(r->image.height, 40u);
  for (std::size_t y = 0; y < 40; ++y) {
    for (std::size_t x = 0; x < 60; ++x) {
      // Repeats the script's formula. The largest value, at x = 59 and y = 39, is 2183 + 39507 =
      // 41690, so the data lies on both sides of 32768 and a reader that lost the offset or the
      // sign would fail.
      const float want = static_cast<float>((x * 37 + y * 1013) % 65536) / 65535.0f;
      ASSERT_EQ(r->image.at(0, x, y), want) << x << "," << y;
    }
  }
  EXPECT_FALSE(r->header.has("HISTORY"));
  EXPECT_FALSE(r->header.has("COMMENT"));
  const FrameMeta m = frame_meta_from_header((dir_ / "u16.fits").string(), r->header);
  EXPECT_EQ(m.object, "Barnard's Loop");
  // The [min] in the card's comment sets the unit: 0.5 minutes is 30 seconds.
  EXPECT_EQ(m.exposure_s, 30.0);
  EXPECT_EQ(m.gain, 120.0);
  EXPECT_EQ(m.sensor_temp_c, -9.5);
  EXPECT_EQ(m.frame_type, FrameType::Light);
  // "Clear" names no real filter, so the choice moves on to FILTER2.
  EXPECT_EQ(m.filter, "Ha 7nm");
  EXPECT_EQ(m.date_obs, "2024-02-03T20:01:02.5");
  // No card gives a telescope or a focal length; both follow from the model named in INSTRUME.
  EXPECT_EQ(m.telescope, "ZWO Seestar S50");
  EXPECT_EQ(m.focal_length_mm, 250.0);
  ASSERT_TRUE(m.ra_deg && m.dec_deg);
  // 5h 35m 17.3s is 5.588139 hours, times 15 degrees.
  EXPECT_NEAR(*m.ra_deg, 83.822083333, 1e-8);
  EXPECT_NEAR(*m.dec_deg, -5.391111111, 1e-8);
  EXPECT_EQ(m.width, 60u);
  EXPECT_EQ(m.height, 40u);
  EXPECT_EQ(m.bit_depth, 16);
}

TEST_F(AstropyFiles, FloatCubeInAnExtension) {
  run_python(R"PY(
import numpy as np
from astropy.io import fits
c, h, w = 3, 5, 7
z, y, x = np.mgrid[0:c, 0:h, 0:w]
data = (z * 0.25 + y * 0.01 + x * 0.001).astype(np.float32)
ext = fits.ImageHDU(data, name='SCI')
ext.header['CRPIX1'] = 3.5
ext.header['CRPIX2'] = 2.5
ext.header['CRVAL1'] = 210.8
ext.header['CRVAL2'] = 54.35
ext.header['CD1_1'] = -0.0002
ext.header['CD1_2'] = 0.0
ext.header['CD2_1'] = 0.0
ext.header['CD2_2'] = 0.0002
fits.HDUList([fits.PrimaryHDU(), ext]).writeto('cube.fits')
)PY");
  const std::string path = (dir_ / "cube.fits").string();
  // The primary unit holds no data, so the reader has to go on to the extension for both pixels
  // and header.
  const auto r = read_fits(path);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->white, 1.0f);
  ASSERT_EQ(r->image.channels, 3u);
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t y = 0; y < 5; ++y)
      for (std::size_t x = 0; x < 7; ++x) {
        // Summed in double and narrowed once, in the same order as the script, which is why exact
        // equality holds.
        const float want = static_cast<float>(c * 0.25 + y * 0.01 + x * 0.001);
        ASSERT_EQ(r->image.at(c, x, y), want);
      }
  EXPECT_EQ(r->header.get_string({"EXTNAME"}), "SCI");
  const auto probed = probe_header(path);
  ASSERT_TRUE(probed);
  EXPECT_EQ(probed->get("EXTNAME"), "SCI");
  const FrameMeta m = frame_meta_from_header(path, r->header);
  EXPECT_EQ(m.channels, 3u);
  // FITS marks floating-point data with a negative BITPIX.
  EXPECT_EQ(m.bit_depth, -32);
  ASSERT_TRUE(m.wcs.has_value());
  EXPECT_EQ(m.wcs->crval, (std::array<double, 2>{210.8, 54.35}));
  EXPECT_EQ(m.wcs->cd[0][0], -0.0002);
}

}  // namespace
}  // namespace nightloom::fits
