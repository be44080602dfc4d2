// The processing report: UTC times, where it goes, what a session without a
// result gives, number widening and nulls, replaced invalid UTF-8, the size
// read back from the picture, Python's json as an independent reader, and
// a write that fails without touching the earlier report.
#include "export_extras/processing_report.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/export/readers.hpp"
#include "support/temp_dir.hpp"

namespace nightloom::export_extras {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as written, so line ends and replaced characters can be compared
// exactly. A file that can't be opened reads as an empty string.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

exporting::EncodeOptions opts(ExportFormat f, std::uint8_t q = 100) {
  exporting::EncodeOptions o;
  o.format = f;
  o.quality = q;
  return o;
}

TEST(ProcessingReport, UtcTimesTable) {
  // Times are rounded to the nearest tenth with halves going up, also before 1970. 49 ms gives .0
  // and 50 ms gives .1; -50 ms rounds up to the epoch itself, while -51 ms falls to the tenth
  // before it and so changes the date and the year. The last row needs its year padded to four
  // digits.
  const struct {
    std::int64_t ms;
    const char* text;
  } cases[] = {
      {1'700'000'000'049, "2023-11-14T22:13:20.0Z"},
      {1'700'000'000'050, "2023-11-14T22:13:20.1Z"},
      {-51, "1969-12-31T23:59:59.9Z"},
      {-50, "1970-01-01T00:00:00.0Z"},
      {0, "1970-01-01T00:00:00.0Z"},
      {951'782'400'000, "2000-02-29T00:00:00.0Z"},
      {-33'765'897'600'000, "0900-01-01T00:00:00.0Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(utc_text(c.ms), c.text) << c.ms;
  // The separate parts must agree with the text form: the trailing 49 ms round down to tenth 0.
  const UtcParts p = utc_parts(1'700'000'000'049);
  EXPECT_EQ(p.date, "2023-11-14");
  EXPECT_EQ(p.hour, 22);
  EXPECT_EQ(p.minute, 13);
  EXPECT_EQ(p.second, 20);
  EXPECT_EQ(p.tenth, 0);
}

TEST(ProcessingReport, PathTable) {
  // Only the last extension is replaced, so x.y.png keeps its .y, and a name without an extension
  // gets the suffix added.
  const struct {
    const char* picture;
    const char* report;
  } cases[] = {
      {"/a/M31.jpg", "/a/M31.report.json"},
      {"/a/M31_natural.tif", "/a/M31_natural.report.json"},
      {"/tmp/out", "/tmp/out.report.json"},
      {"rel/x.y.png", "rel/x.y.report.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(report_path(c.picture), fs::path(c.report)) << c.picture;
}

TEST(ProcessingReport, SessionWithoutResult) {
  Session s;
  const nlohmann::json r = build_report(s, "/nowhere/x.fits", opts(ExportFormat::fits, 77), false, Style::dramatic);
  // Sections without data are written as null and not left out, so the key count doesn't depend on
  // what the session holds. The lookups below need this too: operator[] on a const json must not
  // be given a missing key.
  ASSERT_EQ(r.size(), 18u);
  for (const char* k : {"integration", "background", "colour", "restoration", "tuning", "framing", "stretch", "scene",
                        "planetary", "capture", "target"}) {
    EXPECT_TRUE(r[k].is_null()) << k;
  }
  // Lists behave differently from sections: with nothing to report they are empty arrays, so a
  // reader can loop over them without a null check.
  EXPECT_EQ(r["warnings"], nlohmann::json::array());
  EXPECT_TRUE(r["frames"]["stacked"].is_null());
  EXPECT_TRUE(r["frames"]["rejected"].is_null());
  EXPECT_TRUE(r["frames"]["registrationFailures"].is_null());
  EXPECT_EQ(r["frames"]["leftOut"], nlohmann::json::array());
  EXPECT_EQ(r["app"]["name"], "Nightloom");
  EXPECT_EQ(r["app"]["version"], NIGHTLOOM_VERSION);
  // FITS: no size, the quality still as asked.
  EXPECT_TRUE(r["export"]["width"].is_null());
  EXPECT_TRUE(r["export"]["height"].is_null());
  EXPECT_EQ(r["export"]["quality"], 77);
  EXPECT_EQ(r["export"]["style"], "dramatic");
  // The flag passed to build_report selects this word: false gives "processed", and true gives
  // "stacked", as a later test shows.
  EXPECT_EQ(r["export"]["source"], "processed");
  EXPECT_EQ(r["export"]["file"], "x.fits");
}

// The report records the user's adjustments the picture carries beside the
// finishing's own choices, so that "tuning" no longer reads as the whole story.
TEST(ProcessingReport, RecordsTheUsersAdjustments) {
  Session s;
  const nlohmann::json neutral = build_report(s, "/x/a.png", opts(ExportFormat::png), false, Style::natural);
  // An override that was never set is null, whereas a colour tool at rest is written with its
  // neutral number, here 0.0.
  EXPECT_TRUE(neutral["adjustments"]["overrides"]["exposure"].is_null());
  EXPECT_EQ(neutral["adjustments"]["colourTools"]["temperature"]["temperature"], 0.0);
  s.adjustments.exposure = 0.40f;
  s.adjustments.color_balance = std::array<float, 3>{1.1f, 1.0f, 0.9f};
  s.color_adjustments.temperature.temperature = 0.25f;
  const nlohmann::json r = build_report(s, "/x/a.png", opts(ExportFormat::png), false, Style::natural);
  const nlohmann::json& o = r["adjustments"]["overrides"];
  // All the override names are present although only two have values; the others are null.
  EXPECT_EQ(o.size(), 16u);
  // The report holds the float widened to a double. Narrowing it back with get<float> gives
  // exactly the same float, so no tolerance is needed.
  EXPECT_EQ(o["exposure"].get<float>(), 0.40f);
  EXPECT_EQ(o["colorBalance"][2].get<float>(), 0.9f);
  EXPECT_TRUE(o["contrast"].is_null());
  EXPECT_EQ(r["adjustments"]["colourTools"]["temperature"]["temperature"].get<float>(), 0.25f);
  // The overrides read back as the same record.
  const auto back = adjustments_from_json(Json::parse(o.dump()));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->exposure, 0.40f);
  EXPECT_EQ(back->color_balance, s.adjustments.color_balance);
  EXPECT_FALSE(back->contrast.has_value());
}

TEST(ProcessingReport, NumbersWidenedNullsAndReplacedText) {
  testsupport::TempDir dir;
  Session s;
  SessionResult res;
  // 0.85 has no exact float. The nearest one, widened to a double, prints as 0.8500000238418579,
  // and the report must show that value.
  res.stretch.midtone = 0.85f;
  res.rejected_pixel_fraction = std::nanf("");
  // The byte 0xff can't occur in UTF-8. It must come out as the replacement character, bytes EF BF
  // BD, and must not make the write fail.
  res.warnings = {std::string("bad \xff byte")};
  PhotometricResult ph;
  // A NaN inside a list becomes null in its own place, so the third gain stays third.
  ph.gains = {1.5f, std::nanf(""), 0.25f};
  res.photometric = ph;
  s.result = res;
  PlanetaryStackFacts pl;
  pl.capture_mid_utc_ms = -51;
  s.planetary_stack = pl;
  const auto written = write_report(s, dir.file("a.png").string(), opts(ExportFormat::png), true, Style::natural);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, dir.file("a.report.json"));
  const std::string text = read_text(*written);
  // These checks search the raw text because parsing would hide the number's digits and the
  // spacing.
  EXPECT_NE(text.find("\"midtone\": 0.8500000238418579"), std::string::npos);
  EXPECT_NE(text.find("\"rejectedPixelFraction\": null"), std::string::npos);
  EXPECT_NE(text.find("\"bad \xef\xbf\xbd byte\""), std::string::npos);
  EXPECT_NE(text.find("\"captureMidUtc\": \"1969-12-31T23:59:59.9Z\""), std::string::npos);
  EXPECT_TRUE(text.ends_with("}\n"));
  const nlohmann::json back = nlohmann::json::parse(text);
  EXPECT_EQ(back["colour"]["photometric"]["gains"], nlohmann::json::parse("[1.5, null, 0.25]"));
  EXPECT_EQ(back["export"]["source"], "stacked");
  // The picture does not exist: no size, no failure.
  EXPECT_TRUE(back["export"]["width"].is_null());
}

TEST(ProcessingReport, PythonJsonReadsSortedTwoSpaceAndThePngWidth) {
  testsupport::TempDir dir;
  const fs::path png = dir.file("M51.png");
  // Width and height differ, so a report that swapped them would not pass.
  ASSERT_TRUE(exporting::encode_image(test::test_picture(123, 45, 3), png.string(), opts(ExportFormat::png), {}));
  Session s;
  Target target;
  target.id = "M51";
  target.name = "Whirlpool Galaxy";
  s.analysis.target = target;
  s.result = SessionResult{};
  s.result->tuning = TuningReport{};
  // The names are listed out of alphabetical order; the sorted report has to put alpha before
  // zeta.
  s.result->tuning->effective = {{"zeta", 1.0f}, {"alpha", 0.5f}};
  const auto written = write_report(s, png.string(), opts(ExportFormat::png), false, Style::natural);
  ASSERT_TRUE(written);
  const fs::path verdict = dir.file("verdict.txt");
  // Python parses the report, writes it again with sorted keys and an indent of two, and compares
  // the two texts. They are the same only if key order, spacing, number digits, unescaped
  // non-ASCII text and the final newline all agree. The target must be a plain string holding the
  // name, not the id.
  const std::string script =
      "import json,sys\n"
      "t=open(sys.argv[1],encoding='utf-8').read()\n"
      "o=json.loads(t)\n"
      "ok = t == json.dumps(o, indent=2, sort_keys=True, ensure_ascii=False) + '\\n'\n"
      "print('same' if ok else 'differs', o['export']['width'], o['export']['height'], o['target'])\n";
  const fs::path py = dir.file("check.py");
  std::ofstream(py) << script;
  const std::string cmd = "/usr/bin/python3 " + py.string() + " " + written->string() + " > " + verdict.string();
  // Python exits with a non-zero status if the report can't be parsed, so the test stops here
  // before it looks for a verdict.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(read_text(verdict), "same 123 45 Whirlpool Galaxy\n");
}

// A file name typed without an extension still holds the format written:
// its size is read back from the picture all the same.
TEST(ProcessingReport, SizeReadBackWhateverTheFileName) {
  testsupport::TempDir dir;
  for (const ExportFormat f : {ExportFormat::png, ExportFormat::jpeg, ExportFormat::tiff}) {
    // The enum's number keeps the three names apart without giving any of them an extension, so
    // the format can't be told from the name.
    const fs::path picture = dir.file(fmt::format("M51 {}", static_cast<int>(f)));
    ASSERT_TRUE(exporting::encode_image(test::test_picture(123, 45, 3), picture.string(), opts(f, 92), {}));
    Session s;
    s.result = SessionResult{};
    const auto written = write_report(s, picture.string(), opts(f, 92), false, Style::natural);
    ASSERT_TRUE(written);
    const auto report = nlohmann::json::parse(read_text(*written));
    EXPECT_EQ(report["export"]["width"], 123) << static_cast<int>(f);
    EXPECT_EQ(report["export"]["height"], 45) << static_cast<int>(f);
  }
}

TEST(ProcessingReport, FailedWriteKeepsTheEarlierReport) {
  testsupport::TempDir dir;
  Session s;
  // The report's name is taken by a folder: the rename fails.
  fs::create_directory(dir.file("x.report.json"));
  const auto r = write_report(s, dir.file("x.jpg").string(), opts(ExportFormat::jpeg), false, Style::natural);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("The report could not be written: ")) << r.error();
  // The folder made above is the one entry allowed; a leftover temporary file would make it two.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);  // no part file left
}

}  // namespace
}  // namespace nightloom::export_extras
