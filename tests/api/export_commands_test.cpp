// The export commands through the dispatcher, files read back with libtiff,
// libjpeg and libpng: the preset table, the report beside the picture, the
// enhanced-picture worker giving the look back, export_everything's files,
// the starless layers, save_data_url and the bad-input sentences.
#include "api/export_commands.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <lcms2.h>

#include "engine/export/base64.hpp"
#include "engine/export/readers.hpp"
#include "lib/blocking_pool.hpp"
#include "support/temp_dir.hpp"

namespace nightloom::api {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> listing(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Mixes the test picture half and half with a flat level v, so samples between 0 and 1 land
// between v/2 and 0.5 + v/2: 0.2 to 0.7 for the default 0.4, 0.45 to 0.95 for 0.9. The tests tell
// one look from another by its width, so each caller chooses sizes that differ.
ImageBuf look(std::size_t w, std::size_t h, float v = 0.4f) {
  ImageBuf img = test::test_picture(w, h, 3);
  for (float& s : img.data) s = 0.5f * s + 0.5f * v;
  return img;
}

// The member order matters: d is built from state and pool, so both must be declared before it.
// Destruction runs the other way, so the dispatcher goes before the pool it refers to.
struct Fixture {
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  BlockingPool pool{2};
  Dispatcher d{CommandServices{state, nullptr}, pool};
  testsupport::TempDir dir;

  // Session "s1" starts with one finished look, natural at 600 x 400, and no linear stack. Tests
  // that need a stack add it themselves, and the widths of 600 expected below come from here.
  Fixture() {
    Session s;
    s.analysis.session_id = "s1";
    s.render_table[Style::natural] = look(600, 400);
    store_session(*state, std::move(s));
  }
  // Waits for the reply before returning. A test must not hold the session's mutex across this
  // call when the command needs that mutex, or the two wait for each other for ever.
  Reply call(const char* command, Json args) { return d.call(command, std::move(args)).get(); }
  std::shared_ptr<SessionEntry> entry() { return find_session(*state, "s1"); }
};

TEST(ExportOptions, PresetTable) {
  // Sets nothing but the preset, so every value that comes back is the preset's own default and
  // not one the request supplied.
  const auto row = [](std::optional<ExportPreset> p) {
    ExportRequest r;
    r.preset = p;
    return export_options(r);
  };
  // The last two rows differ in format alone: the custom preset without a format gives PNG, while
  // a request without a preset gives TIFF. An empty max_edge means the picture is not capped.
  const struct {
    std::optional<ExportPreset> preset;
    ExportFormat format;
    int quality;
    std::optional<std::uint32_t> max_edge;
  } cases[] = {
      {ExportPreset::instagram, ExportFormat::jpeg, 95, 1080u},
      {ExportPreset::social_media, ExportFormat::jpeg, 92, 2048u},
      {ExportPreset::print, ExportFormat::tiff, 100, std::nullopt},
      {ExportPreset::wallpaper, ExportFormat::png, 100, 3840u},
      {ExportPreset::maximum_quality, ExportFormat::tiff, 100, std::nullopt},
      {ExportPreset::custom, ExportFormat::png, 100, std::nullopt},
      {std::nullopt, ExportFormat::tiff, 100, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto o = row(c.preset);
    EXPECT_EQ(o.format, c.format);
    EXPECT_EQ(o.quality, c.quality);
    EXPECT_EQ(o.max_edge, c.max_edge);
    EXPECT_FALSE(o.upscale);
  }
  // A field given in the request replaces the preset's value for that field alone: maxEdge 4000
  // takes the place of instagram's 1080, and the quality stays at instagram's 95.
  ExportRequest r;
  r.preset = ExportPreset::instagram;
  r.max_edge = 4000;
  EXPECT_EQ(export_options(r).max_edge, 4000u);
  EXPECT_EQ(export_options(r).quality, 95);
  // The same request is used again, now with a format of its own. Naming JPEG under custom does
  // not bring in a JPEG preset's 92 or 95; the quality stays 100.
  r.preset = ExportPreset::custom;
  r.format = ExportFormat::jpeg;
  EXPECT_EQ(export_options(r).format, ExportFormat::jpeg);
  EXPECT_EQ(export_options(r).quality, 100);
}

TEST(ExportImage, RequestTableReadBack) {
  Fixture f;
  const auto path = [&](const char* n) { return f.dir.file(n).string(); };
  {
    // Only sessionId, style and path: a 16-bit TIFF at full size, no report.
    const Reply r = f.call("export_image", Json{{"request", {{"sessionId", "s1"}, {"style", "natural"}, {"path", path("plain.tif")}}}});
    ASSERT_TRUE(r.resolved) << json::dump(r.value);
    EXPECT_EQ(r.value, path("plain.tif"));
    const auto t = test::decode_tiff(path("plain.tif"));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->width, 600u);
    EXPECT_EQ(t->bits, 16);
    // The embedded profile: lcms2 reads an RGB display profile.
    ASSERT_TRUE(t->icc.has_value());
    EXPECT_GT(t->icc->size(), 2000u);
    // Opening the profile with lcms2 shows that the embedded bytes parse as a real profile, which
    // the size check alone cannot. The handle belongs to the test and is closed below.
    cmsHPROFILE prof = cmsOpenProfileFromMem(t->icc->data(), static_cast<cmsUInt32Number>(t->icc->size()));
    ASSERT_NE(prof, nullptr);
    EXPECT_EQ(cmsGetColorSpace(prof), cmsSigRgbData);
    EXPECT_EQ(cmsGetDeviceClass(prof), cmsSigDisplayClass);
    cmsCloseProfile(prof);
  }
  {
    // instagram + maxEdge 4000: JPEG q95, at most 4000 (here 600, no enlargement).
    const Reply r = f.call("export_image", Json{{"request", {{"sessionId", "s1"}, {"style", "natural"}, {"path", path("ig.jpg")},
                                                            {"preset", "instagram"}, {"maxEdge", 4000u}}}});
    ASSERT_TRUE(r.resolved) << json::dump(r.value);
    const auto j = test::decode_jpeg(test::file_bytes(path("ig.jpg")));
    ASSERT_TRUE(j);
    EXPECT_LE(std::max(j->width, j->height), 4000u);
    EXPECT_EQ(j->quant0[0], 2);  // 16 at quality 95: (16*10+50)/100
  }
  {
    // custom + jpeg: quality 100 (every quantiser 1).
    const Reply r = f.call("export_image", Json{{"request", {{"sessionId", "s1"}, {"style", "natural"}, {"path", path("c.jpg")},
                                                            {"preset", "custom"}, {"format", "jpeg"}}}});
    ASSERT_TRUE(r.resolved);
    const auto j = test::decode_jpeg(test::file_bytes(path("c.jpg")));
    ASSERT_TRUE(j);
    for (auto q : j->quant0) EXPECT_EQ(q, 1);
  }
  {
    // wallpaper + tiff: capped at 3840 (a 600 px picture stays).
    const Reply r = f.call("export_image", Json{{"request", {{"sessionId", "s1"}, {"style", "natural"}, {"path", path("w.tif")},
                                                            {"preset", "wallpaper"}, {"format", "tiff"}, {"upscale", 10.0}}}});
    ASSERT_TRUE(r.resolved);
    const auto t = test::decode_tiff(path("w.tif"));
    ASSERT_TRUE(t);
    // 600 x 400 enlarged ten times would be 6000 x 4000, over the preset's cap of 3840. The 3:2
    // shape is kept, so the height is 3840 / 1.5 = 2560. Naming TIFF changes the format but leaves
    // the preset's cap in force.
    EXPECT_EQ(t->width, 3840u);
    EXPECT_EQ(t->height, 2560u);
  }
  {
    // Report true: width equal to the PNG's.
    const Reply r = f.call("export_image", Json{{"request", {{"sessionId", "s1"}, {"style", "natural"}, {"path", path("r.png")},
                                                            {"format", "png"}, {"report", true}}}});
    ASSERT_TRUE(r.resolved);
    // The report takes the picture's name with the extension replaced, so r.png gives
    // r.report.json and not r.png.report.json.
    std::ifstream in(f.dir.file("r.report.json"));
    const auto rep = nlohmann::json::parse(in);
    EXPECT_EQ(rep["export"]["width"], 600);
    EXPECT_EQ(rep["export"]["format"], "png");
  }
  // A refused call carries its sentence in the same value field that holds the path on success, so
  // comparing the value also shows that the call did not succeed.
  EXPECT_EQ(f.call("export_image", Json{{"request", {{"sessionId", "nobody"}, {"style", "natural"}, {"path", path("n.tif")}}}}).value,
            "Unknown session.");
  EXPECT_EQ(f.call("export_image", Json{{"request", {{"sessionId", "s1"}, {"style", "natural"}}}}).value,
            "invalid args `request` for command `export_image`: missing field `path`");
  EXPECT_FALSE(fs::exists(f.dir.file("n.tif")));
}

TEST(ExportImage, StackedFitsReadByAstropyKeepsNanNegativesAndSessionCards) {
  Fixture f;
  {
    // The lock is confined to this block so that it is released before the export is called. The
    // entry itself stays alive through the state after the temporary pointer is gone.
    std::lock_guard lock(f.entry()->mutex);
    Session& s = f.entry()->session;
    ImageBuf lin(4, 3, 1);
    // Gives the twelve samples the values -5 to 6 in memory order, so a clipped negative, a
    // rescaled range or a reordered row would show in the printed list. Index 7, which would be 2,
    // becomes the NaN.
    for (std::size_t i = 0; i < lin.data.size(); ++i) lin.data[i] = static_cast<float>(i) - 5.0f;
    lin.data[7] = std::nanf("");
    s.linear_stack = std::move(lin);
    Target target;
    target.name = "Whirlpool Galaxy";
    s.analysis.target = target;
    s.analysis.telescope = "RC8";
    SessionResult r;
    r.frames_stacked = 42;
    r.total_exposure_sec = 1260;
    s.result = r;
  }
  const fs::path path = f.dir.file("stack.fits");
  const Reply r = f.call("export_image", Json{{"request", {{"sessionId", "s1"}, {"style", "natural"}, {"path", path.string()},
                                                          {"format", "fits"}, {"source", "stacked"}}}});
  ASSERT_TRUE(r.resolved) << json::dump(r.value);
  const fs::path py = f.dir.file("check.py");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, and the
  // script is complete on disk before Python is started.
  std::ofstream(py) << "import sys, math\n"
                       "from astropy.io import fits\n"
                       "h = fits.open(sys.argv[1])[0]\n"
                       "d = h.data.ravel()\n"
                       "vals = ['nan' if math.isnan(v) else '%g' % v for v in d]\n"
                       "print(h.header['OBJECT'], h.header['TELESCOP'], h.header['EXPTIME'], h.header['STACKCNT'])\n"
                       "print(' '.join(vals))\n";
  const fs::path out = f.dir.file("out.txt");
  // The result is 0 when the script ran to its end. A missing interpreter, a missing astropy or a
  // header card that cannot be found gives another status and stops the test here.
  ASSERT_EQ(std::system(("/usr/bin/python3 " + py.string() + " " + path.string() + " > " + out.string()).c_str()), 0);
  std::ifstream in(out);
  const std::string said{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The values come back in the order they were stored, so the rows are not flipped on the way.
  // EXPTIME reads as 1260.0, a real number, and STACKCNT as the integer 42.
  EXPECT_EQ(said, "Whirlpool Galaxy RC8 1260.0 42\n-5 -4 -3 -2 -1 0 1 nan 3 4 5 6\n");
}

TEST(ExportImage, ReportFailureKeepsThePicture) {
  Fixture f;
  // A folder already stands where the report should go, so opening that path as a file fails
  // whatever rights the user has.
  fs::create_directory(f.dir.file("p.report.json"));
  const Reply r = f.call("export_image", Json{{"request", {{"sessionId", "s1"}, {"style", "natural"},
                                                          {"path", f.dir.file("p.png").string()}, {"format", "png"},
                                                          {"report", true}}}});
  ASSERT_FALSE(r.resolved);
  // Only the start of the sentence is compared, because what follows it is not fixed by this test.
  EXPECT_TRUE(r.value.get<std::string>().starts_with("The report could not be written: "));
  EXPECT_TRUE(fs::exists(f.dir.file("p.png")));
}

TEST(ExportAiEnhance, ExportsTheEnhancedLookAndGivesTheOwnOneBack) {
  Fixture f;
  const auto entry = f.entry();
  ExportRequest r;
  r.session_id = "s1";
  r.style = Style::natural;
  r.path = f.dir.file("ai.png").string();
  r.format = ExportFormat::png;
  r.source = ExportSource::stacked;  // ignored: the enhanced finished look is exported
  // Calls the worker directly with a ready enhanced picture, so no enhancer has to run. At 80 px
  // wide against the session's own 600, the width of the written file tells which look was
  // exported.
  const auto done = run_export_ai_enhance(r, *entry, look(80, 60, 0.9f));
  ASSERT_TRUE(done) << done.error();
  const auto png = test::decode_png(test::file_bytes(r.path));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 80u);
  {
    std::lock_guard lock(entry->mutex);
    EXPECT_EQ(entry->session.render_table.at(Style::natural).width, 600u);
  }
  // A style that had no render has none afterwards, also when the export fails.
  r.style = Style::dramatic;
  { std::ofstream(f.dir.file("file")) << "x"; }
  // The parent of this path is a regular file, so neither the folder nor the picture can be
  // created and the export must fail.
  r.path = (f.dir.file("file") / "sub.png").string();
  EXPECT_FALSE(run_export_ai_enhance(r, *entry, look(80, 60)));
  std::lock_guard lock(entry->mutex);
  EXPECT_FALSE(entry->session.render_table.contains(Style::dramatic));
}

TEST(ExportAiEnhance, TheLoanEndsOnAThrow) {
  Session s;
  s.render_table[Style::natural] = look(30, 20);
  try {
    // Two loans cover both starting points: natural already has a render that must come back,
    // while enhanced has none and its entry must disappear. The session is local to this test, so
    // no lock is taken.
    const LookLoan loan(s, Style::natural, look(8, 6));
    const LookLoan other(s, Style::enhanced, look(8, 6));
    EXPECT_EQ(s.render_table.at(Style::natural).width, 8u);
    EXPECT_EQ(s.render_table.at(Style::enhanced).width, 8u);
    // Leaving the block by a throw runs the destructors of both loans in reverse order, and the
    // checks after the catch see what those destructors restored.
    throw std::runtime_error("mid-export");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(s.render_table.at(Style::natural).width, 30u);
  EXPECT_FALSE(s.render_table.contains(Style::enhanced));
}

TEST(ExportEverything, FilesInOrderAndBadStems) {
  Fixture f;
  // Neither "out" nor "deeper" exists yet, so the command has to create the whole chain of
  // folders.
  const fs::path out = f.dir.file("out/deeper");
  const Reply r = f.call("export_everything", Json{{"sessionId", "s1"}, {"style", "natural"}, {"dir", out.string()}, {"stem", "M51"}});
  ASSERT_TRUE(r.resolved) << json::dump(r.value);
  // Never stacked: four files, the FITS skipped.
  EXPECT_EQ(r.value, Json::array({(out / "M51_natural.tif").string(), (out / "M51_natural.jpg").string(),
                                  (out / "M51_starless.tif").string(), (out / "M51_stars.tif").string()}));
  for (const char* n : {"M51_natural.tif", "M51_starless.tif", "M51_stars.tif"}) {
    const auto t = test::decode_tiff(out / n);
    ASSERT_TRUE(t) << n;
    EXPECT_EQ(t->width, 600u);
  }
  {
    // The stack is added under the lock, and the lock is released before the next call, which has
    // to read this session.
    std::lock_guard lock(f.entry()->mutex);
    f.entry()->session.linear_stack = look(600, 400);
  }
  // Runs again into the same folder with the same stem, so the four files from the first run are
  // already there and must not make the command fail.
  const Reply five = f.call("export_everything", Json{{"sessionId", "s1"}, {"style", "natural"}, {"dir", out.string()}, {"stem", "M51"}});
  ASSERT_TRUE(five.resolved);
  EXPECT_EQ(five.value.size(), 5u);
  // The FITS takes the third place, after the finished TIFF and JPEG and before the two star
  // layers, so callers cannot assume it comes last.
  EXPECT_EQ(five.value[2], (out / "M51_stacked.fits").string());
  // The last stem has a null byte in the middle. strlen would stop at it and give the valid name
  // "x", so that case is recognised by its first letter and built with its full length of 3.
  for (const char* stem : {"a/b", ".", "..", "x\0y"}) {
    const std::string s = std::string(stem, stem[0] == 'x' ? 3 : std::strlen(stem));
    const Reply bad = f.call("export_everything", Json{{"sessionId", "s1"}, {"style", "natural"}, {"dir", f.dir.file("b").string()}, {"stem", s}});
    ASSERT_FALSE(bad.resolved) << s;
    EXPECT_EQ(bad.value, "That file name cannot be used. Choose a name without \"/\" that is not \".\" or \"..\".");
  }
  // The stem is checked before the output folder is made, so none of the refused calls leaves an
  // empty "b" behind.
  EXPECT_FALSE(fs::exists(f.dir.file("b")));
}

// A relative path would be written under whatever folder the program
// started in: every command that writes where the page says refuses it,
// before anything is made.
TEST(ExportCommands, RelativeOutputPathsAreRefused) {
  Fixture f;
  struct Case {
    const char* command;
    Json args;
    const char* path;
  };
  const auto request = [](const char* path) {
    return Json{{"sessionId", "s1"}, {"style", "natural"}, {"path", path}, {"format", "png"}};
  };
  const auto video = [](const char* path) { return Json{{"sessionId", "s1"}, {"path", path}}; };
  // Each row keeps the path a second time as the text expected in the refusal. An empty path is
  // refused like any other relative one, and "~/" is not expanded to a home folder, since it does
  // not begin with a slash.
  const std::vector<Case> cases = {
      {"export_image", Json{{"request", request("rel/out.png")}}, "rel/out.png"},
      {"export_image", Json{{"request", request("")}}, ""},
      {"export_ai_enhance", Json{{"request", request("out.png")}}, "out.png"},
      {"export_everything", Json{{"sessionId", "s1"}, {"style", "natural"}, {"dir", "word"}, {"stem", "M51"}}, "word"},
      {"export_starless_layer",
       Json{{"sessionId", "s1"}, {"style", "natural"}, {"layer", "starless"}, {"path", "./x.tif"}}, "./x.tif"},
      {"save_data_url", Json{{"sessionId", "s1"}, {"path", "../up.png"}, {"dataUrl", "data:image/png;base64,AAAA"}},
       "../up.png"},
      {"export_rotation_video", Json{{"request", video("spin.gif")}}, "spin.gif"},
      {"export_aligned_video", Json{{"request", video("~/frames.avi")}}, "~/frames.avi"},
  };
  for (const Case& c : cases) {
    const Reply r = f.call(c.command, c.args);
    ASSERT_FALSE(r.resolved) << c.command << " " << json::dump(r.value);
    // The path is quoted exactly as it was sent: "./x.tif" and "../up.png" are neither shortened
    // nor resolved against the current folder first.
    EXPECT_EQ(r.value, Json(std::string("The path \"") + c.path +
                            "\" is not a full path (one that begins with /), so Nightloom cannot tell where to "
                            "write. Choose the place again."))
        << c.command;
  }
  // These names are looked up in the folder the test program runs in, which is where a relative
  // path would have landed.
  EXPECT_FALSE(fs::exists("rel"));
  EXPECT_FALSE(fs::exists("word"));
  EXPECT_FALSE(fs::exists("out.png"));
  EXPECT_FALSE(fs::exists("x.tif"));
}

TEST(ExportStarlessLayer, FormatsAndLayers) {
  Fixture f;
  // Layer and format are passed as raw Json so that a test can send null, a plain name or a
  // one-key object through the same call.
  const auto call = [&](Json layer, Json format, const char* name) {
    return f.call("export_starless_layer", Json{{"sessionId", "s1"}, {"style", "natural"}, {"layer", layer},
                                                {"path", f.dir.file(name).string()}, {"format", format}});
  };
  ASSERT_TRUE(call("starless", nullptr, "a.png").resolved);
  const auto t = test::decode_tiff(f.dir.file("a.png"));  // format null: TIFF whatever the name
  ASSERT_TRUE(t);
  EXPECT_EQ(t->bits, 16);
  // The layer is accepted as a one-key object as well as a plain name. With PNG named, the file
  // keeps 16 bits per channel, as the TIFF does.
  ASSERT_TRUE(call(Json{{"starsOnly", nullptr}}, "png", "b.png").resolved);
  const auto p = test::decode_png(test::file_bytes(f.dir.file("b.png")));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->bit_depth, 16);
  EXPECT_EQ(p->width, 600u);
  // "stars" is not a layer name, although export_everything uses that word in a file name. The
  // refusal comes before anything is written.
  const Reply bad = call("stars", nullptr, "c.tif");
  ASSERT_FALSE(bad.resolved);
  EXPECT_FALSE(fs::exists(f.dir.file("c.tif")));
  EXPECT_EQ(f.call("export_starless_layer", Json{{"sessionId", "x"}, {"style", "natural"}, {"layer", "starless"},
                                                 {"path", f.dir.file("d.tif").string()}, {"format", nullptr}}).value,
            "Unknown session.");
}

// `format` is read as the export request reads it: a name or a one-key
// object naming it; anything else is refused with the reader's sentence and
// writes nothing.
TEST(ExportStarlessLayer, FormatReadAsTheExportRequestReadsIt) {
  Fixture f;
  const auto call = [&](Json format, const char* name) {
    return f.call("export_starless_layer", Json{{"sessionId", "s1"}, {"style", "natural"}, {"layer", "starless"},
                                                {"path", f.dir.file(name).string()}, {"format", format}});
  };
  const Reply keyed = call(Json{{"png", nullptr}}, "a.png");
  ASSERT_TRUE(keyed.resolved) << json::dump(keyed.value);
  const auto p = test::decode_png(test::file_bytes(f.dir.file("a.png")));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->width, 600u);

  const std::string head = "invalid args `format` for command `export_starless_layer`: ";
  // The rows cover the separate ways to be refused: a value that is neither a name nor an object,
  // an unknown name in either form, and a known name whose key holds something other than null.
  const struct {
    Json format;
    std::string message;
  } refused[] = {
      {Json(7), head + "invalid type: integer `7`, expected enum ExportFormat"},
      {Json(true), head + "invalid type: boolean `true`, expected enum ExportFormat"},
      {Json("gif"), head + "unknown variant `gif`, expected one of `jpeg`, `png`, `tiff`, `fits`"},
      {Json{{"gif", nullptr}}, head + "unknown variant `gif`, expected one of `jpeg`, `png`, `tiff`, `fits`"},
      {Json{{"png", 1}}, head + "invalid type: integer `1`, expected unit"},
  };
  for (const auto& c : refused) {
    const Reply r = call(c.format, "b.tif");
    ASSERT_FALSE(r.resolved) << json::dump(c.format);
    EXPECT_EQ(r.value, c.message) << json::dump(c.format);
  }
  // All the refused calls share this one path, so a single check covers every row.
  EXPECT_FALSE(fs::exists(f.dir.file("b.tif")));
}

TEST(SaveDataUrl, BytesAsSentAndRefusals) {
  Fixture f;
  // Sixteen bytes are five groups of three and one left over, so the base64 text ends in two
  // padding signs and the decoder's handling of a short last group is tested too.
  const std::vector<std::uint8_t> jpeg_bytes = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 2, 3, 0xFF, 0xD9};
  std::string b64;
  exporting::append_base64(b64, jpeg_bytes);
  // The folders do not exist yet, and the .png name does not match the JPEG bytes: the command
  // creates the folders and stores the bytes without converting them to suit the name.
  const fs::path target = f.dir.file("new/folder/gift.png");
  const auto save = [&](const std::string& id, const fs::path& p, const std::string& url) {
    return f.call("save_data_url", Json{{"sessionId", id}, {"path", p.string()}, {"dataUrl", url}});
  };
  const Reply ok = save("s1", target, "data:image/jpeg;base64," + b64);
  ASSERT_TRUE(ok.resolved) << json::dump(ok.value);
  EXPECT_EQ(ok.value, target.string());
  EXPECT_EQ(test::file_bytes(target), jpeg_bytes);
  // In order: no comma, so no data part; "!" is byte 33 at offset 4; three characters are not a
  // whole group of four; and in "QR==" the R stands for 17, whose low four bits lie beyond the
  // single byte and must be zero. "QQ==" would pass.
  const struct {
    std::string url;
    const char* message;
  } cases[] = {
      {"data:image/png;base64", "That image could not be decoded."},
      {"data:image/png;base64,iVBO!w==", "That image could not be decoded: Invalid symbol 33, offset 4."},
      {"data:image/png;base64,abc", "That image could not be decoded: Invalid input length."},
      {"data:image/png;base64,QR==", "That image could not be decoded: Invalid last symbol 82, offset 1."},
  };
  const fs::path other = f.dir.file("other/x.png");
  for (const auto& c : cases) {
    const Reply r = save("s1", other, c.url);
    ASSERT_FALSE(r.resolved);
    EXPECT_EQ(r.value, c.message) << c.url;
  }
  // Decoding comes before the folder is created, so a refused image leaves no empty folder behind.
  EXPECT_FALSE(fs::exists(f.dir.file("other")));
  EXPECT_EQ(save("nobody", target, "data:,").value, "Unknown session.");
  // One character over the limit is reported as 257 MB, so the size is rounded up and never reads
  // as equal to the maximum. The text has no "data:" prefix either, so the length is checked
  // before the form.
  const Reply big = save("s1", other, std::string(kMaxDataUrlBytes + 1, 'A'));
  EXPECT_EQ(big.value, "That image is too large to save (257 MB; at most 256 MB).");
  // An earlier file stays when the write fails (the folder is read-only to
  // nobody when root; a path under a file fails for everyone).
  const Reply under_file = save("s1", target / "x.png", "data:,AAAA");
  ASSERT_FALSE(under_file.resolved);
  // The target is the parent in the failed path, so this shows that trying to make a folder there
  // neither removed nor emptied the earlier file.
  EXPECT_EQ(test::file_bytes(target), jpeg_bytes);
}

TEST(SaveDataUrl, WaitsForTheSessionLockOffTheCallersThread) {
  Fixture f;
  const auto entry = f.entry();
  // A unique_lock is used because the lock has to be released partway through the test, before the
  // reply is awaited.
  std::unique_lock held(entry->mutex);
  // Goes to the dispatcher directly instead of through the fixture's call, which would wait for
  // the reply while this thread still holds the lock, and so never return.
  auto pending = f.d.call("save_data_url", Json{{"sessionId", "s1"}, {"path", f.dir.file("w.bin").string()},
                                                {"dataUrl", "data:,AAAA"}});
  // The call came back to this thread while the lock is held: the wait is on the pool.
  EXPECT_FALSE(fs::exists(f.dir.file("w.bin")));
  held.unlock();
  const Reply r = pending.get();
  ASSERT_TRUE(r.resolved) << json::dump(r.value);
  // Each "A" stands for six zero bits, so four of them make 24 bits, or three zero bytes. The data
  // is read as base64 even though this address has no ";base64" mark.
  EXPECT_EQ(test::file_bytes(f.dir.file("w.bin")), (std::vector<std::uint8_t>{0, 0, 0}));
}

}  // namespace
}  // namespace nightloom::api
