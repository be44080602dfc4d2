/*
 * Checks how image files become channel inputs and how these are given colour slots.
 * inputs_from_file turns a path and its metadata into one input, or three for a colour file;
 * propose_slots then fills in slot and wavelength in place, depending on the palette;
 * assign_channels does both for files on disk. Most cases use made-up paths and metadata, and only
 * the last test writes files. The order of inputs is kept throughout, so results are compared by
 * index.
 */
#include "engine/compose/assign_channels.hpp"

#include <gtest/gtest.h>

#include "support/fits_writer.hpp"
#include "support/temp_dir.hpp"

namespace nightloom::compose {
namespace {

using enum ChannelSlot;

// The metadata carries no filter, so the filter has to come from the file name.
std::vector<ChannelInput> mono(std::initializer_list<const char*> names) {
  std::vector<ChannelInput> out;
  for (const char* n : names) {
    FrameMeta m;
    m.width = 100;
    m.height = 80;
    m.channels = 1;
    auto more = inputs_from_file(std::string("/data/") + n, m);
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

struct Want {
  ChannelSlot slot;
  std::optional<float> nm;
  bool by_wavelength;
};

// The size check guards the indexing below. A failing ASSERT leaves only this helper, so the
// calling test goes on with its next case; the label tells which one failed.
void expect_slots(const std::vector<ChannelInput>& got, const std::vector<Want>& want, std::string_view label) {
  ASSERT_EQ(got.size(), want.size()) << label;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].slot, want[i].slot) << label << " #" << i;
    EXPECT_EQ(got[i].wavelength_nm, want[i].nm) << label << " #" << i;
    EXPECT_EQ(got[i].assigned_by_wavelength, want[i].by_wavelength) << label << " #" << i;
  }
}

// Under lrgb the usual slots stand unless two inputs claim the same one or an input with a known
// wavelength has none. Then those with a wavelength, luminance apart, are ordered from longest to
// shortest onto red, green and blue: Ha and SII both want red, so 672 becomes red, 656 green and
// 501 blue. A fourth, at 486, is left unused but still marked. A single candidate is not
// reordered, and neither are the sho and manual palettes.
TEST(AssignChannels, ProposalsAndTheWavelengthOrdering) {
  struct Case {
    const char* label;
    std::vector<ChannelInput> inputs;
    Palette palette;
    std::vector<Want> want;
  };
  const std::optional<float> none;
  std::vector<Case> cases = {
      {"lrgb SHO reordered", mono({"Ha.fits", "OIII.fits", "SII.fits"}), Palette::lrgb,
       {{green, 656, true}, {blue, 501, true}, {red, 672, true}}},
      {"lrgb Ha OIII", mono({"Ha.fits", "OIII.fits"}), Palette::lrgb, {{red, 656, false}, {blue, 501, false}}},
      {"sho", mono({"Ha.fits", "OIII.fits", "SII.fits"}), Palette::sho,
       {{green, 656, false}, {blue, 501, false}, {red, 672, false}}},
      {"lrgb LRGB", mono({"L.fits", "R.fits", "G.fits", "B.fits"}), Palette::lrgb,
       {{luminance, 550, false}, {red, 650, false}, {green, 550, false}, {blue, 445, false}}},
      {"lrgb R F814W", mono({"R.fits", "F814W.fits"}), Palette::lrgb, {{green, 650, true}, {red, 814, true}}},
      {"lrgb notes", mono({"Ha.fits", "OIII.fits", "notes.fits"}), Palette::lrgb,
       {{red, 656, false}, {blue, 501, false}, {unused, none, false}}},
      {"manual never reorders", mono({"Ha.fits", "OIII.fits", "SII.fits"}), Palette::manual,
       {{red, 656, false}, {blue, 501, false}, {red, 672, false}}},
      {"lrgb four lines", mono({"Ha.fits", "OIII.fits", "SII.fits", "Hb.fits"}), Palette::lrgb,
       {{green, 656, true}, {blue, 501, true}, {red, 672, true}, {unused, 486, true}}},
      {"lrgb unplaced Z", mono({"R.fits", "Z.fits"}), Palette::lrgb, {{green, 650, true}, {red, 900, true}}},
      {"lrgb one candidate", mono({"L.fits", "Z.fits"}), Palette::lrgb, {{luminance, 550, false}, {unused, 900, false}}},
  };
  for (auto& c : cases) {
    propose_slots(c.inputs, c.palette);
    expect_slots(c.inputs, c.want, c.label);
  }
}

TEST(AssignChannels, ColourFilesGiveThreePlanes) {
  FrameMeta m;
  m.width = 64;
  m.height = 48;
  m.channels = 3;
  m.filter = "Ha";  // a colour file's own filter is not used
  auto png = inputs_from_file("/d/M42.png", m);
  ASSERT_EQ(png.size(), 3u);
  propose_slots(png, Palette::lrgb);
  const char* names[] = {"M42.png (Red)", "M42.png (Green)", "M42.png (Blue)"};
  const char* filters[] = {"Red", "Green", "Blue"};
  const ChannelSlot slots[] = {red, green, blue};
  const float nm[] = {650, 550, 445};
  for (std::size_t p = 0; p < 3; ++p) {
    EXPECT_EQ(png[p].file_name, names[p]);
    EXPECT_EQ(png[p].filter, filters[p]);
    EXPECT_EQ(png[p].plane, p);
    EXPECT_EQ(png[p].slot, slots[p]);
    EXPECT_EQ(png[p].wavelength_nm, nm[p]);
    EXPECT_EQ(png[p].width, 64u);
    EXPECT_FALSE(png[p].assigned_by_wavelength);
  }
  // Here the file name gives Ha for all three planes, which then compete for red. Their
  // wavelengths are equal, so the ordering keeps plane order: red, green, blue.
  auto tif = inputs_from_file("/d/M42_Ha.tif", m);
  propose_slots(tif, Palette::lrgb);
  expect_slots(tif, {{red, 656, true}, {green, 656, true}, {blue, 656, true}}, "M42_Ha.tif");

  // A file whose metadata could not be read still yields one input, with zero size and no filter,
  // so it remains in the list.
  const auto unreadable = inputs_from_file("/d/broken.fits", std::unexpected(std::string("bad")));
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_EQ(unreadable[0].width, 0u);
  EXPECT_FALSE(unreadable[0].filter.has_value());
  EXPECT_FALSE(unreadable[0].plane.has_value());
  EXPECT_EQ(unreadable[0].file_name, "broken.fits");
  EXPECT_EQ(unreadable[0].weight, 1.0f);
}

TEST(AssignChannels, ReadsHeadersOfFitsFilesAndPassesOverOtherKinds) {
  testsupport::TempDir dir;
  namespace tf = testsupport::fits;
  // The ASSERT inside returns from the lambda only; a failed write is reported but does not end
  // the test.
  const auto write = [&](const char* name, const char* filter, std::size_t w, std::size_t h) {
    tf::FitsFile f;
    f.primary = tf::image_hdu(ImageBuf(w, h, 1));
    f.primary.cards.push_back({"FILTER", std::string(filter), ""});
    ASSERT_TRUE(tf::write_file(dir.file(name), f).has_value());
  };
  // The names a and b say nothing about a filter, so OIII and Ha can only come from the FILTER
  // card.
  write("a.fits", "OIII", 40, 30);
  write("b.fits", "Ha", 40, 30);
  // The .cr2 file is passed over and gives no entry, while the broken .fits file does give one.
  // Hence four paths lead to three results, and index 2 is d.fits.
  ASSERT_TRUE(tf::write_bytes(dir.file("c.cr2"), {1, 2, 3}).has_value());
  ASSERT_TRUE(tf::write_bytes(dir.file("d.fits"), {'x'}).has_value());
  const auto got = assign_channels({dir.file("a.fits"), dir.file("b.fits"), dir.file("c.cr2"), dir.file("d.fits")},
                                   Palette::hoo);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].filter, "OIII");
  EXPECT_EQ(got[0].slot, green);
  EXPECT_EQ(got[0].width, 40u);
  EXPECT_EQ(got[0].height, 30u);
  EXPECT_EQ(got[1].slot, red);
  EXPECT_EQ(got[2].file_name, "d.fits");
  EXPECT_EQ(got[2].width, 0u);
  EXPECT_EQ(got[2].slot, unused);
  EXPECT_TRUE(assign_channels({dir.file("c.cr2")}, Palette::lrgb).empty());
}

}  // namespace
}  // namespace nightloom::compose
