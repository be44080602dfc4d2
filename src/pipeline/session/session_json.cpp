/*
 * Turns the records of a session into JSON trees, one function per record, with nested records
 * handled by calling the function for the inner type. Three functions join these pieces into whole
 * answers: serialize_session_result, serialize_opened_session and serialize_analyze_result, and
 * only the last goes on to text. The functions keep no shared state and only read their records,
 * so they can be called in any order. The helpers in the unnamed namespace call public functions
 * defined further down, such as target_json and serialize_plate_solution, which works because the
 * header declares them. The assignments follow the order in which the keys are to appear, so a new
 * member belongs at the place its key should take.
 */
#include "pipeline/session/session_json.hpp"

#include <span>
#include <utility>

namespace nightloom {

namespace {

using json::f32;
using json::f64;
using json::opt_f32;
using json::opt_f64;
using json::opt_text;

// Starts from Json::array() because a default-constructed Json is null: an empty list would then
// be written as null, while here it comes out as [].
Json texts(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& t : list) out.push_back(t);
  return out;
}

// Each value goes through f32 because a plain float is widened to double on its way into the tree,
// and 0.1f would be written as 0.10000000149011612. A value that is not finite keeps its place as
// null, so 1, NaN, 2 becomes [1,null,2] and the positions still match the source list.
Json f32_array(std::span<const float> values) {
  Json out = Json::array();
  for (float v : values) out.push_back(f32(v));
  return out;
}

// The measured members can both be null while the verdict, source and text are still written. A
// null does not tell an absent measurement from one that is present but not finite.
Json dual_band_evidence_json(const DualBandEvidence& e) {
  Json o = Json::object();
  o["dualBand"] = e.dual_band;
  o["source"] = e.source;
  o["text"] = e.text;
  o["redShare"] = opt_f32(e.red_share);
  o["greenBlueCorrelation"] = opt_f32(e.green_blue_correlation);
  return o;
}

Json processing_marks_json(const ProcessingMarks& m) {
  Json o = Json::object();
  o["blotch"] = f32(m.blotch);
  o["blocks"] = f32(m.blocks);
  o["framePx"] = m.frame_px;
  return o;
}

// Plain counts and flags are assigned directly, and the optional measurements go through the opt_
// helpers, which take the optional itself, so no test for presence is needed here. The helper has
// to match the member's width: lens_mm goes through opt_f64, its neighbours through opt_f32.
Json capture_quality_json(const CaptureQuality& q) {
  Json o = Json::object();
  o["subject"] = capture_subject_name(q.subject);
  o["frames"] = q.frames;
  o["bitDepth"] = q.bit_depth;
  o["lossy"] = q.lossy;
  o["codec"] = opt_text(q.codec);
  o["chromaSubsampled"] = q.chroma_subsampled;
  o["discPx"] = opt_f32(q.disc_px);
  o["limbBlurPx"] = opt_f32(q.limb_blur_px);
  o["noiseOverSky"] = opt_f32(q.noise_over_sky);
  o["stackedNoiseOverSky"] = opt_f32(q.stacked_noise_over_sky);
  o["starFwhmPx"] = opt_f32(q.star_fwhm_px);
  o["gradient"] = opt_f32(q.gradient);
  o["trailing"] = opt_f32(q.trailing);
  o["lossyStills"] = q.lossy_stills;
  o["lensMm"] = opt_f64(q.lens_mm);
  o["lensCircle"] = opt_f32(q.lens_circle);
  o["groundShare"] = opt_f32(q.ground_share);
  return o;
}

// Builds the object that serialize_session_analysis hangs under "analysis". Absent sub-records
// take two forms: target, dualBandEvidence and alreadyProcessed keep their key with null, while
// the two members at the end are added only when there is something to write, so a reader must
// test for those keys.
Json analysis_json(const SessionAnalysis& a) {
  Json o = Json::object();
  o["sessionId"] = a.session_id;
  o["name"] = a.name;
  Json frames = Json::array();
  for (const auto& f : a.frames) frames.push_back(session_frame_json(f));
  // Moving the finished array hands its whole tree to the object instead of copying every frame;
  // the local must not be used afterwards. The other nested arrays and objects are handed over in
  // the same way.
  o["frames"] = std::move(frames);
  // The record is dereferenced only after the test, and Json(nullptr) gives both branches of the
  // conditional the same type.
  o["target"] = a.target ? target_json(*a.target) : Json(nullptr);
  o["totalFiles"] = a.total_files;
  o["usableFiles"] = a.usable_files;
  o["recommendedFrames"] = a.recommended_frames;
  o["totalExposureSec"] = f64(a.total_exposure_sec);
  o["selectedExposureSec"] = f64(a.selected_exposure_sec);
  o["width"] = a.width;
  o["height"] = a.height;
  o["isColor"] = a.is_color;
  o["bitDepth"] = a.bit_depth;
  o["telescope"] = opt_text(a.telescope);
  o["camera"] = opt_text(a.camera);
  o["exposureSec"] = opt_f64(a.exposure_sec);
  o["gain"] = opt_f64(a.gain);
  o["sensorTempC"] = opt_f64(a.sensor_temp_c);
  o["filter"] = opt_text(a.filter);
  o["dateObs"] = opt_text(a.date_obs);
  o["site"] = opt_text(a.site);
  o["pixelScaleArcsec"] = opt_f64(a.pixel_scale_arcsec);
  o["isPlate"] = a.is_plate;
  o["qualityLabel"] = a.quality_label;
  o["lightPollution"] = a.light_pollution;
  o["calibration"] = a.calibration;
  o["lightCount"] = a.light_count;
  o["darkCount"] = a.dark_count;
  o["flatCount"] = a.flat_count;
  o["biasCount"] = a.bias_count;
  o["ignoredCount"] = a.ignored_count;
  o["warnings"] = texts(a.warnings);
  o["scopeStacksExcluded"] = a.scope_stacks_excluded;
  o["fullScale"] = opt_f32(a.full_scale);
  Json palettes = Json::array();
  for (Palette p : a.palettes) palettes.push_back(palette_name(p));
  o["palettes"] = std::move(palettes);
  // This flag and the "dualBand" inside the evidence object come from separate fields, and nothing
  // here makes them agree.
  o["dualBand"] = a.dual_band;
  o["dualBandEvidence"] =
      a.dual_band_evidence ? dual_band_evidence_json(*a.dual_band_evidence) : Json(nullptr);
  o["planetLike"] = a.planet_like;
  o["alreadyProcessed"] =
      a.already_processed ? processing_marks_json(*a.already_processed) : Json(nullptr);
  // Only the outer list decides whether the key appears. An empty inner list is still written, so
  // {{}, {3, 4}} becomes [[],[3,4]] and the later lists keep their positions.
  if (!a.fixed_defects.empty()) {
    Json defects = Json::array();
    for (const auto& d : a.fixed_defects) defects.push_back(f32_array(d));
    o["fixedDefects"] = std::move(defects);
  }
  if (a.capture) o["capture"] = capture_class_json(*a.capture);
  return o;
}

// The solution is written through the public function, so it has the same shape here as when a
// caller asks for it alone; a change there changes this object too.
Json photometric_json(const PhotometricResult& p) {
  Json o = Json::object();
  o["gains"] = f32_array(p.gains);
  o["starsUsed"] = p.stars_used;
  o["residual"] = f32(p.residual);
  o["solution"] = serialize_plate_solution(p.solution);
  o["note"] = p.note;
  return o;
}

// Three parts are built separately and joined at the end: the measurement, the notes in list order
// with the value before and after, and the map of effective values. The effective names are data,
// so that object has no fixed set of keys, unlike the other two parts.
Json tuning_json(const TuningReport& t) {
  const SceneMeasurement& m = t.measurement;
  Json meas = Json::object();
  meas["skyFraction"] = f32(m.sky_fraction);
  meas["objectFraction"] = f32(m.object_fraction);
  meas["objectSnr"] = f32(m.object_snr);
  meas["brightSnr"] = f32(m.bright_snr);
  meas["dynamicRange"] = f32(m.dynamic_range);
  meas["relativeNoise"] = f32(m.relative_noise);
  meas["starDensity"] = f32(m.star_density);
  meas["saturatedFraction"] = f32(m.saturated_fraction);
  meas["subjectFillsFrame"] = m.subject_fills_frame;
  meas["narrowband"] = m.narrowband;
  meas["smallAperture"] = m.small_aperture;
  meas["deepStack"] = m.deep_stack;
  meas["singleFrame"] = m.single_frame;
  meas["haInGreen"] = m.ha_in_green;
  meas["faintStructure"] = f32(m.faint_structure);
  meas["faintModulation"] = f32(m.faint_modulation);
  meas["fillGap"] = f32(m.fill_gap);
  meas["fillHue"] = f32(m.fill_hue);
  meas["nebulaFillsField"] = m.nebula_fills_field;
  meas["bandedPlanet"] = m.banded_planet;

  Json notes = Json::array();
  for (const TuningNote& n : t.notes) {
    Json e = Json::object();
    e["parameter"] = n.parameter;
    e["from"] = f32(n.from);
    e["to"] = f32(n.to);
    e["reason"] = n.reason;
    notes.push_back(std::move(e));
  }
  // std::map keeps the names in ascending byte order.
  Json effective = Json::object();
  for (const auto& [name, value] : t.effective) effective[name] = f32(value);

  Json o = Json::object();
  o["measurement"] = std::move(meas);
  o["notes"] = std::move(notes);
  o["effective"] = std::move(effective);
  return o;
}

Json framing_json(const FramingReport& f) {
  Json o = Json::object();
  o["applied"] = f.applied;
  o["width"] = f.width;
  o["height"] = f.height;
  o["subjectBefore"] = f32(f.subject_before);
  o["subjectAfter"] = f32(f.subject_after);
  o["note"] = f.note;
  return o;
}

Json deconvolution_json(const DeconvolutionReport& d) {
  Json o = Json::object();
  o["applied"] = d.applied;
  o["iterations"] = d.iterations;
  // The psf depends only on its own presence, not on the applied flag, so either may be set
  // without the other as far as this writer is concerned.
  if (d.psf) {
    Json psf = Json::object();
    psf["fwhm"] = f32(d.psf->fwhm);
    psf["eccentricity"] = f32(d.psf->eccentricity);
    psf["starsUsed"] = d.psf->stars_used;
    o["psf"] = std::move(psf);
  } else {
    o["psf"] = nullptr;
  }
  o["note"] = d.note;
  return o;
}

Json video_info_json(const VideoInfo& v) {
  Json o = Json::object();
  o["path"] = v.path;
  o["fileName"] = v.file_name;
  o["format"] = video_format_name(v.format);
  o["width"] = v.width;
  o["height"] = v.height;
  o["frameCount"] = v.frame_count;
  o["channels"] = v.channels;
  o["bitDepth"] = v.bit_depth;
  o["codec"] = v.codec;
  o["observer"] = opt_text(v.observer);
  o["instrument"] = opt_text(v.instrument);
  o["telescope"] = opt_text(v.telescope);
  o["bayerPattern"] = opt_text(v.bayer_pattern);
  o["fps"] = opt_f64(v.fps);
  o["lossy"] = v.lossy;
  o["bitsPerPixel"] = f32(v.bits_per_pixel);
  return o;
}

}  // namespace

Json frame_metrics_json(const FrameMetrics& m) {
  Json o = Json::object();
  o["starCount"] = m.star_count;
  o["fwhm"] = f32(m.fwhm);
  o["eccentricity"] = f32(m.eccentricity);
  o["roundness"] = f32(m.roundness);
  o["elongationCoherence"] = f32(m.elongation_coherence);
  o["eccentricityCentre"] = f32(m.eccentricity_centre);
  o["eccentricityEdge"] = f32(m.eccentricity_edge);
  o["backgroundLevel"] = f32(m.background_level);
  o["backgroundNoise"] = f32(m.background_noise);
  o["backgroundGradient"] = f32(m.background_gradient);
  o["snr"] = f32(m.snr);
  o["saturatedFraction"] = f32(m.saturated_fraction);
  o["streakCount"] = m.streak_count;
  o["longestStreak"] = f32(m.longest_streak);
  o["extendedFraction"] = f32(m.extended_fraction);
  return o;
}

Json frame_quality_json(const FrameQuality& q) {
  Json o = Json::object();
  o["score"] = f32(q.score);
  o["sharpness"] = f32(q.sharpness);
  o["roundness"] = f32(q.roundness);
  o["snr"] = f32(q.snr);
  o["background"] = f32(q.background);
  o["trailingPenalty"] = f32(q.trailing_penalty);
  o["artifactPenalty"] = f32(q.artifact_penalty);
  o["autoRejected"] = q.auto_rejected;
  o["issues"] = texts(q.issues);
  o["cut"] = f32(q.cut);
  return o;
}

// The error does not gate the other members: metadata, metrics and quality are written even when
// it is set, so a reader has to look at "error" before relying on the numbers. The index is the
// one stored in the record, not the position in the array.
Json session_frame_json(const SessionFrame& f) {
  Json o = Json::object();
  o["index"] = f.index;
  o["fileName"] = f.file_name;
  o["path"] = f.path;
  o["meta"] = frame_meta_to_json(f.meta);
  o["metrics"] = frame_metrics_json(f.metrics);
  o["quality"] = frame_quality_json(f.quality);
  o["selected"] = f.selected;
  o["userOverride"] = f.user_override;
  o["error"] = opt_text(f.error);
  return o;
}

Json target_json(const Target& t) {
  Json o = Json::object();
  o["id"] = t.id;
  o["name"] = t.name;
  o["kind"] = target_kind_name(t.kind);
  o["confidence"] = f32(t.confidence);
  o["source"] = t.source;
  o["separationArcmin"] = opt_f64(t.separation_arcmin);
  return o;
}

// The device is written under the key "class". The restoration keeps its key with null when
// absent, although the whole capture object is left out of the analysis when there is none.
Json capture_class_json(const CaptureClass& c) {
  Json o = Json::object();
  o["class"] = capture_device_name(c.device);
  o["rule"] = c.rule;
  o["evidence"] = texts(c.evidence);
  o["quality"] = capture_quality_json(c.quality);
  o["summary"] = c.summary;
  if (c.restoration) {
    Json r = Json::object();
    r["rule"] = c.restoration->rule;
    r["text"] = c.restoration->text;
    o["restoration"] = std::move(r);
  } else {
    o["restoration"] = nullptr;
  }
  o["appSharpened"] = c.app_sharpened;
  return o;
}

// Takes the enclosing object by reference so the caller settles what stands before and after the
// member. An "analysis" already there is replaced, and a null value becomes an object, but an
// array or a plain value makes the library throw.
void serialize_session_analysis(Json& enclosing, const SessionAnalysis& analysis) {
  enclosing["analysis"] = analysis_json(analysis);
}

Json serialize_plate_solution(const PlateSolution& s) {
  Json o = Json::object();
  o["raDeg"] = f64(s.ra_deg);
  o["decDeg"] = f64(s.dec_deg);
  o["pixelScale"] = f64(s.pixel_scale);
  o["rotationDeg"] = f64(s.rotation_deg);
  o["matchedStars"] = s.matched_stars;
  o["rmsArcsec"] = f64(s.rms_arcsec);
  return o;
}

Json serialize_dither_assessment(const DitherAssessment& d) {
  Json o = Json::object();
  o["phaseSpread"] = f32(d.phase_spread);
  o["excursion"] = f32(d.excursion);
  o["frames"] = d.frames;
  o["recommended"] = d.recommended;
  o["reason"] = d.reason;
  return o;
}

Json serialize_session_result(const SessionResult& r) {
  Json o = Json::object();
  o["sessionId"] = r.session_id;
  o["framesStacked"] = r.frames_stacked;
  o["framesRejected"] = r.frames_rejected;
  o["registrationFailures"] = r.registration_failures;
  // Left-out frames are written twice over: one entry per frame with its reason here, then one per
  // group with a summary and its indices below. Both are copied from the record as they stand; the
  // groups are not worked out from the frames.
  Json left_out = Json::array();
  for (const LeftOutFrame& f : r.left_out) {
    Json e = Json::object();
    e["index"] = f.index;
    e["fileName"] = f.file_name;
    e["group"] = f.group;
    e["reason"] = f.reason;
    left_out.push_back(std::move(e));
  }
  o["leftOut"] = std::move(left_out);
  Json groups = Json::array();
  for (const LeftOutGroup& g : r.left_out_groups) {
    Json e = Json::object();
    e["group"] = g.group;
    e["summary"] = g.summary;
    Json indices = Json::array();
    for (std::uint64_t i : g.indices) indices.push_back(i);
    e["indices"] = std::move(indices);
    groups.push_back(std::move(e));
  }
  o["leftOutGroups"] = std::move(groups);
  o["stackMethod"] = r.stack_method;
  o["stackReason"] = r.stack_reason;
  o["rejectedPixelFraction"] = f32(r.rejected_pixel_fraction);
  o["backgroundModel"] = r.background_model;
  o["backgroundGradientRatio"] = f32(r.background_gradient_ratio);
  o["backgroundColourResidual"] = f32(r.background_colour_residual);
  o["gradientAmplitude"] = f32(r.gradient_amplitude);
  o["colorMethod"] = r.color_method;
  // The optional reports from here on are independent of each other; each one that is absent
  // leaves a null under its key, so the set of keys in a result stays the same.
  o["dither"] = r.dither ? serialize_dither_assessment(*r.dither) : Json(nullptr);
  o["drizzled"] = r.drizzled;
  o["photometric"] = r.photometric ? photometric_json(*r.photometric) : Json(nullptr);
  o["tuning"] = r.tuning ? tuning_json(*r.tuning) : Json(nullptr);
  o["framing"] = r.framing ? framing_json(*r.framing) : Json(nullptr);
  o["deconvolution"] = r.deconvolution ? deconvolution_json(*r.deconvolution) : Json(nullptr);
  o["scene"] = r.scene;
  o["width"] = r.width;
  o["height"] = r.height;
  o["totalExposureSec"] = f64(r.total_exposure_sec);
  o["target"] = r.target ? target_json(*r.target) : Json(nullptr);
  Json previews = Json::array();
  for (const StylePreview& p : r.previews) {
    Json e = Json::object();
    e["style"] = style_name(p.style);
    e["label"] = p.label;
    e["description"] = p.description;
    e["dataUrl"] = p.data_url;
    e["thumbDataUrl"] = p.thumb_data_url;
    previews.push_back(std::move(e));
  }
  o["previews"] = std::move(previews);
  o["beforeDataUrl"] = r.before_data_url;
  o["activeStyle"] = style_name(r.active_style);
  Json stretch = Json::object();
  stretch["shadowClip"] = f32(r.stretch.shadow_clip);
  stretch["arcsinh"] = f32(r.stretch.arcsinh);
  stretch["midtone"] = f32(r.stretch.midtone);
  stretch["targetBackground"] = f32(r.stretch.target_background);
  stretch["highlightProtection"] = f32(r.stretch.highlight_protection);
  o["stretch"] = std::move(stretch);
  // One inner array per channel, in the record's order, with the bins as plain integers. Two
  // channels with bins 5, 0 and 2, 7 give [[5,0],[2,7]].
  Json histogram = Json::array();
  for (const auto& channel : r.histogram) {
    Json bins = Json::array();
    for (std::uint32_t c : channel) bins.push_back(c);
    histogram.push_back(std::move(bins));
  }
  o["histogram"] = std::move(histogram);
  o["log"] = texts(r.log);
  o["warnings"] = texts(r.warnings);
  return o;
}

// Both records are taken by value, so a caller that no longer needs them should move them in;
// passing a named record copies it. The records stay alive while the tree is built, so for a while
// both forms are in memory.
Json serialize_opened_session(SessionAnalysis analysis, SessionResult result) {
  Json o = Json::object();
  serialize_session_analysis(o, analysis);
  o["result"] = serialize_session_result(result);
  return o;
}

Json planetary_analysis_json(const PlanetaryAnalysis& p) {
  Json o = Json::object();
  o["sessionId"] = p.session_id;
  o["info"] = video_info_json(p.info);
  Json grades = Json::array();
  for (const PlanetaryFrameGrade& g : p.grades) {
    Json e = Json::object();
    e["index"] = g.index;
    e["sharpness"] = f32(g.sharpness);
    e["score"] = f32(g.score);
    e["selected"] = g.selected;
    e["center"] = f32_array(g.center);
    e["brightness"] = f32(g.brightness);
    grades.push_back(std::move(e));
  }
  o["grades"] = std::move(grades);
  o["recommendedKeep"] = f32(p.recommended_keep);
  o["selectedFrames"] = p.selected_frames;
  o["bestScore"] = f32(p.best_score);
  o["medianScore"] = f32(p.median_score);
  Json wavelets = Json::object();
  wavelets["layers"] = f32_array(p.recommended_wavelets.layers);
  wavelets["denoise"] = f32_array(p.recommended_wavelets.denoise);
  o["recommendedWavelets"] = std::move(wavelets);
  o["warnings"] = texts(p.warnings);
  o["starField"] = p.star_field;
  if (p.body) {
    // Everything but sun is written as "moon", so a further enumerator would need its own branch
    // here.
    o["body"] = *p.body == CaptureBody::sun ? "sun" : "moon";
  } else {
    o["body"] = nullptr;
  }
  return o;
}

// Builds the tree and writes it to text in one call. While json::dump runs, the record, the tree
// and the growing text exist together. After the move only the owned record may be read, since the
// parameter is left in an unspecified state.
std::expected<std::string, std::string> serialize_analyze_result(AnalyzeResult result) {
  // The record is owned here and released when this returns, either way.
  const AnalyzeResult owned = std::move(result);
  // Covers building the tree as well as writing it, so a library error from either step becomes
  // the error value, with its message copied into a string that outlives the exception. Other
  // exceptions, such as std::bad_alloc, pass through to the caller.
  try {
    Json o = Json::object();
    o["jobId"] = owned.job_id;
    serialize_session_analysis(o, owned.analysis);
    o["planetary"] = planetary_analysis_json(owned.planetary);
    return json::dump(o);
  } catch (const nlohmann::json::exception& e) {
    // Nothing in these records makes the writer fail; its own error is passed on.
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace nightloom
