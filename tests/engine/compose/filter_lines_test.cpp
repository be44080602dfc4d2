/*
 * Checks how a filter name and a file name together decide which emission lines a master holds,
 * which colour slot it goes to and which wavelength it counts as. Two tables drive the tests: one
 * runs name pairs through the line, slot and wavelength functions, the other runs line
 * combinations through the palettes. A last test covers the stricter check that accepts only a
 * short narrowband name and looks at the filter field alone.
 */
#include "engine/compose/filter_lines.hpp"

#include <gtest/gtest.h>

namespace nightloom::compose {
namespace {

using enum ChannelSlot;
constexpr auto kNone = std::nullopt;

struct NameCase {
  // Without a value the master names no filter, and only the file name can decide.
  std::optional<std::string> filter;
  const char* file;
  // Flags in the order Ha, OIII, SII.
  NarrowbandLines lines;
  ChannelSlot lrgb;
  ChannelSlot sho;
  // No value means the names give no usable wavelength. With several lines the longest counts: Ha
  // with SII gives 672, not 656.
  std::optional<float> nm;
};

TEST(FilterNames, LinesSlotsAndWavelengths) {
  const NameCase cases[] = {
      {kNone, "M42_Ha_300s.fits", {true, false, false}, red, green, 656},
      {"Halpha", "light_001.fit", {true, false, false}, red, green, 656},
      {"H-alpha 7nm", "x.fits", {true, false, false}, red, green, 656},
      {"OIII", "OIII_SII_blend.fits", {false, true, true}, blue, red, 672},
      {"Sulphur", "x.fits", {false, false, true}, red, red, kNone},
      {"F814W", "x.fits", {}, red, red, 814},
      {"F4861", "x.fits", {}, unused, unused, 486},
      {"IR-CUT", "x.fits", {}, red, red, 800},
      {"IRCUT", "x.fits", {}, luminance, luminance, kNone},
      {"Sloan r'", "m51.fits", {}, red, red, 650},
      {"Lum", "x.fits", {}, luminance, luminance, 550},
      {kNone, "2024-05-07.fits", {}, unused, unused, kNone},
      {kNone, "IMG_5007.fits", {false, true, false}, blue, blue, 501},
      {kNone, "light.fits", {}, unused, unused, kNone},
      {kNone, "Ha_S2.fits", {true, false, true}, red, red, 672},
      {kNone, "SLOAN_G.fits", {}, green, green, 550},
      {kNone, "sdss_b.fits", {}, blue, blue, 445},
      {"F350LP", "x.fits", {}, luminance, luminance, 350},
      {"V", "x.fits", {}, green, green, 550},
      {"Blu", "x.fits", {}, blue, blue, 445},
      {"I", "x.fits", {}, red, red, 800},
      {"Z", "x.fits", {}, unused, unused, 900},
      {"UV", "x.fits", {}, unused, unused, 365},
      {"Hb", "x.fits", {}, unused, unused, 486},
      {"F150W F606W", "x.fits", {}, green, green, 606},  // F150 is outside 200..1100 and passed over
      {"F1100", "x.fits", {}, unused, unused, kNone},    // four digits after F: no filter number
  };
  // Both slot expectations use the same name pair, so a row shows where the palette matters: Ha is
  // red under lrgb and green under sho.
  for (const auto& c : cases) {
    const std::string label = c.filter.value_or("(none)") + " / " + c.file;
    EXPECT_EQ(narrowband_name(c.filter, c.file), c.lines) << label;
    EXPECT_EQ(classify_broadband(c.filter, c.file, Palette::lrgb), c.lrgb) << label;
    EXPECT_EQ(classify_broadband(c.filter, c.file, Palette::sho), c.sho) << label;
    EXPECT_EQ(filter_wavelength(c.filter, c.file), c.nm) << label;
  }
}

TEST(FilterNames, PaletteTableForTheLines) {
  // Expected slot for each line or pair of lines. A pair has its own column because it doesn't
  // always follow its first line: under sho, Ha is green but Ha with SII is red.
  struct Row {
    Palette p;
    ChannelSlot ha, ha_sii, oiii, oiii_sii, sii;
  };
  const Row rows[] = {
      {Palette::lrgb, red, red, blue, blue, red},        {Palette::sho, green, red, blue, red, red},
      {Palette::hoo, red, red, green, green, unused},    {Palette::hso, red, red, blue, green, green},
      {Palette::haRgb, red, red, unused, unused, unused}, {Palette::manual, red, red, blue, blue, red},
  };
  for (const auto& r : rows) {
    const std::string_view name = palette_name(r.p);
    EXPECT_EQ(classify_broadband("Ha", "x.fits", r.p), r.ha) << name;
    EXPECT_EQ(classify_broadband("Ha SII", "x.fits", r.p), r.ha_sii) << name;
    EXPECT_EQ(classify_broadband("OIII", "x.fits", r.p), r.oiii) << name;
    // The second line comes from the file name here, so this also checks that both names are read
    // together.
    EXPECT_EQ(classify_broadband("OIII", "SII.fits", r.p), r.oiii_sii) << name;
    EXPECT_EQ(classify_broadband("SII", "x.fits", r.p), r.sii) << name;
    // Broadband names go to the same slot under every palette.
    EXPECT_EQ(classify_broadband("R", "x.fits", r.p), red) << name;
    EXPECT_EQ(classify_broadband("G", "x.fits", r.p), green) << name;
    EXPECT_EQ(classify_broadband("B", "x.fits", r.p), blue) << name;
    EXPECT_EQ(classify_broadband("L", "x.fits", r.p), luminance) << name;
  }
}

TEST(FilterNames, ShortNarrowbandNames) {
  // The entire name must match once surrounding white space, including the Unicode em space, is
  // trimmed and case ignored. "H-alpha 7nm" therefore fails, although narrowband_name finds Ha in
  // it.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"Halpha", true}, {" HA ", true},  {"h-alpha", true}, {"OIII", true},   {"o3", true},
      {"SII", true},    {"s2\t", true},  {"\xe2\x80\x83Ha", true},            {"H-alpha 7nm", false},
      {"Ha7nm", false}, {"R", false},    {kNone, false},    {"", false},
  };
  for (const auto& [filter, want] : cases) {
    ChannelInput in;
    in.filter = filter;
    in.file_name = "Ha.fits";  // never consulted
    EXPECT_EQ(target::is_narrowband_filter_name(in), want) << filter.value_or("(none)");
  }
}

}  // namespace
}  // namespace nightloom::compose
