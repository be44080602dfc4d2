/*
 * Fixes the JSON that sessions, analyses and results are turned into: key names, key order, and
 * how missing or non-finite values appear. Each test fills a record, serialises it, reads the text
 * back with the strict parser and compares the keys with a written-out list. The two long key
 * lists are shared, so a key added to the output has to be added there at the same position.
 * Values are compared as JSON where the number matters and as dumped text where its printed form
 * matters.
 */
#include "pipeline/session/session_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace nightloom {
namespace {

using Keys = std::vector<std::string>;

// Writes, dumps and reads back with the strict ordered reader, so the test
// sees what the page sees.
Json round_trip(const Json& value) {
  auto parsed = json::parse_strict(json::dump(value));
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error());
  // A parse failure is recorded above without stopping, since a function that returns a value
  // cannot use a fatal assertion; the caller then goes on with a null value.
  return parsed ? *parsed : Json();
}

// Gives the keys in the order the object stores them. This shows the written order only because
// the reader keeps it; a reader that sorted keys would hide a misplaced one.
Keys keys_of(const Json& object) {
  Keys out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// Every key of an analysis in output order. Only fixedDefects and capture may be missing; the
// others stay, with null or an empty value.
const Keys kAnalysisKeys = {
    "sessionId",        "name",           "frames",          "target",
    "totalFiles",       "usableFiles",    "recommendedFrames", "totalExposureSec",
    "selectedExposureSec", "width",       "height",          "isColor",
    "bitDepth",         "telescope",      "camera",          "exposureSec",
    "gain",             "sensorTempC",    "filter",          "dateObs",
    "site",             "pixelScaleArcsec", "isPlate",       "qualityLabel",
    "lightPollution",   "calibration",    "lightCount",      "darkCount",
    "flatCount",        "biasCount",      "ignoredCount",    "warnings",
    "scopeStacksExcluded", "fullScale",   "palettes",        "dualBand",
    "dualBandEvidence", "planetLike",     "alreadyProcessed", "fixedDefects",
    "capture"};

// Every key of a result in output order. A bare result and a filled one must both give this whole
// list, as no key here is ever left out.
const Keys kResultKeys = {
    "sessionId",       "framesStacked",   "framesRejected",   "registrationFailures",
    "leftOut",         "leftOutGroups",   "stackMethod",      "stackReason",
    "rejectedPixelFraction", "backgroundModel", "backgroundGradientRatio",
    "backgroundColourResidual", "gradientAmplitude", "colorMethod", "dither",
    "drizzled",        "photometric",     "tuning",           "framing",
    "deconvolution",   "scene",           "width",            "height",
    "totalExposureSec", "target",         "previews",         "beforeDataUrl",
    "activeStyle",     "stretch",         "histogram",        "log",
    "warnings"};

// Works on its own copy, so the shared lists stay intact, and keeps the order of what remains. A
// name in drop that is not among the keys is passed over silently, so a misspelt one shows up only
// in the comparison.
Keys without(Keys keys, const Keys& drop) {
  std::erase_if(keys, [&](const std::string& k) {
    return std::find(drop.begin(), drop.end(), k) != drop.end();
  });
  return keys;
}

// A frame with an error that still carries its meta, such as size and exposure. Metrics and
// quality keep their defaults, which the frame test relies on when it expects zeros.
SessionFrame unreadable_frame() {
  SessionFrame f;
  f.index = 0;
  f.file_name = "bad.fit";
  f.path = "/caps/bad.fit";
  f.meta.path = f.path;
  f.meta.file_name = f.file_name;
  f.meta.width = 4144;
  f.meta.height = 2822;
  f.meta.exposure_s = 120.0;
  f.error = "file is truncated or corrupted";
  return f;
}

// An analysis with its optional records filled and awkward values mixed in: quotes inside the
// name, a negative bit depth, NaN, infinity, and floats such as 0.1f that have no exact binary
// form.
SessionAnalysis full_analysis() {
  SessionAnalysis a;
  a.session_id = "0b9e3c56-7d0a-4f8e-9a51-2f4c1e7b3d20";
  a.name = "M31 \"Andromeda\"";
  a.frames.push_back(unreadable_frame());
  a.target = Target{"M31", "Andromeda Galaxy", TargetKind::galaxy, 0.9f, "header", 12.5};
  a.total_files = 1;
  a.total_exposure_sec = 0.1;
  a.bit_depth = -32;
  a.gain = std::numeric_limits<double>::quiet_NaN();
  a.exposure_sec = 120.0;
  a.full_scale = 65535.0f;
  a.palettes = {Palette::sho, Palette::hoo};
  // The last member is left empty on purpose: a record that is present can still hold a null of
  // its own.
  a.dual_band_evidence = DualBandEvidence{true, "filter", "L-eXtreme", 0.1f, std::nullopt};
  a.already_processed = ProcessingMarks{0.25f, 0.5f, 12};
  a.fixed_defects = {{10.5f, 20.0f}, {0.1f, 3.0f}};
  CaptureClass c;
  c.device = CaptureDevice::smartTelescope;
  c.rule = "seestar";
  c.evidence = {"TELESCOP=Seestar S50"};
  c.quality.subject = CaptureSubject::deepSky;
  c.quality.bit_depth = 16;
  c.quality.star_fwhm_px = 2.5f;
  c.quality.gradient = std::numeric_limits<float>::infinity();
  c.summary = "A smart telescope.";
  a.capture = c;
  return a;
}

TEST(AnalysisJson, AllKeysInOrderWithValues) {
  // The object already has a key, which shows that the serialiser adds "analysis" behind what is
  // there and does not replace it.
  Json enclosing = Json::object();
  enclosing["jobId"] = "j";
  serialize_session_analysis(enclosing, full_analysis());
  const Json back = round_trip(enclosing);
  EXPECT_EQ(keys_of(back), (Keys{"jobId", "analysis"}));
  const Json& a = back["analysis"];
  EXPECT_EQ(keys_of(a), kAnalysisKeys);
  // Guards the list itself: the comparison above would still pass if a key were dropped from both
  // the list and the output.
  EXPECT_EQ(kAnalysisKeys.size(), 41u);

  EXPECT_EQ(a["name"], "M31 \"Andromeda\"");
  EXPECT_EQ(a["bitDepth"], -32);
  EXPECT_TRUE(a["gain"].is_null());  // not finite
  EXPECT_EQ(a["exposureSec"], 120.0);
  EXPECT_EQ(json::dump(a["totalExposureSec"]), "0.1");
  EXPECT_EQ(a["fullScale"], 65535.0);
  EXPECT_EQ(a["palettes"], Json::parse(R"(["sho","hoo"])"));
  // Compared as text because 0.1f widened to double would print as 0.10000000149011612. Floats
  // must be written in their own shortest form, and whole ones keep the ".0".
  EXPECT_EQ(json::dump(a["fixedDefects"]), "[[10.5,20.0],[0.1,3.0]]");

  const Json& t = a["target"];
  EXPECT_EQ(keys_of(t), (Keys{"id", "name", "kind", "confidence", "source", "separationArcmin"}));
  EXPECT_EQ(t["kind"], "galaxy");
  EXPECT_EQ(json::dump(t["confidence"]), "0.9");

  const Json& e = a["dualBandEvidence"];
  EXPECT_EQ(keys_of(e), (Keys{"dualBand", "source", "text", "redShare", "greenBlueCorrelation"}));
  // An empty optional inside the record gives null under its key, while redShare beside it keeps
  // its value.
  EXPECT_TRUE(e["greenBlueCorrelation"].is_null());
  EXPECT_EQ(json::dump(e["redShare"]), "0.1");
  EXPECT_EQ(keys_of(a["alreadyProcessed"]), (Keys{"blotch", "blocks", "framePx"}));
  EXPECT_EQ(a["alreadyProcessed"]["framePx"], 12);

  const Json& cap = a["capture"];
  EXPECT_EQ(keys_of(cap), (Keys{"class", "rule", "evidence", "quality", "summary", "restoration",
                                "appSharpened"}));
  EXPECT_EQ(cap["class"], "smartTelescope");
  EXPECT_TRUE(cap["restoration"].is_null());
  const Json& q = cap["quality"];
  EXPECT_EQ(keys_of(q),
            (Keys{"subject", "frames", "bitDepth", "lossy", "codec", "chromaSubsampled", "discPx",
                  "limbBlurPx", "noiseOverSky", "stackedNoiseOverSky", "starFwhmPx", "gradient",
                  "trailing", "lossyStills", "lensMm", "lensCircle", "groundShare"}));
  EXPECT_EQ(q["subject"], "deepSky");
  EXPECT_TRUE(q["discPx"].is_null());
  EXPECT_TRUE(q["gradient"].is_null());  // infinite
  EXPECT_EQ(q["starFwhmPx"], 2.5);
  EXPECT_TRUE(q["codec"].is_null());
}

// Absence takes two forms: most optional members stay as null, while fixedDefects and capture lose
// their key. Code that reads the output has to handle both.
TEST(AnalysisJson, AbsentMembersAreNullOrLeftOut) {
  SessionAnalysis a;
  a.session_id = "s";
  Json enclosing = Json::object();
  serialize_session_analysis(enclosing, a);
  const Json back = round_trip(enclosing)["analysis"];
  EXPECT_EQ(keys_of(back), without(kAnalysisKeys, {"fixedDefects", "capture"}));
  for (const char* k : {"target", "telescope", "camera", "exposureSec", "gain", "sensorTempC",
                        "filter", "dateObs", "site", "pixelScaleArcsec", "fullScale",
                        "dualBandEvidence", "alreadyProcessed"}) {
    EXPECT_TRUE(back[k].is_null()) << k;
  }
  // Empty lists remain arrays and do not turn into null, unlike the optional members above.
  EXPECT_EQ(back["palettes"], Json::array());
  EXPECT_EQ(back["warnings"], Json::array());
  EXPECT_EQ(back["frames"], Json::array());
  EXPECT_EQ(back["totalFiles"], 0);
  // The comparison with 0 would also accept 0.0, so the type is checked separately.
  EXPECT_TRUE(back["totalFiles"].is_number_integer());
}

// The casts give values that match no known device or subject; both must come out as "unknown" and
// not as an empty or missing name.
TEST(AnalysisJson, CaptureEnumFallbacksAndRestoration) {
  CaptureClass c;
  c.device = static_cast<CaptureDevice>(9);
  c.quality.subject = static_cast<CaptureSubject>(7);
  c.restoration = RestorationNote{"phone-denoise", "Noise reduced with the learned model."};
  const Json j = round_trip(capture_class_json(c));
  EXPECT_EQ(j["class"], "unknown");
  EXPECT_EQ(j["quality"]["subject"], "unknown");
  EXPECT_EQ(keys_of(j["restoration"]), (Keys{"rule", "text"}));
  EXPECT_EQ(j["restoration"]["rule"], "phone-denoise");
}

// Ties each name to the numeric value of its enumerator, so value 3 must give "galaxy". Inserting
// or reordering enumerators breaks the test; one added at the end goes unnoticed until the list
// and the loop bound grow with it.
TEST(AnalysisJson, TargetKindNames) {
  const char* names[] = {"nebula",          "planetaryNebula", "supernovaRemnant", "galaxy",
                         "globularCluster", "openCluster",     "solarSystem",      "sun",
                         "milkyWay",        "unknown"};
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(target_kind_name(static_cast<TargetKind>(i)), names[i]);
  }
  const char* palettes[] = {"lrgb", "sho", "hoo", "hso", "haRgb", "manual"};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(palette_name(static_cast<Palette>(i)), palettes[i]);
}

TEST(AnalysisJson, UnreadableFrameIsListedWithErrorZeroMetricsAndItsMeta) {
  SessionFrame f = unreadable_frame();
  f.quality.issues = {"soft", "trailed"};
  f.quality.cut = 0.25f;
  const Json j = round_trip(session_frame_json(f));
  EXPECT_EQ(keys_of(j), (Keys{"index", "fileName", "path", "meta", "metrics", "quality",
                              "selected", "userOverride", "error"}));
  EXPECT_EQ(j["error"], "file is truncated or corrupted");
  EXPECT_EQ(j["meta"].size(), 33u);
  // The meta inside a frame must equal what frame_meta_to_json gives by itself, so the two outputs
  // cannot drift apart. The size check above catches a field added to or lost from both.
  EXPECT_EQ(j["meta"], round_trip(frame_meta_to_json(f.meta)));
  EXPECT_EQ(j["meta"]["width"], 4144);
  EXPECT_EQ(keys_of(j["metrics"]),
            (Keys{"starCount", "fwhm", "eccentricity", "roundness", "elongationCoherence",
                  "eccentricityCentre", "eccentricityEdge", "backgroundLevel", "backgroundNoise",
                  "backgroundGradient", "snr", "saturatedFraction", "streakCount",
                  "longestStreak", "extendedFraction"}));
  // Passes for 0 and 0.0 alike, which is why the two counts are tested for being integers
  // afterwards.
  for (const auto& [k, v] : j["metrics"].items()) EXPECT_EQ(v, 0) << k;
  EXPECT_TRUE(j["metrics"]["starCount"].is_number_integer());
  EXPECT_TRUE(j["metrics"]["streakCount"].is_number_integer());
  EXPECT_EQ(keys_of(j["quality"]), (Keys{"score", "sharpness", "roundness", "snr", "background",
                                         "trailingPenalty", "artifactPenalty", "autoRejected",
                                         "issues", "cut"}));
  EXPECT_EQ(j["quality"]["issues"], Json::parse(R"(["soft","trailed"])"));
  EXPECT_EQ(json::dump(j["quality"]["cut"]), "0.25");

  // Only the error is cleared, to show that a readable frame keeps the key with null.
  SessionFrame ok = f;
  ok.error.reset();
  EXPECT_TRUE(round_trip(session_frame_json(ok))["error"].is_null());
}

// Sets nothing but the id, so whatever else appears in the output comes from the defaults of the
// record.
SessionResult bare_result() {
  SessionResult r;
  r.session_id = "result-of-session-one";
  return r;
}

TEST(ResultJson, KeysInOrderWithNullsForAbsentRecords) {
  const Json j = round_trip(serialize_session_result(bare_result()));
  EXPECT_EQ(keys_of(j), kResultKeys);
  for (const char* k : {"dither", "photometric", "tuning", "framing", "deconvolution", "target"}) {
    EXPECT_TRUE(j[k].is_null()) << k;
  }
  // Counting all nulls closes the gap left by the loop above: the six named keys are null and no
  // other key is, so a number or text that turned into null would be noticed.
  std::size_t nulls = 0;
  for (const auto& [k, v] : j.items()) nulls += v.is_null() ? 1 : 0;
  EXPECT_EQ(nulls, 6u);
  EXPECT_EQ(j["leftOut"], Json::array());
  EXPECT_EQ(j["leftOutGroups"], Json::array());
  EXPECT_EQ(j["activeStyle"], "natural");
  EXPECT_EQ(keys_of(j["stretch"]), (Keys{"shadowClip", "arcsinh", "midtone", "targetBackground",
                                         "highlightProtection"}));
}

TEST(ResultJson, FilledRecords) {
  SessionResult r = bare_result();
  r.left_out = {{7, "l7.fit", "trailed", "a satellite trail"}};
  // The second group has no frames, to check that its indices come out as an empty array.
  r.left_out_groups = {{"trailed", "1 frame had trails", {7}}, {"soft", "none", {}}};
  r.dither = DitherAssessment{0.5f, 3.25f, 40, true, "well dithered"};
  PhotometricResult p;
  p.gains = {1.1f, 1.0f, 0.9f};
  p.stars_used = 42;
  p.solution = PlateSolution{10.684708, 41.26875, 1.23, -0.5, 55, 0.8};
  r.photometric = p;
  TuningReport t;
  t.notes = {{"saturation", 1.0f, 1.2f, "faint colour"}};
  // Given out of order, and with a capital, to pin the sorting. Keys are ordered by character
  // code, so "Zeta" comes before "contrast", and the NaN entry keeps its key with a null value.
  t.effective = {{"saturation", 1.2f}, {"contrast", 0.3f}, {"Zeta", 1.0f},
                 {"stretch", std::numeric_limits<float>::quiet_NaN()}};
  t.measurement.deep_stack = true;
  r.tuning = t;
  r.framing = FramingReport{true, 4000, 3000, 0.2f, 0.3f, "cropped"};
  r.deconvolution = DeconvolutionReport{true, 12, std::nullopt, "no stars for a PSF"};
  r.previews = {{Style::enhanced, "Enhanced", "More contrast", "data:a", "data:b"}};
  r.active_style = Style::dramatic;
  // 4294967295 is the largest 32-bit unsigned count. Written through a signed 32-bit integer it
  // would turn negative, and through a float it would become 4294967296.
  r.histogram = {{1, 2, 4294967295u}, {0, 0, 0}, {5, 6, 7}};
  r.log = {"Stacked 40 frames."};

  const Json j = round_trip(serialize_session_result(r));
  EXPECT_EQ(keys_of(j), kResultKeys);
  EXPECT_EQ(keys_of(j["leftOut"][0]), (Keys{"index", "fileName", "group", "reason"}));
  EXPECT_EQ(keys_of(j["leftOutGroups"][0]), (Keys{"group", "summary", "indices"}));
  EXPECT_EQ(j["leftOutGroups"][1]["indices"], Json::array());
  // The record embedded in the result must match what its own serialiser gives, so both places
  // show the same shape.
  EXPECT_EQ(j["dither"], round_trip(serialize_dither_assessment(*r.dither)));
  EXPECT_EQ(keys_of(j["dither"]),
            (Keys{"phaseSpread", "excursion", "frames", "recommended", "reason"}));
  EXPECT_EQ(keys_of(j["photometric"]), (Keys{"gains", "starsUsed", "residual", "solution", "note"}));
  EXPECT_EQ(json::dump(j["photometric"]["gains"]), "[1.1,1.0,0.9]");
  EXPECT_EQ(keys_of(j["photometric"]["solution"]),
            (Keys{"raDeg", "decDeg", "pixelScale", "rotationDeg", "matchedStars", "rmsArcsec"}));
  EXPECT_EQ(json::dump(j["photometric"]["solution"]["raDeg"]), "10.684708");
  EXPECT_EQ(keys_of(j["tuning"]), (Keys{"measurement", "notes", "effective"}));
  // Only the number of measurements and one flag are checked, not the names; a renamed measurement
  // would pass here.
  EXPECT_EQ(j["tuning"]["measurement"].size(), 20u);
  EXPECT_EQ(j["tuning"]["measurement"]["deepStack"], true);
  EXPECT_EQ(keys_of(j["tuning"]["notes"][0]), (Keys{"parameter", "from", "to", "reason"}));
  EXPECT_EQ(keys_of(j["tuning"]["effective"]), (Keys{"Zeta", "contrast", "saturation", "stretch"}));
  EXPECT_TRUE(j["tuning"]["effective"]["stretch"].is_null());
  EXPECT_EQ(keys_of(j["framing"]),
            (Keys{"applied", "width", "height", "subjectBefore", "subjectAfter", "note"}));
  EXPECT_EQ(keys_of(j["deconvolution"]), (Keys{"applied", "iterations", "psf", "note"}));
  EXPECT_TRUE(j["deconvolution"]["psf"].is_null());
  EXPECT_EQ(keys_of(j["previews"][0]),
            (Keys{"style", "label", "description", "dataUrl", "thumbDataUrl"}));
  EXPECT_EQ(j["previews"][0]["style"], "enhanced");
  EXPECT_EQ(j["activeStyle"], "dramatic");
  ASSERT_EQ(j["histogram"].size(), 3u);
  EXPECT_EQ(j["histogram"][0][2], 4294967295u);

  // Fills the one record left empty so far and serialises the same result again: the null under
  // "psf" becomes an object with three keys.
  r.deconvolution->psf = PsfReport{3.5f, 0.2f, 80};
  const Json d = round_trip(serialize_session_result(r))["deconvolution"]["psf"];
  EXPECT_EQ(keys_of(d), (Keys{"fwhm", "eccentricity", "starsUsed"}));
  EXPECT_EQ(d["starsUsed"], 80);
}

// Combines the filled analysis with the bare result, so both complete key lists are checked one
// level down, the analysis first.
TEST(ResultJson, OpenedSessionIsAnalysisThenResult) {
  const Json j = round_trip(serialize_opened_session(full_analysis(), bare_result()));
  EXPECT_EQ(keys_of(j), (Keys{"analysis", "result"}));
  EXPECT_EQ(keys_of(j["analysis"]), kAnalysisKeys);
  EXPECT_EQ(keys_of(j["result"]), kResultKeys);
}

// An analysis result for a folder of still pictures. Frame rate, observer and body are not set, so
// they must come out as null; the later test starts from this record and fills them in.
AnalyzeResult still_sequence() {
  AnalyzeResult r;
  r.job_id = "job-7";
  r.analysis.session_id = "s-7";
  PlanetaryAnalysis& p = r.planetary;
  p.session_id = "s-7";
  p.info.path = "/caps/jupiter";
  p.info.file_name = "jupiter";
  p.info.format = SourceFormat::stills;
  p.info.width = 640;
  p.info.bit_depth = 16;
  p.info.codec = "png";
  p.info.bits_per_pixel = 16.0f;
  p.grades = {{0, 0.5f, 0.75f, true, {320.5f, 240.25f}, 0.1f}};
  p.recommended_wavelets.layers = {1, 2, 3, 4, 5, 6};
  p.star_field = false;
  return r;
}

TEST(AnalyzeResultJson, KeysNullsAndShapes) {
  auto text = serialize_analyze_result(still_sequence());
  // This serialiser returns text or an error, not a JSON value, so both steps are asserted before
  // the text is used.
  ASSERT_TRUE(text) << text.error();
  auto parsed = json::parse_strict(*text);
  ASSERT_TRUE(parsed);
  const Json& j = *parsed;
  EXPECT_EQ(keys_of(j), (Keys{"jobId", "analysis", "planetary"}));
  EXPECT_EQ(j["jobId"], "job-7");
  // The analysis inside is almost bare, so the two optional keys are missing here as well.
  EXPECT_EQ(keys_of(j["analysis"]), without(kAnalysisKeys, {"fixedDefects", "capture"}));
  const Json& p = j["planetary"];
  EXPECT_EQ(keys_of(p), (Keys{"sessionId", "info", "grades", "recommendedKeep", "selectedFrames",
                              "bestScore", "medianScore", "recommendedWavelets", "warnings",
                              "starField", "body"}));
  EXPECT_TRUE(p["body"].is_null());
  const Json& info = p["info"];
  EXPECT_EQ(keys_of(info),
            (Keys{"path", "fileName", "format", "width", "height", "frameCount", "channels",
                  "bitDepth", "codec", "observer", "instrument", "telescope", "bayerPattern", "fps",
                  "lossy", "bitsPerPixel"}));
  EXPECT_EQ(info["format"], "stills");
  EXPECT_TRUE(info["fps"].is_null());
  EXPECT_TRUE(info["observer"].is_null());
  EXPECT_EQ(keys_of(p["grades"][0]),
            (Keys{"index", "sharpness", "score", "selected", "center", "brightness"}));
  // A point is written as a pair, x first, and not as an object with named members.
  EXPECT_EQ(json::dump(p["grades"][0]["center"]), "[320.5,240.25]");
  EXPECT_EQ(keys_of(p["recommendedWavelets"]), (Keys{"layers", "denoise"}));
  EXPECT_EQ(p["recommendedWavelets"]["layers"].size(), 6u);
  EXPECT_EQ(p["recommendedWavelets"]["denoise"].size(), 6u);
  // The builder sets the layers and not the noise reduction, so these six zeros are defaults. They
  // print as "0.0" because they are floating-point values.
  EXPECT_EQ(json::dump(p["recommendedWavelets"]["denoise"]), "[0.0,0.0,0.0,0.0,0.0,0.0]");
}

// One record is changed and serialised twice, which covers two bodies and two formats; the test
// above covers stills and the missing body.
TEST(AnalyzeResultJson, BodiesFormatsAndFps) {
  AnalyzeResult r = still_sequence();
  r.planetary.body = CaptureBody::sun;
  r.planetary.info.format = SourceFormat::ser;
  r.planetary.info.fps = 59.94;
  r.planetary.info.observer = "Ann";
  auto j = json::parse_strict(*serialize_analyze_result(r));
  EXPECT_EQ((*j)["planetary"]["body"], "sun");
  EXPECT_EQ((*j)["planetary"]["info"]["format"], "ser");
  // Exact equality holds because a double is written with enough digits to be read back as the
  // same value.
  EXPECT_EQ((*j)["planetary"]["info"]["fps"], 59.94);
  EXPECT_EQ((*j)["planetary"]["info"]["observer"], "Ann");
  r.planetary.body = CaptureBody::moon;
  r.planetary.info.format = SourceFormat::avi;
  j = json::parse_strict(*serialize_analyze_result(r));
  EXPECT_EQ((*j)["planetary"]["body"], "moon");
  EXPECT_EQ((*j)["planetary"]["info"]["format"], "avi");
}

}  // namespace
}  // namespace nightloom
