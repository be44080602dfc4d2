/*
 * Checks the deep sky catalogue from raw text to lookup: names are normalised to keys,
 * tab-separated lines are parsed, curated rows are merged over them, and names are resolved
 * against the result. The parsing and merging tests bring their own short tables and run in every
 * build. Tests that read the packed table first call a guard that skips them when the build has
 * none.
 */
#include "engine/analysis/dso_catalogue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/analysis/dso_catalogue_data.hpp"

namespace nightloom::target {
namespace {

// GTEST_SKIP returns from the function it is used in, so this must stand directly in the test
// body, before the first use of the catalogue. In a helper it would end only the helper.
#define REQUIRE_PACKED_CATALOGUE() \
  if (!dso_catalogue_is_packed())  \
  GTEST_SKIP() << "this build packed no OpenNGC table (run ./dev.sh deps and reconfigure)"

std::string id_of(std::string_view name) {
  // The lookup gives a null pointer for an unknown name. Turning that into text lets hits and
  // misses share one table of cases.
  const DsoEntry* e = catalogue_id(name);
  return e ? e->id : std::string("<none>");
}

TEST(DsoCatalogue, NormalisesNames) {
  EXPECT_EQ(normalise_object_name("h & chi Persei"), "HCHIPERSEI");
  EXPECT_EQ(normalise_object_name("Sh2-155"), "SH2155");
  EXPECT_EQ(normalise_object_name("De Mairan's Nebula"), "DEMAIRANSNEBULA");
  EXPECT_EQ(normalise_object_name("m 31"), "M31");
  // A name without ASCII letters or digits normalises to an empty key, which callers must not
  // treat as a match.
  EXPECT_EQ(normalise_object_name("\xC3\xA9-- !"), "");
}

TEST(DsoCatalogue, ParsesOnlyCompleteLines) {
  const std::string text =
      "NGC1\tNGC1\tGalaxy\t1.81600\t27.70808\t1.57\t\r\n"
      "\n"
      "NGC2\tNGC2\tGalaxy\t1.00000\t2.00000\t0.00\n"
      "NGC3\tNGC3\tOddKind\t1.00000\t2.00000\tbig\tX\n"
      "NGC4\tNGC4\tWhatever\t3.5\t-4.25\t2.00\tA||B|";
  const auto entries = parse_dso_catalogue(text);
  // The size "big" isn't a number, so NGC3 is dropped along with the blank line. NGC2 is kept
  // although its names column is absent altogether. An unfamiliar kind such as "Whatever" doesn't
  // reject a line but is stored as unknown.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].id, "NGC1");
  EXPECT_TRUE(entries[0].common_names.empty());
  EXPECT_DOUBLE_EQ(entries[0].size_arcmin, 1.57);
  EXPECT_EQ(entries[1].id, "NGC2");
  EXPECT_EQ(entries[1].kind, TargetKind::galaxy);
  EXPECT_EQ(entries[2].kind, TargetKind::unknown);
  EXPECT_DOUBLE_EQ(entries[2].dec_deg, -4.25);
  // Empty pieces between and after the bars are discarded, so "A||B|" gives two names.
  EXPECT_EQ(entries[2].common_names, (std::vector<std::string>{"A", "B"}));
}

TEST(DsoCatalogue, CuratedRowsReplaceMatchesInPlaceAndRemoveTheRest) {
  std::vector<DsoEntry> list = parse_dso_catalogue(
      "C014\tDouble Cluster\tOpenCluster\t35.175\t57.1375\t50.00\tDouble Cluster|h & chi Persei\n"
      "NGC224\tAndromeda Galaxy\tGalaxy\t10.68479\t41.26906\t177.83\tM31|Andromeda Galaxy\n"
      "NGC869\th Persei Cluster\tOpenCluster\t34.744\t57.117\t14.40\th Persei Cluster\n"
      "NGC884\tchi Persei Cluster\tOpenCluster\t35.634\t57.144\t10.50\tchi Persei Cluster\n");
  merge_curated(list);
  // C014 became the Double Cluster row; NGC869 and NGC884 are gone.
  ASSERT_GE(list.size(), 2u);
  // One curated row can match several lines. It takes the position of the first, here C014 at
  // index 0, and the other matches are removed, which moves M31 up to index 1.
  EXPECT_EQ(list[0].id, "NGC869");
  EXPECT_EQ(list[0].name, "Double Cluster");
  // The id of the replaced line joins the aliases, so a search for C014 still finds the object.
  // Names that occur on both sides are listed once.
  EXPECT_EQ(list[0].common_names,
            (std::vector<std::string>{"Double Cluster", "NGC884", "h Persei", "chi Persei",
                                      "h & chi Persei", "C014"}));
  EXPECT_EQ(list[1].id, "M31");
  // The curated size of 190 replaces the 177.83 in the parsed line.
  EXPECT_DOUBLE_EQ(list[1].size_arcmin, 190.0);
  EXPECT_EQ(list[1].common_names,
            (std::vector<std::string>{"NGC224", "Andromeda", "M31", "Andromeda Galaxy"}));
  for (const auto& e : list) {
    EXPECT_NE(e.id, "NGC884");
    EXPECT_NE(e.name, "h Persei Cluster");
  }
  // Rows that met nothing are appended in table order; the last two are
  // the curated objects no catalogue line carries here.
  EXPECT_EQ(list[list.size() - 1].id, "LDN1235");
  EXPECT_EQ(list[list.size() - 2].id, "Sh2-190");
}

TEST(DsoCatalogue, EntryMatchesKeysIgnoresTheDisplayName) {
  const DsoEntry e{"NGC1", "Some Name", {"Alias One"}, 0, 0, 0, TargetKind::galaxy};
  // Keys must already be normalised: "Alias One" is compared as "ALIASONE".
  const std::vector<std::string> by_alias = {"ALIASONE"};
  const std::vector<std::string> by_name = {"SOMENAME"};
  EXPECT_TRUE(entry_matches_keys(by_alias, e));
  EXPECT_FALSE(entry_matches_keys(by_name, e));
}

TEST(DsoCatalogue, NamesResolveToTheirObject) {
  REQUIRE_PACKED_CATALOGUE();
  struct Case {
    const char* name;
    const char* id;
  };
  // Spacing, hyphens, case and leading zeros in the number don't matter, so "ngc0224" reaches M31.
  // "Messier" isn't treated as a general synonym for "M": "M3" is found but "Messier 3" is not. A
  // bare prefix, the number 0 and names that normalise to nothing give no entry.
  const Case cases[] = {
      {"M 31", "M31"},
      {"m31", "M31"},
      {"NGC 224", "M31"},
      {"NGC-224", "M31"},
      {"ngc0224", "M31"},
      {"Andromeda", "M31"},
      {"Horsehead", "IC434"},
      {"B33", "IC434"},
      {"Horsehead Nebula", "IC434"},
      {"IC0434", "IC434"},
      {"Flame Nebula", "NGC2024"},
      {"Double Cluster", "NGC869"},
      {"h Persei", "NGC869"},
      {"NGC884", "NGC869"},
      {"Messier 45", "M45"},
      {"M3", "NGC5272"},
      {"Messier 3", "<none>"},
      {"IC", "<none>"},
      {"NGC", "<none>"},
      {"", "<none>"},
      {"-- ,; !", "<none>"},
      {"NGC0", "<none>"},
      {"Cave Nebula", "Sh2-155"},
  };
  for (const Case& c : cases) EXPECT_EQ(id_of(c.name), c.id) << c.name;
}

TEST(DsoCatalogue, CuratedValuesWinAndMergedLinesAreGone) {
  REQUIRE_PACKED_CATALOGUE();
  const DsoEntry* na = catalogue_id("NGC7000");
  ASSERT_NE(na, nullptr);
  EXPECT_EQ(na->name, "North America Nebula");
  EXPECT_DOUBLE_EQ(na->size_arcmin, 120.0);
  EXPECT_EQ(na->kind, TargetKind::nebula);
  EXPECT_DOUBLE_EQ(na->ra_deg, 314.817);

  const DsoEntry* dc = catalogue_id("Double Cluster");
  ASSERT_NE(dc, nullptr);
  EXPECT_EQ(dc->name, "Double Cluster");
  const auto& list = dso_catalogue();
  for (const auto& e : list) {
    EXPECT_NE(e.id, "NGC884");
    EXPECT_NE(e.id, "NGC224");
  }
  std::size_t ngc869 = 0;
  // The comparison adds 1 for each matching row, so the count also reveals a second copy, which a
  // lookup by name would hide.
  for (const auto& e : list) ngc869 += e.id == "NGC869";
  EXPECT_EQ(ngc869, 1u);
  ASSERT_GE(list.size(), 2u);
  // The four-line table above ends with Sh2-190 before LDN1235. Here Sh2-155 is in that place,
  // because only curated rows that match no packed line are appended.
  EXPECT_EQ(list[list.size() - 2].id, "Sh2-155");
  EXPECT_EQ(list.back().id, "LDN1235");
}

TEST(DsoCatalogue, PackedTableHasTheDocumentedShape) {
  REQUIRE_PACKED_CATALOGUE();
  const auto text = dso_catalogue_text();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string_view::npos);
  const auto lines = parse_dso_catalogue(text);
  // The empty string sorts before any id, so the first comparison holds. The order is that of the
  // characters and not of the numbers: NGC10 comes before NGC2. Strict comparison also rules out
  // duplicates.
  std::string previous;
  for (const auto& e : lines) {
    EXPECT_LT(previous, e.id);  // sorted by id, no duplicates
    previous = e.id;
    EXPECT_NE(e.kind, TargetKind::unknown) << e.id;
    EXPECT_GE(e.ra_deg, 0.0);
    EXPECT_LT(e.ra_deg, 360.0);
    // This constrains only rows without common names, whose display name must fall back to the id.
    EXPECT_EQ(e.name, e.common_names.empty() ? e.id : e.name);
  }
  // The line of NGC224 as the generator writes it: Messier number first,
  // display name the first other common name.
  const std::string_view ngc224 =
      "NGC224\tAndromeda Galaxy\tGalaxy\t10.68479\t41.26906\t177.83\tM31|Andromeda Galaxy\n";
  EXPECT_NE(text.find(ngc224), std::string_view::npos);
  // The leading newline ties the match to the start of a line. NGC5272 has no common name besides
  // its Messier number, so "M3" serves as the display name too.
  EXPECT_NE(text.find("\nNGC5272\tM3\tGlobularCluster\t205.54679\t28.37544\t16.20\tM3\n"),
            std::string_view::npos);
  EXPECT_NE(text.find("\nNGC1\tNGC1\tGalaxy\t1.81600\t27.70808\t1.57\t\n"), std::string_view::npos);
  EXPECT_NE(text.find("\nM45\tPleiades\tOpenCluster\t"), std::string_view::npos);
}

}  // namespace
}  // namespace nightloom::target
