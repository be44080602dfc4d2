/*
 * Checks which palettes a set of filter names maps to, comparing the whole ordered list for each
 * row.
 */
#include "pipeline/session/filter_names.hpp"

#include <gtest/gtest.h>

namespace nightloom::pipeline {
namespace {

TEST(ClassifyFilterNames, PaletteTable) {
  using P = Palette;
  struct Case {
    std::vector<std::string> names;
    std::vector<Palette> palettes;
  };
  // Spelling and case vary on purpose. A palette needs its full set: R and G without B leave just
  // hoo for Ha and OIII, and OIII beside L, R, G and B without Ha adds nothing. Where no set is
  // complete, lrgb is the fallback, even for an empty list.
  const Case cases[] = {
      {{"R", "G", "B"}, {P::lrgb}},
      {{"L", "Red", "Green", "Blue", "OIII"}, {P::lrgb}},
      {{"r", "g", "b", "ha"}, {P::haRgb}},
      {{"R", "G", "B", "H-alpha", "O3"}, {P::haRgb, P::hoo}},
      {{"R", "G", "B", "Halpha", "OIII", "S2"}, {P::haRgb, P::sho, P::hoo}},
      {{"Ha", "OIII", "SII"}, {P::sho, P::hoo}},
      {{"Ha", "OIII"}, {P::hoo}},
      {{"Ha", "SII"}, {P::lrgb}},
      {{"R", "G", "Ha", "OIII"}, {P::hoo}},
      {{"Lum", "Luminance"}, {P::lrgb}},
      {{}, {P::lrgb}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_filter_names(c.names), c.palettes) << testing::PrintToString(c.names);
  }
}

}  // namespace
}  // namespace nightloom::pipeline
