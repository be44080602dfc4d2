// The embedded sRGB profile: byte layout checked field by field, and opened
// by lcms2 as an RGB display profile whose curves decode sRGB.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <lcms2.h>

#include "engine/export/srgb_icc.hpp"

namespace nightloom::exporting {
namespace {

// ICC numbers are big-endian, so they are put together byte by byte whatever the host's order.
std::uint32_t be32(std::size_t at) {
  const auto b = srgb_icc();
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}
std::uint16_t be16(std::size_t at) {
  const auto b = srgb_icc();
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
std::string text(std::size_t at, std::size_t n) {
  const auto b = srgb_icc();
  return std::string(reinterpret_cast<const char*>(b.data() + at), n);
}

TEST(SrgbIcc, HeaderFields) {
  EXPECT_EQ(srgb_icc().size(), 2500u);
  EXPECT_EQ(be32(0), 2500u);
  EXPECT_EQ(text(4, 4), "none");
  // The first byte is the major version and the next four bits the minor one: 2.1, which lcms2
  // reports further down.
  EXPECT_EQ(be32(8), 0x02100000u);
  EXPECT_EQ(text(12, 4), "mntr");
  EXPECT_EQ(text(16, 4), "RGB ");
  EXPECT_EQ(text(20, 4), "XYZ ");
  const std::uint16_t date[6] = {2026, 9, 26, 0, 0, 0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(be16(24 + 2 * i), date[i]);
  EXPECT_EQ(text(36, 4), "acsp");
  EXPECT_EQ(text(40, 4), "APPL");
  for (std::size_t i = 44; i < 68; ++i) EXPECT_EQ(srgb_icc()[i], 0) << i;
  // The illuminant is stored in 1/65536 units: 63190 is 0.9642, 65536 is 1.0 and 54061 is 0.8249,
  // the D50 white.
  EXPECT_EQ(be32(68), 63190u);
  EXPECT_EQ(be32(72), 65536u);
  EXPECT_EQ(be32(76), 54061u);
  for (std::size_t i = 80; i < 128; ++i) EXPECT_EQ(srgb_icc()[i], 0) << i;
}

TEST(SrgbIcc, TagTableOrderOffsetsAndContents) {
  struct Tag {
    const char* sig;
    std::uint32_t offset, size;
  };
  // The three curve tags share one block at 416, whose size is 12 + 1024 * 2 = 2060. The table
  // ends at 128 + 4 + 9 * 12 = 240, where desc begins; its 95 bytes end at 335 and one padding
  // byte brings the next tag to 336.
  const Tag want[] = {{"bTRC", 416, 2060}, {"bXYZ", 396, 20}, {"cprt", 2476, 22},
                      {"desc", 240, 95},   {"gTRC", 416, 2060}, {"gXYZ", 376, 20},
                      {"rTRC", 416, 2060}, {"rXYZ", 356, 20}, {"wtpt", 336, 20}};
  ASSERT_EQ(be32(128), 9u);
  for (std::size_t i = 0; i < 9; ++i) {
    // The count takes four bytes after the 128-byte header, so entries start at 132, each holding
    // signature, offset and size.
    EXPECT_EQ(text(132 + 12 * i, 4), want[i].sig);
    EXPECT_EQ(be32(136 + 12 * i), want[i].offset) << want[i].sig;
    EXPECT_EQ(be32(140 + 12 * i), want[i].size) << want[i].sig;
  }
  // desc: ASCII "sRGB" with count 5, then zeros to the end of the tag.
  EXPECT_EQ(text(240, 4), "desc");
  EXPECT_EQ(be32(248), 5u);
  // The explicit length keeps the closing zero, which the count of 5 includes.
  EXPECT_EQ(text(252, 5), std::string("sRGB\0", 5));
  for (std::size_t i = 257; i < 336; ++i) EXPECT_EQ(srgb_icc()[i], 0) << i;
  const struct {
    std::size_t at;
    std::uint32_t x, y, z;
  } xyz[] = {{336, 63190, 65536, 54061}, {356, 28578, 14581, 912}, {376, 25241, 46981, 6362}, {396, 9376, 3972, 46799}};
  // Numbers start 8 bytes into the tag, after its type and a reserved word. The last three rows
  // nearly add up to the white point: in Y, 14581 + 46981 + 3972 = 65534 against 65536.
  for (const auto& t : xyz) {
    EXPECT_EQ(text(t.at, 4), "XYZ ");
    EXPECT_EQ(be32(t.at + 8), t.x);
    EXPECT_EQ(be32(t.at + 12), t.y);
    EXPECT_EQ(be32(t.at + 16), t.z);
  }
  EXPECT_EQ(text(416, 4), "curv");
  EXPECT_EQ(be32(424), 1024u);
  EXPECT_EQ(text(2476, 4), "text");
  EXPECT_EQ(text(2484, 14), std::string("Public Domain\0", 14));
  // The text ends at 2476 + 22 = 2498; two zero bytes round the profile up to 2500, a multiple of
  // four.
  EXPECT_EQ(srgb_icc()[2498], 0);
  EXPECT_EQ(srgb_icc()[2499], 0);
}

TEST(SrgbIcc, ToneCurveEntries) {
  // The curve starts out linear: entry 1 is 65535 / 1023 / 12.92 = 4.96, stored as 5. Values begin
  // at 428, after the type, a reserved word and the count.
  const std::uint16_t first[] = {0, 5, 10, 15};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(be16(428 + 2 * i), first[i]);
  EXPECT_EQ(be16(428 + 2 * 1023), 65535);
  for (int i = 0; i < 1024; ++i) {
    const double x = i / 1023.0;
    // The switch falls between entries 41 and 42, as 0.04045 * 1023 = 41.4.
    const double f = x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
    ASSERT_EQ(be16(428 + 2 * i), static_cast<std::uint16_t>(std::lround(65535.0 * f))) << i;
  }
}

TEST(SrgbIcc, Lcms2OpensItAsRgbDisplayProfile) {
  cmsHPROFILE p = cmsOpenProfileFromMem(srgb_icc().data(), static_cast<cmsUInt32Number>(srgb_icc().size()));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(cmsGetDeviceClass(p), cmsSigDisplayClass);
  EXPECT_EQ(cmsGetColorSpace(p), cmsSigRgbData);
  EXPECT_EQ(cmsGetPCS(p), cmsSigXYZData);
  EXPECT_TRUE(cmsIsMatrixShaper(p));
  EXPECT_DOUBLE_EQ(cmsGetProfileVersion(p), 2.1);
  wchar_t desc[64] = {};
  cmsGetProfileInfo(p, cmsInfoDescription, "en", "US", desc, 64);
  EXPECT_EQ(std::wstring(desc), L"sRGB");
  // The curve belongs to the profile, so it is not freed here and must not be used after the
  // profile is closed.
  const auto* curve = static_cast<const cmsToneCurve*>(cmsReadTag(p, cmsSigRedTRCTag));
  ASSERT_NE(curve, nullptr);
  // ((0.5 + 0.055) / 1.055)^2.4 is about 0.2140.
  EXPECT_NEAR(cmsEvalToneCurveFloat(curve, 0.5f), 0.2140f, 1e-3);
  // Middle grey through the profile lands on the D50 grey axis.
  cmsHPROFILE xyz = cmsCreateXYZProfile();
  cmsHTRANSFORM t = cmsCreateTransform(p, TYPE_RGB_16, xyz, TYPE_XYZ_DBL, INTENT_PERCEPTUAL, 0);
  ASSERT_NE(t, nullptr);
  // With all channels full, the result is the sum of the three colorants, which should match the
  // header's white point.
  const std::uint16_t white[3] = {65535, 65535, 65535};
  cmsCIEXYZ out{};
  cmsDoTransform(t, white, &out, 1);
  EXPECT_NEAR(out.X, 0.9642, 2e-3);
  EXPECT_NEAR(out.Y, 1.0, 2e-3);
  EXPECT_NEAR(out.Z, 0.8249, 2e-3);
  cmsDeleteTransform(t);
  cmsCloseProfile(xyz);
  cmsCloseProfile(p);
}

}  // namespace
}  // namespace nightloom::exporting
