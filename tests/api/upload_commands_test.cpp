// The automatic offer, donations and telemetry pictures, through the
// command functions, against loopback servers on 127.0.0.1.
#include "api/upload_commands.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>

#include "engine/export/base64.hpp"
#include "enhance/weakness_measures.hpp"
#include "enhance_session/weakness_rules.hpp"
#include "support/enhance_service.hpp"
#include "support/fixed_env.hpp"
#include "support/loopback_server.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"

namespace nightloom::api {
namespace {

namespace ts = testsupport;
namespace fs = std::filesystem;

// Gives each test its own data and temporary folders under one TempDir. Both are just paths until
// something creates them, so a test that writes into the data folder has to make it first.
struct Fixture {
  ts::TempDir dir;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();

  fs::path data_dir() const { return dir.path() / "data"; }
  fs::path temp_dir() const { return dir.path() / "tmp"; }

  EnhanceWorld world(std::string base = "https://enhance.invalid", std::map<std::string, std::string> more = {}) const {
    std::map<std::string, std::string> vars{{"NIGHTLOOM_DATA_DIR", data_dir().string()},
                                            {"NIGHTLOOM_TMP_DIR", temp_dir().string()}};
    // insert keeps keys that are already there, so `more` can add variables but cannot replace the
    // two folders.
    vars.insert(more.begin(), more.end());
    EnhanceWorld w;
    w.env = ts::fixed_env(vars);
    w.settings = http::ServiceSettings::from_environment(w.env);
    // Set after from_environment, which would otherwise overwrite it. The address under test is
    // thus always the argument, whatever the variables say.
    w.settings.enhance_url = std::move(base);
    return w;
  }

  // The id goes into the analysis as well as the table key, so the two agree.
  void add(const std::string& id, Session session) {
    session.analysis.session_id = id;
    (void)state->sessions.insert(id, std::make_shared<SessionEntry>(std::move(session)));
  }

  /// Folders left in the private temporary folder.
  std::size_t temp_entries() const {
    // A folder that was never created counts as empty, so the check also holds for calls that
    // write no temporary file.
    if (!fs::exists(temp_dir())) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(temp_dir()), fs::directory_iterator()));
  }
};

ImageBuf flat(std::size_t w, std::size_t h, std::size_t c, float v) {
  ImageBuf img(w, h, c);
  std::fill(img.data.begin(), img.data.end(), v);
  return img;
}

// A session that looks processed: classified, with a result and a render.
Session processed(ImageBuf render) {
  Session s;
  s.analysis.name = "Session";
  s.analysis.capture = CaptureClass{};
  s.result = SessionResult{};
  s.render_table[Style::natural] = std::move(render);
  return s;
}

// ---------------------------------------------------------------- offer

/// The label, none, or "error: " and the sentence.
std::optional<std::string> offered(const std::expected<std::optional<std::string>, std::string>& r) {
  // Folds three outcomes into one comparable value: an error becomes text with a prefix, no offer
  // stays empty, and an offer is its label.
  if (!r) return "error: " + r.error();
  return *r;
}

// Unlike enhance_session, the automatic offer stays silent when the address is missing: it returns
// no label where the command returns an error. An unclassified session and the sun also get no
// offer. An unknown session or a style without a render is still an error.
TEST(EnhanceWanted, SwitchesAddressAndEligibility) {
  Fixture f;
  f.add("plain", processed(flat(64, 64, 3, 0.2f)));
  Session unclassified = processed(flat(64, 64, 3, 0.2f));
  unclassified.analysis.capture.reset();
  f.add("unclassified", std::move(unclassified));
  Session sun = processed(flat(64, 64, 3, 0.2f));
  sun.analysis.target = Target{"sun", "Sun", TargetKind::sun, 1.0f, "", std::nullopt};
  f.add("sun", std::move(sun));

  auto off = f.world("https://enhance.invalid", {{"NIGHTLOOM_ENHANCE_OFF", "1"}});
  // The unknown id shows that the switch is tested before the lookup; otherwise this would be an
  // error.
  EXPECT_EQ(offered(enhance_wanted(*f.state, off, "nobody", Style::natural)), std::optional<std::string>());
  // "true" is not the switch.
  auto not_off = f.world("https://enhance.invalid", {{"NIGHTLOOM_ENHANCE_OFF", "true"}});
  EXPECT_EQ(offered(enhance_wanted(*f.state, not_off, "nobody", Style::natural)), "error: Unknown session.");
  EXPECT_EQ(offered(enhance_wanted(*f.state, f.world(""), "plain", Style::natural)), std::optional<std::string>());
  EXPECT_EQ(offered(enhance_wanted(*f.state, f.world(), "unclassified", Style::natural)), std::optional<std::string>());
  EXPECT_EQ(offered(enhance_wanted(*f.state, f.world(), "sun", Style::natural)), std::optional<std::string>());
  EXPECT_EQ(offered(enhance_wanted(*f.state, f.world(), "plain", Style::dramatic)),
            "error: This session has not been processed yet.");
}

TEST(EnhanceWanted, FaintDeepSkyFollowsTheThresholdsFile) {
  Fixture f;
  const std::size_t w = 400, h = 300;
  ImageBuf reference(w, h, 1);
  // Alternating 0.21 and 0.19 gives the reference a mean of 0.20 with a deviation of 0.01, the
  // same level and spread as the noisy picture below.
  for (std::size_t i = 0; i < w * h; ++i) reference.data[i] = i % 2 == 0 ? 0.21f : 0.19f;
  ImageBuf picture = flat(w, h, 1, 0.2f);
  ts::add_gaussian_noise(picture, 0.01, 11);
  // Marks 1001 samples as signal in both images. The last index is 1000 x 97 = 97,000, inside the
  // 120,000 samples, and the step of 97 spreads them over rows and columns. In the picture they
  // stand 0.03 above a sky with noise of 0.01, about three deviations, so they are faint.
  for (std::size_t i = 0; i < 1001; ++i) {
    reference.data[i * 97] = 0.30f;
    picture.data[i * 97] = 0.23f;
  }
  // Measures directly first, so that a scene that is not faint enough fails here and is not
  // mistaken for a fault in the offer. The value must lie below the 10 written to the file.
  const auto measured = enhance::deep_sky_measures(picture, &reference);
  ASSERT_TRUE(measured.faintSnr.has_value());
  ASSERT_LT(*measured.faintSnr, 10.0f);
  Session s = processed(picture);
  s.master = reference;
  f.add("faint", std::move(s));

  fs::create_directories(f.data_dir());
  // The stream is a temporary, so the file is closed and complete before the next statement reads
  // it. Opening it again below truncates it, which leaves just the new setting.
  std::ofstream(f.data_dir() / "auto-boost") << R"({"faintSnrMax": 10})";
  EXPECT_EQ(offered(enhance_wanted(*f.state, f.world(), "faint", Style::natural)), std::optional<std::string>("deepsky_faint"));
  // The same session loses its offer with no restart, so the file has to be read again for each
  // call.
  std::ofstream(f.data_dir() / "auto-boost") << R"({"on": false})";
  EXPECT_EQ(offered(enhance_wanted(*f.state, f.world(), "faint", Style::natural)), std::optional<std::string>());
}

// ---------------------------------------------------------------- donations

TEST(Donation, DivisorTable) {
  struct Case {
    std::uint64_t w, h, c;
    std::uint32_t d;
  };
  // A size is width x height x channels x 4 bytes, with the sides divided by d and rounded down,
  // and the limit itself still fits. 2561 x 1536 x 3 is 47,204,352 bytes, just over, so d is 2.
  // 9576 x 6388 x 3 is 183,514,464 bytes at d 2 and 45,878,616 at d 4.
  const Case cases[] = {
      {8000, 6000, 1, 4},   // 4000 x 3000 at d 2 is 48,000,000 bytes
      {2560, 1536, 3, 1},   // exactly 47,185,920 bytes
      {2561, 1536, 3, 2},
      {9576, 6388, 3, 4},
      {40000, 40000, 3, 16},  // still above the limit at d 8: sent at 16 anyway
  };
  for (const auto& c : cases) EXPECT_EQ(donation::divisor(c.w, c.h, c.c), c.d) << c.w << "x" << c.h << "x" << c.c;
}

TEST(Donation, PreviewReportsTheReducedStack) {
  Fixture f;
  Session mono;
  // The samples are left unset, because the preview figures checked here follow from the
  // dimensions alone.
  mono.linear_stack = ImageBuf::for_overwrite(8000, 6000, 1);
  mono.result = SessionResult{};
  mono.result->frames_stacked = 42;
  mono.result->total_exposure_sec = 1260.5;
  f.add("mono", std::move(mono));
  // Without a linear stack the preview falls back to the `before` picture, and without a result it
  // reports 0 frames.
  Session before_only;
  before_only.before = ImageBuf(2560, 1536, 3);
  f.add("before", std::move(before_only));
  f.add("empty", Session{});

  auto r = donation_preview(*f.state, f.world(), "mono");
  // The dump is compared as text, so the order of the fields counts too. The size is that of the
  // reduced stack: 2000 x 1500 x 4 = 12,000,000 bytes, divided by 1,048,576, is 11.444092.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::dump(*r),
            R"({"width":2000,"height":1500,"channels":1,"scaleDivisor":4,"stackMb":11.444092,"frames":42,"exposureSec":1260.5})");
  auto b = donation_preview(*f.state, f.world(), "before");
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)["scaleDivisor"], 1);
  EXPECT_EQ((*b)["stackMb"], 45.0);
  EXPECT_EQ((*b)["frames"], 0);
  EXPECT_EQ(donation_preview(*f.state, f.world(), "empty").error(), "This session has no stacked image to give.");
  EXPECT_EQ(donation_preview(*f.state, f.world(), "nobody").error(), "Unknown session.");
  // The session is a good one, so the error can come only from the missing address.
  EXPECT_EQ(donation_preview(*f.state, f.world(""), "mono").error(), std::string(http::kNoEnhanceAddress));
}

TEST(Donation, ReductionDropsTheRemainderAndSkipsNonFiniteSamples) {
  ImageBuf stack(5, 3, 1);  // odd width at d 2: column 4 and row 2 unused
  // Each sample holds its own index, y x 5 + x, so the first 2 x 2 block is 0, 1, 5 and 6 with a
  // mean of 3.
  for (std::size_t i = 0; i < stack.data.size(); ++i) stack.data[i] = static_cast<float>(i);
  // These four samples are the whole second block: the arguments of at are channel, x and y. With
  // no finite value left to average, the block must give 0 and not NaN.
  stack.at(0, 2, 0) = std::nanf("");
  stack.at(0, 3, 0) = std::nanf("");
  stack.at(0, 2, 1) = INFINITY;
  stack.at(0, 3, 1) = -INFINITY;
  const ImageBuf out = donation::reduce(stack, 2);
  ASSERT_EQ(out.width, 2u);
  ASSERT_EQ(out.height, 1u);
  EXPECT_EQ(out.data[0], (0.0f + 1 + 5 + 6) / 4);
  EXPECT_EQ(out.data[1], 0.0f);  // a block with no finite sample
}

// The match is exact and minds case, so Sun is not sun. A missing or unknown word falls back to
// deepsky.
TEST(Donation, KindWords) {
  EXPECT_EQ(donation::kind_word(std::string("sun")), "sun");
  EXPECT_EQ(donation::kind_word(std::string("planetary")), "planetary");
  for (const auto& k : {std::optional<std::string>(), std::optional<std::string>("nightscape"),
                        std::optional<std::string>("Sun")})
    EXPECT_EQ(donation::kind_word(k), "deepsky");
}

// An unassigned code still gets a readable text, which the refusal sentence of a donation repeats.
TEST(Donation, StatusSentences) {
  EXPECT_EQ(donation::status_text(404), "404 Not Found");
  EXPECT_EQ(donation::status_text(500), "500 Internal Server Error");
  EXPECT_EQ(donation::status_text(599), "599 <unknown status code>");
}

// Runs the import in a shell. A missing interpreter and a missing module both give a nonzero
// status, so either one leads to a skip and not to a failure.
bool have_astropy() {
  return std::system("/usr/bin/python3 -c 'import astropy.io.fits, numpy' >/dev/null 2>&1") == 0;
}

// A colour stack above the limit (d 2) holding a known gradient; a style
// render for the preview.
Session donor() {
  Session s;
  // This is 49,240,356 bytes against a limit of 47,185,920, so the divisor is 2. The odd sides
  // lose their last column and row, leaving 1281 x 800.
  const std::size_t w = 2563, h = 1601;  // 4 x 3 x 2563 x 1601 > 45 MiB; odd sides
  s.linear_stack = ImageBuf::for_overwrite(w, h, 3);
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x)
        s.linear_stack->at(c, x, y) = static_cast<float>(0.001 * x + 0.0003 * y + 0.1 * c);
  s.result = SessionResult{};
  s.result->frames_stacked = 30;
  s.result->total_exposure_sec = 1800.5;  // sent as 1801
  s.analysis.telescope = "Refractor 80";
  s.analysis.camera = "Cam 1";
  s.analysis.target = Target{"m42", "M42", TargetKind::nebula, 1.0f, "", std::nullopt};
  s.render_table[Style::natural] = flat(1800, 1200, 3, 0.4f);
  return s;
}

// Nine text fields, the stack, two equipment names and the preview make thirteen parts. A 201
// without a body is enough to count as success.
TEST(Donation, SendsTheThirteenPartsAndLeavesNoFolder) {
  Fixture f;
  f.add("donor", donor());
  ts::LoopbackServer server(1, [](const ts::RecordedRequest&, httplib::Response& res) { res.status = 201; });
  auto sent = donate_session(*f.state, f.world(server.base_url()), "donor", Style::natural, std::nullopt);
  ASSERT_TRUE(sent) << sent.error();
  // The stack passes through a file in a private folder on its way into the request, and that
  // folder must be gone when the call returns.
  EXPECT_EQ(f.temp_entries(), 0u);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/telemetry/donate");
  const auto& parts = requests[0].parts;
  // No kind was passed, so the word is deepsky although the target is a nebula. Width and height
  // are those of the reduced stack. The exposure is rounded to whole seconds here, while the FITS
  // header keeps 1800.5.
  const std::vector<std::pair<std::string, std::string>> texts{
      {"kind", "deepsky"}, {"platform", "linux"}, {"version", NIGHTLOOM_VERSION}, {"frames", "30"},
      {"exposure_sec", "1801"}, {"width", "1281"}, {"height", "800"}, {"channels", "3"}, {"scale_divisor", "2"}};
  ASSERT_EQ(parts.size(), 13u);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(parts[i].name, texts[i].first);
    EXPECT_EQ(parts[i].body, texts[i].second) << texts[i].first;
    EXPECT_EQ(parts[i].file_name, "");
  }
  EXPECT_EQ(parts[9].name, "stack");
  EXPECT_EQ(parts[9].file_name, "stack.fits");
  EXPECT_EQ(parts[9].content_type, "application/fits");
  EXPECT_EQ(parts[10].name, "telescope");
  EXPECT_EQ(parts[10].body, "Refractor 80");
  EXPECT_EQ(parts[11].name, "camera");
  EXPECT_EQ(parts[11].body, "Cam 1");
  EXPECT_EQ(parts[12].name, "preview");
  EXPECT_EQ(parts[12].file_name, "preview.jpg");
  EXPECT_EQ(parts[12].content_type, "image/jpeg");
  ASSERT_GE(parts[12].body.size(), 4u);
  // FF D8 is the marker that opens a JPEG stream.
  EXPECT_EQ(static_cast<unsigned char>(parts[12].body[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(parts[12].body[1]), 0xD8);

  // Skipping ends the test, so this comes after the checks that need no Python.
  if (!have_astropy()) GTEST_SKIP() << "astropy is not installed";
  const fs::path fits = f.dir.file("sent.fits");
  std::ofstream(fits, std::ios::binary) << parts[9].body;
  // The block means of the gradient: 0.001 (2x + 0.5) + 0.0003 (2y + 0.5) + 0.1 c.
  const std::string script = R"PY(
import sys, numpy as np
from astropy.io import fits
with fits.open(sys.argv[1]) as f:
    h = f[0].header
    d = f[0].data.astype(np.float64)
    assert d.shape == (3, 800, 1281), d.shape
    c, y, x = np.mgrid[0:3, 0:800, 0:1281]
    want = 0.001 * (2 * x + 0.5) + 0.0003 * (2 * y + 0.5) + 0.1 * c
    err = np.abs(d - want).max()
    assert err < 1e-6, err
    hist = [str(v).strip() for v in h['HISTORY']]
    assert hist == ['Donated to Nightloom at 1/2 of the stacked size.'], hist
    assert h['OBJECT'] == 'M42' and h['STACKCNT'] == 30 and h['EXPTIME'] == 1800.5
)PY";
  const fs::path py = f.dir.file("check.py");
  std::ofstream(py) << script;
  // A failed assert makes Python exit with a nonzero status, which fails this line. For the first
  // block of channel 0 the script expects 0.0005 + 0.00015 = 0.00065, the mean of its four
  // gradient samples. The array's shape is channels, rows, columns.
  EXPECT_EQ(std::system(("/usr/bin/python3 " + py.string() + " " + fits.string()).c_str()), 0);
}

TEST(Donation, RefusalsFailuresAndMissingAddress) {
  Fixture f;
  Session small;
  small.linear_stack = flat(40, 30, 1, 0.5f);
  f.add("small", std::move(small));  // no render: sent without a preview, no result: frames 0
  struct Case {
    int status;
    std::string expected;
  };
  // Each case gets a new server that takes one request. The status alone decides between success
  // and refusal, and the sentence quotes it with its text.
  for (const Case& c : {Case{201, ""}, Case{404, "The upload was refused (HTTP 404 Not Found)."},
                        Case{599, "The upload was refused (HTTP 599 <unknown status code>)."}}) {
    ts::LoopbackServer server(1, [&](const ts::RecordedRequest&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(std::string(200000, 'x'), "text/plain");  // never read
    });
    auto r = donate_session(*f.state, f.world(server.base_url()), "small", Style::natural, std::string("sun"));
    if (c.expected.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.expected);
    }
    const auto req = server.requests();
    ASSERT_EQ(req.size(), 1u);
    // These are the nine text fields and the stack. A refusal comes after the upload, so the form
    // is complete in the refused cases as well.
    ASSERT_EQ(req[0].parts.size(), 10u);  // no telescope, camera or preview
    EXPECT_EQ(req[0].parts[0].body, "sun");
    EXPECT_EQ(req[0].parts[3].body, "0");
    EXPECT_EQ(req[0].parts[4].body, "0");
    EXPECT_EQ(f.temp_entries(), 0u);
  }
  {
    ts::ResetServer reset;
    auto r = donate_session(*f.state, f.world(reset.base_url()), "small", Style::natural, std::nullopt);
    ASSERT_FALSE(r);
    // Only the start is compared, since the rest depends on how the connection failed. A broken
    // connection has its own sentence, distinct from a refusal by status.
    EXPECT_TRUE(r.error().starts_with("The upload failed: ")) << r.error();
    EXPECT_EQ(f.temp_entries(), 0u);
  }
  EXPECT_EQ(donate_session(*f.state, f.world(""), "small", Style::natural, std::nullopt).error(),
            std::string(http::kNoEnhanceAddress));
  EXPECT_EQ(donate_session(*f.state, f.world(), "nobody", Style::natural, std::nullopt).error(), "Unknown session.");
}

TEST(Donation, StackFileFolderIsRemovedWhenTheFileCannotBeMade) {
  ts::TempDir dir;
  // A temporary root that is a file: the folder cannot be made.
  std::ofstream(dir.file("root")) << "x";
  // The error is the system's own text for a path that runs through a plain file.
  const auto r = donation::stack_fits_bytes(flat(8, 8, 1, 0.1f), 1, {}, dir.file("root"));
  EXPECT_EQ(r.error(), "Not a directory");
  // A picture the writer refuses: its folder is gone afterwards.
  fs::create_directories(dir.file("ok"));
  const auto bad = donation::stack_fits_bytes(ImageBuf(), 1, {}, dir.file("ok"));
  if (!bad) {
    EXPECT_TRUE(fs::is_empty(dir.file("ok")));
  }
  const auto good = donation::stack_fits_bytes(flat(8, 8, 1, 0.1f), 1, {}, dir.file("ok"));
  ASSERT_TRUE(good);
  // A FITS file must begin with the SIMPLE keyword, padded to eight characters and followed by the
  // equals sign.
  EXPECT_EQ(good->substr(0, 9), "SIMPLE  =");
  EXPECT_TRUE(fs::is_empty(dir.file("ok")));
}

// ---------------------------------------------------------------- telemetry

TEST(Telemetry, OptOutMarkerOfAnyKind) {
  Fixture f;
  EXPECT_FALSE(telemetry_opted_out(f.world()));
  // The marker is a folder here: its presence under that name is what counts, not its type or
  // content.
  fs::create_directories(f.data_dir() / "no-telemetry");
  EXPECT_TRUE(telemetry_opted_out(f.world()));
  // With no variables at all there is no data folder to look in, and that reads as not opted out.
  EnhanceWorld homeless;
  homeless.env = ts::fixed_env({});
  EXPECT_FALSE(telemetry_opted_out(homeless));
}

// The format follows the size after scaling, not the size of the render. The 3000 x 2000 picture
// is a JPEG at full size but a PNG once its long edge is held to 1600. The 2000 x 1000 picture
// stays a PNG.
TEST(Telemetry, PictureFormatFollowsTheExpectedSize) {
  Fixture f;
  f.add("big", processed(flat(3000, 2000, 3, 0.3f)));
  f.add("edge", processed(flat(2000, 1000, 3, 0.3f)));
  struct Case {
    const char* session;
    std::optional<std::uint32_t> max_edge;
    const char* mime;
  };
  for (const Case& c : {Case{"big", std::nullopt, "image/jpeg"}, Case{"big", 1600u, "image/png"},
                        Case{"edge", std::nullopt, "image/png"}}) {
    const Json r = telemetry_picture(*f.state, f.world(), c.session, Style::natural, c.max_edge);
    ASSERT_TRUE(r.is_object()) << c.session;
    EXPECT_EQ(r["mime"], c.mime);
    // 36 characters is the length of a UUID in its usual text form.
    EXPECT_EQ(r["id"].get<std::string>().size(), 36u);
    EXPECT_GT(r["bytes"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(f.temp_entries(), 0u);
  }
  // Three pictures were made, but the store keeps the latest two.
  EXPECT_EQ(f.state->telemetry_pictures.size(), 2u);
  // Failures come back as null and carry no error text, unlike the donation calls.
  EXPECT_TRUE(telemetry_picture(*f.state, f.world(), "nobody", Style::natural, std::nullopt).is_null());
  EXPECT_TRUE(telemetry_picture(*f.state, f.world(), "big", Style::dramatic, std::nullopt).is_null());
}

TEST(Telemetry, StoreKeepsTwoAndTakesOnce) {
  telemetry::PictureStore store;
  store.add({"a", {1}, "image/png"});
  store.add({"b", {2}, "image/png"});
  store.add({"c", {3}, "image/png"});  // pushes "a" out
  // take hands a picture out and removes it, so the same id works once. An id that was pushed out
  // behaves like one that never existed.
  EXPECT_FALSE(store.take("a"));
  ASSERT_TRUE(store.take("b"));
  EXPECT_FALSE(store.take("b"));
  store.discard("c");
  // Discarding an id that is already gone has no effect.
  store.discard("c");
  EXPECT_EQ(store.size(), 0u);
}

TEST(Telemetry, UploadOnlyToTheStorageHostOverVerifiedTls) {
  Fixture f;
  ts::TempDir certs;
  const ts::TlsFiles tls = ts::make_self_signed(certs.path(), "127.0.0.1");
  ts::LoopbackServer server(2, [](const ts::RecordedRequest&, httplib::Response& res) {
    res.status = 200;
    res.set_content("{\"Key\":\"x\"}", "application/json");
  }, tls);
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  const std::string path = "/storage/v1/object/upload/sign/notes/abc.png?token=t";
  const std::string good = "https://" + host + path;
  // The allowed host includes the port, and the test certificate is trusted through the CA file.
  // The enhancement address is empty, so the upload must not depend on it.
  const auto world = f.world("", {{"NIGHTLOOM_STORAGE_HOST", host}, {"NIGHTLOOM_CA_FILE", tls.certificate.string()}});
  // The zero byte and the 255 show that the body is sent as raw bytes, neither cut at a zero nor
  // converted as text.
  const std::vector<std::uint8_t> bytes{0x89, 'P', 'N', 'G', 0, 1, 2, 255};

  // Each entry departs from the good address in one respect: scheme, host, port, dot segments
  // written plainly or percent-encoded, credentials, a fragment, or a path outside the signed
  // upload folder. The last is no address at all.
  const std::vector<std::string> hostile{
      "http://" + host + path,
      "https://127.0.0.2:" + std::to_string(server.port()) + path,
      "https://127.0.0.1:" + std::to_string(server.port() + 1) + path,
      "https://" + host + "/storage/v1/object/upload/sign/../../other",
      "https://" + host + "/storage/v1/object/upload/sign/%2e%2e/x",
      "https://" + host + "/storage/v1/object/upload/sign/%2E./x",
      "https://user:pw@" + host + path,
      "https://" + host + "/storage/v1/object/upload/sign/x#frag",
      "https://" + host + "/storage/v1/object/public/x",
      "not a url",
  };
  for (const auto& url : hostile) {
    // The picture is added afresh in every round because a refused upload uses it up too.
    // Otherwise the later rounds would fail for want of a picture and prove nothing about their
    // address.
    f.state->telemetry_pictures.add({"h", bytes, "image/png"});
    EXPECT_FALSE(telemetry_picture_upload(*f.state, world, "h", url)) << url;
    EXPECT_EQ(f.state->telemetry_pictures.size(), 0u) << url;  // the picture is gone
  }
  EXPECT_TRUE(server.requests().empty());
  // An empty setting allows nothing.
  f.state->telemetry_pictures.add({"e", bytes, "image/png"});
  // The address is the good one and the certificate is trusted, so the refusal comes from the
  // storage host that was not set.
  EXPECT_FALSE(telemetry_picture_upload(*f.state, f.world("", {{"NIGHTLOOM_CA_FILE", tls.certificate.string()}}),
                                        "e", good));
  EXPECT_TRUE(server.requests().empty());

  f.state->telemetry_pictures.add({"p", bytes, "image/png"});
  EXPECT_TRUE(telemetry_picture_upload(*f.state, world, "p", good));
  // Same address and id, but the first call took the picture, so no second request is sent. The
  // count below confirms it.
  EXPECT_FALSE(telemetry_picture_upload(*f.state, world, "p", good));  // taken already
  auto req = server.requests();
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].method, "PUT");
  // The recorded path leaves out the query, so the token does not appear here.
  EXPECT_EQ(req[0].path, "/storage/v1/object/upload/sign/notes/abc.png");
  EXPECT_EQ(req[0].header("content-type"), "image/png");
  EXPECT_EQ(req[0].header("x-upsert"), "false");
  EXPECT_EQ(req[0].body, std::string(bytes.begin(), bytes.end()));

  // The same server without its certificate trusted.
  f.state->telemetry_pictures.add({"u", bytes, "image/png"});
  // Host and address are allowed, so what is left to fail is the certificate check.
  EXPECT_FALSE(telemetry_picture_upload(*f.state, f.world("", {{"NIGHTLOOM_STORAGE_HOST", host}}), "u", good));
}

// The type is just a label put in front of the data; nothing here checks that the bytes match it.
std::string data_url_of(const std::string& bytes, const char* type = "image/png") {
  std::string out = std::string("data:") + type + ";base64,";
  exporting::append_base64(out, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return out;
}

std::vector<std::uint8_t> decoded(const Json& base64) {
  std::vector<std::uint8_t> out;
  // The decoder hands over its output in pieces, so they are appended in turn, and returning true
  // asks for more. The cap passed in is 1,048,576.
  const auto ok = exporting::decode_base64(base64.get<std::string>(), 1 << 20, [&](std::span<const std::uint8_t> p) {
    out.insert(out.end(), p.begin(), p.end());
    return true;
  });
  EXPECT_TRUE(ok);
  return out;
}

// Width and height from a baseline JPEG's SOF0 segment.
std::pair<int, int> jpeg_size(const std::vector<std::uint8_t>& j) {
  // Starts after the two opening bytes and scans for FF C0. Two length bytes and one precision
  // byte follow the marker, then height at i + 5 and width at i + 7, high byte first, so the pair
  // is swapped on return. Without a match the result is 0 x 0.
  for (std::size_t i = 2; i + 9 < j.size(); ++i) {
    if (j[i] == 0xFF && j[i + 1] == 0xC0) return {j[i + 7] << 8 | j[i + 8], j[i + 5] << 8 | j[i + 6]};
  }
  return {0, 0};
}

// The quantisation table's first entry grows as the quality falls.
int first_luma_quant(const std::vector<std::uint8_t>& j) {
  // After FF DB come two length bytes and one byte of table precision and number, so the first
  // entry is at i + 5. A stream without a table gives -1.
  for (std::size_t i = 2; i + 5 < j.size(); ++i) {
    if (j[i] == 0xFF && j[i + 1] == 0xDB) return j[i + 5];
  }
  return -1;
}

TEST(Telemetry, PreviewTable) {
  ImageBuf grey = flat(300, 200, 3, 0.5f);
  const std::string png = ts::png_bytes(grey);
  const std::string black = ts::png_bytes(flat(64, 64, 3, 0.02f));

  const Json normal = telemetry_preview(data_url_of(png), 150, 85);
  ASSERT_TRUE(normal.is_string());
  // The long edge goes from 300 to 150 and the short one follows the same ratio, from 200 to 100.
  EXPECT_EQ(jpeg_size(decoded(normal)), std::make_pair(150, 100));
  // Without a comma the whole text is the Base64.
  std::string bare;
  exporting::append_base64(bare, std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
  EXPECT_EQ(telemetry_preview(bare, 150, 85), normal);
  // A JPEG goes through too, and maxEdge 0 gives 1 x 1.
  const auto jpeg = decoded(normal);
  const Json tiny = telemetry_preview(data_url_of(std::string(jpeg.begin(), jpeg.end()), "image/jpeg"), 0, 85);
  ASSERT_TRUE(tiny.is_string());
  EXPECT_EQ(jpeg_size(decoded(tiny)), std::make_pair(1, 1));
  // Quality 0 is 1 and 250 is 100.
  EXPECT_EQ(first_luma_quant(decoded(telemetry_preview(data_url_of(png), 300, 0))),
            first_luma_quant(decoded(telemetry_preview(data_url_of(png), 300, 1))));
  // At quality 100 the usual JPEG scaling brings every table entry down to 1, so a first entry of
  // 1 shows that 250 was capped.
  EXPECT_EQ(first_luma_quant(decoded(telemetry_preview(data_url_of(png), 300, 250))), 1);

  // A nearly black picture decodes well but gives no preview. The two lines after it fail earlier:
  // one on its Base64, the other on bytes that are not a picture.
  EXPECT_TRUE(telemetry_preview(data_url_of(black), 100, 85).is_null());
  EXPECT_TRUE(telemetry_preview("data:image/png;base64,!!!!", 100, 85).is_null());
  EXPECT_TRUE(telemetry_preview(data_url_of("not a picture"), 100, 85).is_null());
  // A PNG header declaring 100000 x 100000 pixels: refused before decoding.
  std::string huge = png.substr(0, 33);
  // In a PNG the width starts at byte 16 and the height at byte 20, after the 8-byte signature and
  // the length and type of the first chunk. Both are big-endian, and 00 01 86 A0 is 100,000.
  for (int at : {16, 20}) {
    huge[at] = 0;
    huge[at + 1] = 0x01;
    huge[at + 2] = static_cast<char>(0x86);
    huge[at + 3] = static_cast<char>(0xA0);
  }
  EXPECT_TRUE(telemetry_preview(data_url_of(huge + png.substr(33)), 100, 85).is_null());
}

}  // namespace
}  // namespace nightloom::api
