// enhance_session end to end against the fake enhancement service on
// 127.0.0.1: the request's twelve parts, every outcome word, the verdict
// notice, an accepted answer stored in the session, and the limits left as
// they were.
#include "api/session_enhance.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>

#include "enhance/region_paste.hpp"
#include "pipeline/finish/rerender.hpp"
#include "support/enhance_service.hpp"
#include "support/fixed_env.hpp"
#include "support/loopback_server.hpp"
#include "support/planet_scene.hpp"
#include "support/png_data_url.hpp"
#include "support/synth.hpp"

namespace nightloom::api {
namespace {

namespace ts = testsupport;

// Clamps each sample to 0..1 and rounds it in place to the nearest of the 256 levels an 8-bit
// picture can hold. A sample of 0.5 becomes floor(127.5 + 0.5) = 128, stored as 128/255.
void quantise(ImageBuf& img) {
  for (float& v : img.data) v = std::floor(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f) / 255.0f;
}

// A colour field of 40 stars on an even sky. The tests pick the sky level: at 0.05 a phone capture
// is judged too dark, at 0.3 an astro camera capture has nothing weak. The options and the 3 given
// to random_stars are fixed, so each call asks for the same field.
ImageBuf star_render(float sky) {
  ImageBuf img(600, 400, 3);
  std::fill(img.data.begin(), img.data.end(), sky);
  ts::RandomStarOptions o;
  o.count = 40;
  o.width = 600;
  o.height = 400;
  o.margin_px = 20;
  o.flux_min = 3;
  o.flux_max = 10;
  o.min_separation_px = 30;
  ts::add_stars(img, ts::random_stars(o, 3));
  quantise(img);
  return img;
}

// A globe pushed past white on purpose: brightness 1.4 meets a clip level of 1.0, so its bright
// part is cut flat. The tests that need an accepted answer start from this, because their fake
// answer changes nothing but samples above 0.7.
ImageBuf burnt_disc() {
  ts::PlanetScene s = ts::disc_scene(300, 220, 90);
  s.planet.band_count = 4;
  s.planet.band_contrast = 0.25;
  s.planet.brightness = 1.4;
  s.planet.colour = {1.0, 0.96, 0.9};  // tinted a little: the edge colour is measured, under 0.1
  s.planet.blur_sigma_px = 1.0;
  s.clip_level = 1.0;
  ImageBuf img = ts::render_scene(640, 440, 3, s);
  quantise(img);
  return img;
}

// Builds a session that counts as processed and classified without running the pipeline: a result,
// a capture class and a render for the natural style alone. It sets no master, so a test that
// renders again must add one.
Session session_with(ImageBuf render, CaptureDevice device, bool planet) {
  Session s;
  s.analysis.name = "Session";
  CaptureClass capture;
  capture.device = device;
  capture.rule = "maker and model";
  capture.evidence = {"EXIF make Acme", "sensor 6 mm"};
  s.analysis.capture = capture;
  s.result = SessionResult{};
  if (planet) s.planetary_stack = PlanetaryStackFacts{};
  s.render_table[Style::natural] = std::move(render);
  return s;
}

// Each test makes its own Bench, so sessions, limits and stored results do not carry over between
// tests.
struct Bench {
  std::shared_ptr<AppState> state = std::make_shared<AppState>();

  void add(const std::string& id, Session s) {
    (void)state->sessions.insert(id, std::make_shared<SessionEntry>(std::move(s)));
  }

  // The install id is fixed so that both the form part and the posted verdict can be compared with
  // a literal. An empty base stands for a service address that was not set.
  static EnhanceWorld world(const std::string& base, std::map<std::string, std::string> env = {}) {
    EnhanceWorld w;
    w.env = ts::fixed_env(std::move(env));
    w.settings.enhance_url = base;
    w.install = [] { return std::string("install-1"); };
    w.exchange.enhance = std::chrono::seconds(60);
    w.exchange.verdict = std::chrono::seconds(20);
    return w;
  }
};

EnhanceArgs args_for(const std::string& id) {
  EnhanceArgs a;
  a.session_id = id;
  a.style = Style::natural;
  return a;
}

TEST(EnhanceSession, TwelvePartsInOrderAndTheVerdictWithAnEmptyCall) {
  Bench b;
  b.add("sky", session_with(star_render(0.05f), CaptureDevice::phone, false));
  ts::FakeReply reply;
  reply.call.reset();  // no x-enhance-call: the verdict still goes out
  // The service waits for two requests, the picture and then the verdict on it. With no function
  // to alter the canvas it sends the picture back as it came, which leads to not_better below.
  ts::FakeEnhanceService service(2, nullptr, reply);
  auto args = args_for("sky");
  args.run_ref = "run-7";
  args.keep_pictures = true;
  auto r = enhance_session(*b.state, Bench::world(service.base_url()), args);
  ASSERT_TRUE(r) << r.error();
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& parts = requests[0].parts;
  const std::vector<std::string> names{"kind", "faults", "reason", "rule", "our_metrics", "capture_class",
                                       "install", "version", "platform", "keep", "image", "run"};
  // The checks below index into the parts by position, so a wrong count has to stop the test here.
  ASSERT_EQ(parts.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(parts[i].name, names[i]);
  EXPECT_EQ(parts[0].body, "deepsky");
  const Json faults = Json::parse(parts[1].body);
  // burnt comes first although blur sorts before it, so the faults must keep their insertion
  // order. blur has to be present with a null, because indexing a const object needs an existing
  // key.
  EXPECT_EQ(faults.begin().key(), "burnt");
  EXPECT_TRUE(faults["blur"].is_null());
  EXPECT_EQ(parts[2].body, (*r)["reason"]);
  EXPECT_EQ(parts[3].body, "deepsky_dark");
  const Json ours = Json::parse(parts[4].body);
  EXPECT_EQ(ours["captureClass"], "phone");
  // The evidence is one string: the rule, then the evidence items in brackets, joined by
  // semicolons.
  EXPECT_EQ(ours["captureEvidence"], "maker and model (EXIF make Acme; sensor 6 mm)");
  EXPECT_EQ(parts[5].body, "phone");
  EXPECT_EQ(parts[6].body, "install-1");
  EXPECT_EQ(parts[7].body, NIGHTLOOM_VERSION);
  EXPECT_EQ(parts[8].body, "linux");
  EXPECT_EQ(parts[9].body, "1");
  EXPECT_EQ(parts[10].file_name, "picture.png");
  EXPECT_EQ(parts[10].content_type, "image/png");
  EXPECT_EQ(parts[11].body, "run-7");

  // An unaltered answer of a dark picture: its level did not rise, not better.
  EXPECT_EQ((*r)["verdict"], "not_better");
  EXPECT_EQ((*r)["called"], true);
  // An answer without a call id gives an empty string, both here and in the posted verdict. A
  // declined request gives null instead, as the next test checks.
  EXPECT_EQ((*r)["call"], "");
  EXPECT_EQ((*r)["used"], false);
  EXPECT_TRUE((*r)["dataUrl"].is_null());
  const auto verdicts = service.verdicts();
  ASSERT_EQ(verdicts.size(), 1u);
  EXPECT_EQ(verdicts[0]["call"], "");
  EXPECT_EQ(verdicts[0]["install"], "install-1");
  EXPECT_EQ(verdicts[0]["verdict"]["verdict"], "not_better");
  EXPECT_TRUE(verdicts[0]["verdict"].contains("after"));
}

TEST(EnhanceSession, OutcomeWordsBeforeAnyAnswer) {
  Bench b;
  b.add("sky", session_with(star_render(0.05f), CaptureDevice::phone, false));
  // A strict capture with nothing weak: bright enough, no grain, nothing at white.
  b.add("fine", session_with(star_render(0.3f), CaptureDevice::astroCamera, false));
  Session unclassified = session_with(star_render(0.05f), CaptureDevice::phone, false);
  unclassified.analysis.capture.reset();
  b.add("unclassified", std::move(unclassified));
  // This session keeps its result and loses only its render, so the error it gives comes from the
  // empty render table.
  Session blank = session_with(star_render(0.05f), CaptureDevice::phone, false);
  blank.render_table.clear();
  b.add("blank", std::move(blank));

  const auto verdict = [&](const std::string& id, const EnhanceWorld& w) {
    auto r = enhance_session(*b.state, w, args_for(id));
    return r ? (*r)["verdict"].get<std::string>() : "error: " + r.error();
  };
  // The switch is read before the session is looked up, so an unknown id still gives off. The
  // value 01 does not count as the switch, and that call goes on to fail at the lookup.
  EXPECT_EQ(verdict("nobody", Bench::world("https://enhance.invalid", {{"NIGHTLOOM_ENHANCE_OFF", "1"}})), "off");
  EXPECT_EQ(verdict("nobody", Bench::world("https://enhance.invalid", {{"NIGHTLOOM_ENHANCE_OFF", "01"}})),
            "error: Unknown session.");
  EXPECT_EQ(verdict("sky", Bench::world("")), "error: " + std::string(http::kNoEnhanceAddress));
  // Names under .invalid never resolve, so a call that reached the network could not end in one of
  // these words. The session is judged before anything is sent.
  EXPECT_EQ(verdict("unclassified", Bench::world("https://enhance.invalid")), "not_wanted");
  EXPECT_EQ(verdict("fine", Bench::world("https://enhance.invalid")), "not_weak");
  EXPECT_EQ(verdict("blank", Bench::world("https://enhance.invalid")),
            "error: This session has not been processed yet.");
  {
    // A failed exchange is not an error of the command: it returns a result with the word
    // unavailable, called set to false and a reason to show. A missing address, above, is an
    // error.
    ts::ResetServer reset;
    auto r = enhance_session(*b.state, Bench::world(reset.base_url()), args_for("sky"));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["verdict"], "unavailable");
    EXPECT_EQ((*r)["called"], false);
    EXPECT_TRUE((*r)["reason"].is_string());
  }
  {
    // The service's decline word becomes the verdict unchanged. One request is expected, since no
    // verdict is posted when there is no answer to judge.
    ts::FakeReply declined;
    declined.decline = "quota";
    ts::FakeEnhanceService service(1, nullptr, declined);
    auto r = enhance_session(*b.state, Bench::world(service.base_url()), args_for("sky"));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["verdict"], "quota");
    EXPECT_TRUE((*r)["call"].is_null());
  }
  {
    // A refused answer (another shape): "fail", posted with its call id.
    ts::FakeEnhanceService service(2, [](const ImageBuf&) { return ImageBuf(100, 100, 3); });
    auto r = enhance_session(*b.state, Bench::world(service.base_url()), args_for("sky"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["verdict"], "fail");
    EXPECT_EQ((*r)["call"], "call-1");
    const auto v = service.verdicts();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0]["verdict"]["verdict"], "fail");
    EXPECT_TRUE(v[0]["verdict"]["why"].get<std::string>().starts_with("the answer is 100 x 100"));
  }
}

// The fake answer here improves a burnt globe, so it passes and goes into the session. The reply
// also offers a new limit, which must not be taken over.
TEST(EnhanceSession, AcceptedAnswerReplacesTheRenderAndLeavesTheLimits) {
  Bench b;
  const ImageBuf render = burnt_disc();
  b.add("planet", session_with(render, CaptureDevice::phone, true));
  const auto limits_before = enhance_request::current_limits(b.state->enhance_limits);
  ts::FakeReply reply;
  reply.limits = R"({"centrePx":9})";
  ts::FakeEnhanceService service(2, [](const ImageBuf& canvas) {
    ImageBuf out = canvas.clone();
    // Compresses the highlights to half their height above 0.7 and leaves the rest alone: 1.0
    // becomes 0.85 and 0.8 becomes 0.75. The curve has no step, as 0.7 maps to itself.
    for (float& v : out.data) v = v > 0.7f ? 0.7f + (v - 0.7f) * 0.5f : v;
    return out;
  }, reply);
  auto r = enhance_session(*b.state, Bench::world(service.base_url()), args_for("planet"));
  ASSERT_TRUE(r) << r.error();
  // On failure the message prints the verdict that was posted, which holds more detail than the
  // outcome word.
  ASSERT_EQ((*r)["verdict"], "pass") << json::dump(service.verdicts().empty() ? Json() : service.verdicts()[0]);
  EXPECT_EQ((*r)["used"], true);
  EXPECT_EQ((*r)["call"], "call-1");
  const auto large = ts::png_data_url_size((*r)["dataUrl"].get<std::string>());
  const auto thumb = ts::png_data_url_size((*r)["thumbDataUrl"].get<std::string>());
  ASSERT_TRUE(large && thumb);
  EXPECT_EQ(*large, std::make_pair(640u, 440u));
  EXPECT_EQ(*thumb, std::make_pair(640u, 440u));  // never enlarged

  auto entry = find_session(*b.state, "planet");
  // The session is shared state, so its fields are read under the entry's mutex. The command must
  // have released that mutex by now, or this line would block.
  std::lock_guard lock(entry->mutex);
  ASSERT_TRUE(entry->session.region_enhance.has_value());
  EXPECT_EQ(entry->session.region_enhance->style, Style::natural);
  EXPECT_NE(entry->session.render_table.at(Style::natural).data, render.data);
  EXPECT_EQ(enhance_request::current_limits(b.state->enhance_limits), limits_before);
  // The accepted picture lives in the session's render table, not in the separate store of
  // enhanced results.
  EXPECT_FALSE(b.state->enhance_results.enhanced_of("planet").has_value());
}

/// The session's render of `style` from its master with its saved records.
ImageBuf rerendered(Session& s, Style style) {
  // Rendering may change which style is active, so the old value is put back afterwards and one
  // probe render does not influence the next.
  const auto saved = s.active_style;
  const auto made = pipeline::render_with_adjustments(s, style, s.adjustments, std::nullopt);
  EXPECT_TRUE(made.has_value()) << made.error();
  s.active_style = saved;
  // A copy is needed because the next render of the same style replaces this table entry.
  return s.render_table.at(style).clone();
}

TEST(EnhanceSession, TheNextRenderOfTheStyleReappliesTheCorrectionAndNoOtherStyle) {
  Bench b;
  Session planet = session_with(burnt_disc(), CaptureDevice::phone, true);
  // The later renders start from the master, so it must be set here; the render alone is enough
  // for the request.
  planet.master = burnt_disc();
  b.add("planet", std::move(planet));
  ts::FakeEnhanceService service(2, [](const ImageBuf& canvas) {
    ImageBuf out = canvas.clone();
    for (float& v : out.data) v = v > 0.7f ? 0.7f + (v - 0.7f) * 0.5f : v;
    return out;
  });
  auto r = enhance_session(*b.state, Bench::world(service.base_url()), args_for("planet"));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ((*r)["verdict"], "pass");

  auto entry = find_session(*b.state, "planet");
  std::lock_guard lock(entry->mutex);
  Session& s = entry->session;
  ASSERT_TRUE(s.region_enhance.has_value());
  const ImageBuf natural = rerendered(s, Style::natural);
  const ImageBuf enhanced = rerendered(s, Style::enhanced);
  const auto region = std::move(s.region_enhance);
  // Moving out of an optional leaves it engaged with a moved-from value. Without the reset the
  // plain renders below would still find a correction.
  s.region_enhance.reset();
  const ImageBuf natural_plain = rerendered(s, Style::natural);
  const ImageBuf enhanced_plain = rerendered(s, Style::enhanced);

  EXPECT_NE(natural.data, natural_plain.data) << "the correction is laid onto the look's next render";
  ImageBuf expected = natural_plain.clone();
  enhance::apply_region(*region, expected);
  // Exact equality: the render with the correction must be the plain render with apply_region on
  // top, sample for sample. The inequality above keeps this from passing with a correction that
  // does nothing.
  EXPECT_EQ(natural.data, expected.data);
  EXPECT_EQ(enhanced.data, enhanced_plain.data) << "other looks are rendered without it";
}

TEST(EnhanceSession, ARefusedPlanetModelIsTheWeaknessSent) {
  // A planet whose learned model was refused by its guard during stacking:
  // the refusal is the weakness, ahead of the burnt globe.
  Bench b;
  Session planet = session_with(burnt_disc(), CaptureDevice::phone, true);
  planet.planetary_result = PlanetaryResult{};
  // The sentence should arrive twice: behind a fixed prefix in the reason part, and unchanged as
  // modelRefused among the measured values.
  planet.planetary_result->phone_model_refused = "the answer moved the limb by 2.5 px";
  b.add("planet", std::move(planet));
  ts::FakeEnhanceService service(2, nullptr);
  auto r = enhance_session(*b.state, Bench::world(service.base_url()), args_for("planet"));
  ASSERT_TRUE(r) << r.error();
  const auto requests = service.requests();
  ASSERT_FALSE(requests.empty());
  const auto& parts = requests[0].parts;
  ASSERT_GE(parts.size(), 5u);
  EXPECT_EQ(parts[2].body, "our planet model was refused by its guard: the answer moved the limb by 2.5 px");
  EXPECT_EQ(parts[3].body, "planet_model_refused");
  EXPECT_EQ(Json::parse(parts[4].body)["measured"]["modelRefused"], "the answer moved the limb by 2.5 px");
}

}  // namespace
}  // namespace nightloom::api
