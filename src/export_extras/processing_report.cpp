/*
 * Builds a JSON report about an exported picture and writes it next to that picture. write_report
 * calls build_report, turns the result into text and replaces the file named by report_path.
 * build_report reads the session without changing it, and opens the exported file to take its
 * pixel size from the header, so the picture must already be on disk. Sections without data stay
 * in the report as null, which keeps the set of top-level keys the same for any session. Times
 * pass through utc_parts, which does its own calendar arithmetic in whole tenths of a second.
 */
#include "export_extras/processing_report.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/analysis/capture_class.hpp"
#include "util/atomic_file.hpp"

namespace nightloom::export_extras {

namespace {

using J = nlohmann::json;

// JSON has no NaN or infinity, so such values become null and their key stays in the report.
J num(double v) { return std::isfinite(v) ? J(v) : J(nullptr); }
// Widening is exact but shows the float's real value: 0.1f is written as 0.10000000149011612.
J num(float v) { return num(static_cast<double>(v)); }
template <class T>
J opt_num(const std::optional<T>& v) {
  // A reader cannot tell an absent value from a non-finite one; both are null.
  return v ? num(*v) : J(nullptr);
}
J opt_text(const std::optional<std::string>& v) { return v ? J(*v) : J(nullptr); }

std::string_view format_name(ExportFormat f) {
  switch (f) {
    case ExportFormat::jpeg: return "jpeg";
    case ExportFormat::png: return "png";
    case ExportFormat::tiff: return "tiff";
    case ExportFormat::fits: return "fits";
  }
  // Reached only by a value outside the four enumerators. The switch has no default, so a compiler
  // can warn when a new format is not handled.
  return "tiff";
}

// The caller must guarantee four readable bytes. Widening before the shift keeps a high first byte
// from overflowing int. Bytes 00 00 04 B0 give 1200.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The pixel size from the header of the PNG, JPEG or TIFF just written, in
// the format it was written in: the user's file name need not end in its
// extension.
std::optional<std::pair<std::uint32_t, std::uint32_t>> picture_size(const std::filesystem::path& path,
                                                                    ExportFormat format) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Just the first 64 KiB are examined. A shorter file is normal: the read stops early and
  // gcount() gives the part that was filled.
  std::vector<std::uint8_t> head(1 << 16);
  in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  const std::size_t n = head.size();
  if (format == ExportFormat::png) {
    static constexpr std::array<std::uint8_t, 8> sig = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // A PNG has 8 signature bytes, a 4-byte chunk length and the name IHDR at offset 12, then
    // width at 16 and height at 20. Hence the minimum of 24 bytes, tested before any offset is
    // used.
    if (n < 24 || !std::equal(sig.begin(), sig.end(), head.begin()) || std::string(head.begin() + 12, head.begin() + 16) != "IHDR") {
      return std::nullopt;
    }
    return std::pair{be32(&head[16]), be32(&head[20])};
  }
  if (format == ExportFormat::jpeg) {
    if (n < 4 || head[0] != 0xFF || head[1] != 0xD8) return std::nullopt;
    // Starts just after the two-byte start marker and hops from segment to segment until a frame
    // header turns up.
    std::size_t i = 2;
    // The largest offset read in a pass is i + 8, so this bound keeps all of them inside the
    // buffer. A frame header beyond the part that was read leaves the size unknown.
    while (i + 9 < n) {
      if (head[i] != 0xFF) return std::nullopt;
      const std::uint8_t m = head[i + 1];
      const std::size_t len = (std::size_t{head[i + 2]} << 8) | head[i + 3];
      // Markers C0 to CF open a frame and carry the size, except C4 (Huffman tables), C8
      // (reserved) and CC (arithmetic coding conditions).
      if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
        // The frame stores height before width, after the two length bytes and one precision byte.
        // The pair is returned the other way round, width first.
        const std::uint32_t h = (std::uint32_t{head[i + 5]} << 8) | head[i + 6];
        const std::uint32_t w = (std::uint32_t{head[i + 7]} << 8) | head[i + 8];
        return std::pair{w, h};
      }
      // The stored length counts its own two bytes but not the marker's two. A segment at 2 with
      // length 16 is followed by one at 20. Even a length of 0 moves forward by 2, so the loop
      // ends.
      i += 2 + len;
    }
    return std::nullopt;
  }
  if (format == ExportFormat::tiff) {
    // Only little-endian files, marked "II", are read; any other byte order gives no size.
    if (n < 8 || head[0] != 'I' || head[1] != 'I') return std::nullopt;
    // Neither helper checks bounds. le16 needs p + 1 and le32 needs p + 3 inside the buffer, which
    // the tests on n around their calls ensure.
    const auto le16 = [&](std::size_t p) { return static_cast<std::uint32_t>(head[p] | (head[p + 1] << 8)); };
    const auto le32 = [&](std::size_t p) { return le16(p) | (le16(p + 2) << 16); };
    // Offset 4 holds the position of the first directory, which may lie anywhere in the file. When
    // it is beyond the bytes read, the size stays unknown.
    const std::size_t ifd = le32(4);
    if (ifd + 2 > n) return std::nullopt;
    const std::size_t count = le16(ifd);
    std::optional<std::uint32_t> w, h;
    // Entries are 12 bytes each after a 2-byte count. With the directory at 8, entry k = 2 starts
    // at 8 + 2 + 24 = 34. The second condition stops at the last entry that lies wholly inside the
    // buffer, whatever the count claims.
    for (std::size_t k = 0; k < count && ifd + 2 + 12 * (k + 1) <= n; ++k) {
      const std::size_t e = ifd + 2 + 12 * k;
      const std::uint32_t tag = le16(e), type = le16(e + 2);
      // Type 3 is a 16-bit value in the first two bytes of the 4-byte value field; other types are
      // read as 32 bits. Tags 256 and 257 are width and height.
      const std::uint32_t v = type == 3 ? le16(e + 8) : le32(e + 8);
      if (tag == 256) w = v;
      if (tag == 257) h = v;
    }
    if (w && h) return std::pair{*w, *h};
  }
  return std::nullopt;
}

// Absent measures are written as null, so the keys are the same for any capture. The order of the
// assignments does not matter: nlohmann::json keeps object keys sorted.
J capture_json(const CaptureClass& c) {
  const CaptureQuality& q = c.quality;
  J quality = J::object();
  quality["bitDepth"] = q.bit_depth;
  quality["chromaSubsampled"] = q.chroma_subsampled;
  quality["codec"] = opt_text(q.codec);
  quality["discPx"] = opt_num(q.disc_px);
  quality["frames"] = q.frames;
  quality["gradient"] = opt_num(q.gradient);
  quality["groundShare"] = opt_num(q.ground_share);
  quality["lensCircle"] = opt_num(q.lens_circle);
  quality["limbBlurPx"] = opt_num(q.limb_blur_px);
  quality["lossy"] = q.lossy;
  quality["lossyStills"] = q.lossy_stills;
  quality["noiseOverSky"] = opt_num(q.noise_over_sky);
  quality["stackedNoiseOverSky"] = opt_num(q.stacked_noise_over_sky);
  quality["starFwhmPx"] = opt_num(q.star_fwhm_px);
  quality["subject"] = std::string(capture_subject_name(q.subject));
  quality["trailing"] = opt_num(q.trailing);
  J o = J::object();
  o["appSharpened"] = c.app_sharpened;
  o["class"] = std::string(capture_device_name(c.device));
  o["evidence"] = c.evidence;
  o["quality"] = std::move(quality);
  // A braced list whose elements are all pairs starting with a string becomes a JSON object. The
  // explicit J in both branches gives the conditional one common type.
  o["restoration"] = c.restoration ? J{{"rule", c.restoration->rule}, {"text", c.restoration->text}} : J(nullptr);
  o["rule"] = c.rule;
  o["summary"] = c.summary;
  return o;
}

// The measures go through num, since a non-finite one must become null; the flags are plain
// booleans and are stored directly.
J measurement_json(const SceneMeasurement& m) {
  J o = J::object();
  o["brightSnr"] = num(m.bright_snr);
  o["dynamicRange"] = num(m.dynamic_range);
  o["faintModulation"] = num(m.faint_modulation);
  o["faintStructure"] = num(m.faint_structure);
  o["fillGap"] = num(m.fill_gap);
  o["fillHue"] = num(m.fill_hue);
  o["objectFraction"] = num(m.object_fraction);
  o["objectSnr"] = num(m.object_snr);
  o["relativeNoise"] = num(m.relative_noise);
  o["saturatedFraction"] = num(m.saturated_fraction);
  o["skyFraction"] = num(m.sky_fraction);
  o["starDensity"] = num(m.star_density);
  o["bandedPlanet"] = m.banded_planet;
  o["deepStack"] = m.deep_stack;
  o["haInGreen"] = m.ha_in_green;
  o["narrowband"] = m.narrowband;
  o["nebulaFillsField"] = m.nebula_fills_field;
  o["singleFrame"] = m.single_frame;
  o["smallAperture"] = m.small_aperture;
  o["subjectFillsFrame"] = m.subject_fills_frame;
  return o;
}

J planetary_json(const PlanetaryStackFacts& p) {
  const PlanetaryStackFacts& r = p;
  J o = J::object();
  o["alignPoints"] = r.align_points;
  o["bestScore"] = num(r.best_score);
  // Milliseconds become text rounded to a tenth of a second; a capture without a mid time gets
  // null.
  o["captureMidUtc"] = r.capture_mid_utc_ms ? J(utc_text(*r.capture_mid_utc_ms)) : J(nullptr);
  o["clippedShare"] = num(r.clipped_share);
  o["framesGraded"] = r.frames_graded;
  o["framesStacked"] = r.frames_stacked;
  o["framesTotal"] = r.frames_total;
  o["gridScale"] = num(p.grid_scale);
  o["keepFraction"] = num(p.keep_fraction);
  o["lunar"] = p.lunar;
  o["referenceFrame"] = r.reference_frame;
  J offsets = J::array();
  for (const auto& xy : r.rgb_offsets) offsets.push_back(J::array({num(xy[0]), num(xy[1])}));
  o["rgbOffsets"] = std::move(offsets);
  o["solarFilter"] = opt_text(p.solar_filter);
  o["worstKeptScore"] = num(r.worst_kept_score);
  return o;
}

}  // namespace

// Splits milliseconds since 1970-01-01 UTC into a date and a time of day. Everything is integer
// arithmetic, so neither the local time zone nor floating-point rounding plays a part, and times
// before 1970 work as well.
UtcParts utc_parts(std::int64_t ms) {
  // Plain division truncates towards zero, which would put moments before 1970 on the wrong day:
  // -1 / 864000 is 0, while the floor is -1.
  const auto floor_div = [](std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
  };
  // Rounds to the nearest tenth before splitting, so a carry reaches all larger units. 59,960 ms
  // becomes 600 tenths and reads 00:01:00.0, never 60.0 seconds.
  const std::int64_t t = floor_div(ms + 50, 100);
  // A day has 864,000 tenths. For -100 ms, t is -1, d is -1 and r is 863,999, which is 23:59:59.9
  // on 1969-12-31.
  const std::int64_t d = floor_div(t, 864000);
  const std::int64_t r = t - 864000 * d;
  // Days to civil date on 400-year eras (day 0 of the count is 0000-03-01).
  const std::int64_t z = d + 719468;
  // 400 Gregorian years have 146,097 days. For 1970-01-01, z is 719,468, so era is 4 and doe, the
  // day within the era, is 135,080.
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days so that dividing by 365 gives a year of the era from 0 to 399.
  // Continuing the example: (135080 - 92 + 3 - 0) / 365 = 369.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  // The day within a year that starts on 1 March, which puts the leap day last and keeps it from
  // shifting other months. In the example, 135080 - (134685 + 92 - 3) = 306.
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // From March on, month lengths repeat in groups of five months with 153 days, which this
  // fraction reproduces. Day 306 gives mp = 10, where 0 is March, and then day 1 of month 1.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the counted year that began the March before, so they need one
  // more: 369 + 1600 + 1 = 1970.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  UtcParts p;
  p.date = fmt::format("{:04}-{:02}-{:02}", year, month, day);
  p.hour = r / 36000;
  p.minute = (r / 600) % 60;
  p.second = (r / 10) % 60;
  p.tenth = r % 10;
  return p;
}

// The tenth is written even when it is 0, so 0 ms gives "1970-01-01T00:00:00.0Z".
std::string utc_text(std::int64_t ms) {
  const UtcParts p = utc_parts(ms);
  return fmt::format("{}T{:02}:{:02}:{:02}.{}Z", p.date, p.hour, p.minute, p.second, p.tenth);
}

// Only the last extension is replaced: "m31.stack.tif" becomes "m31.stack.report.json". A name
// without one, such as "m31", becomes "m31.report.json". replace_extension supplies the dot
// itself; += does not.
std::filesystem::path report_path(const std::filesystem::path& picture_path) {
  std::filesystem::path p = picture_path;
  if (p.has_extension()) {
    p.replace_extension("report.json");
  } else {
    p += ".report.json";
  }
  return p;
}

// The session's result is optional, so each section drawn from it has a branch for its absence.
// Sections drawn from the analysis are filled either way.
nlohmann::json build_report(const Session& session, const std::string& path, const exporting::EncodeOptions& options,
                            bool stacked, Style style) {
  const SessionAnalysis& an = session.analysis;
  const std::optional<SessionResult>& res = session.result;
  J o = J::object();
  o["app"] = J{{"name", "Nightloom"}, {"version", kAppVersion}};
  // The user's own changes, which the picture carries on top of what
  // "tuning" says the finishing chose: the overrides of its choices and the
  // colour tools.
  o["adjustments"] = J{{"colourTools", to_json(session.color_adjustments)},
                       {"overrides", to_json(session.adjustments)}};

  // Background and colour are known only from a result, and both are null without one. With a
  // result the colour method is given even when no photometric solution exists.
  if (res) {
    o["background"] = J{{"colourResidual", num(res->background_colour_residual)},
                        {"gradientAmplitude", num(res->gradient_amplitude)},
                        {"gradientRatio", num(res->background_gradient_ratio)},
                        {"mode", res->background_model}};
    J colour = J::object();
    colour["method"] = res->color_method;
    if (res->photometric) {
      const PhotometricResult& ph = *res->photometric;
      const PlateSolution& s = ph.solution;
      // J::array states that these are lists, so the reading of the braces does not depend on
      // their contents.
      colour["photometric"] = J{{"gains", J::array({num(ph.gains[0]), num(ph.gains[1]), num(ph.gains[2])})},
                                {"note", ph.note},
                                {"residual", num(ph.residual)},
                                {"solution", J{{"decDeg", num(s.dec_deg)},
                                               {"matchedStars", s.matched_stars},
                                               {"pixelScale", num(s.pixel_scale)},
                                               {"raDeg", num(s.ra_deg)},
                                               {"rmsArcsec", num(s.rms_arcsec)},
                                               {"rotationDeg", num(s.rotation_deg)}}},
                                {"starsUsed", ph.stars_used}};
    } else {
      colour["photometric"] = nullptr;
    }
    o["colour"] = std::move(colour);
  } else {
    o["background"] = nullptr;
    o["colour"] = nullptr;
  }
  o["capture"] = an.capture ? capture_json(*an.capture) : J(nullptr);

  o["equipment"] = J{{"bitDepth", an.bit_depth},
                     {"camera", opt_text(an.camera)},
                     {"colour", an.is_color},
                     {"dateObs", opt_text(an.date_obs)},
                     {"exposureSec", opt_num(an.exposure_sec)},
                     {"filter", opt_text(an.filter)},
                     {"gain", opt_num(an.gain)},
                     {"pixelScaleArcsec", opt_num(an.pixel_scale_arcsec)},
                     {"sensorTempC", opt_num(an.sensor_temp_c)},
                     {"site", opt_text(an.site)},
                     {"telescope", opt_text(an.telescope)}};

  J exp = J::object();
  const std::filesystem::path p(path);
  // Just the file name goes into the report, not the folders above it.
  exp["file"] = p.has_filename() ? J(p.filename().string()) : J(nullptr);
  exp["format"] = std::string(format_name(options.format));
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  // A FITS export is not opened here, so its width and height are null, as they are when a
  // picture's header cannot be read.
  if (options.format != ExportFormat::fits) size = picture_size(p, options.format);
  exp["height"] = size ? J(size->second) : J(nullptr);
  exp["width"] = size ? J(size->first) : J(nullptr);
  exp["maxEdge"] = options.max_edge ? J(*options.max_edge) : J(nullptr);
  exp["quality"] = options.quality;
  exp["source"] = stacked ? "stacked" : "processed";
  exp["style"] = std::string(style_name(style));
  exp["upscale"] = opt_num(options.upscale);
  o["export"] = std::move(exp);

  // Without a result the two lists stay empty while the counts below are null. The null counts are
  // what tells "not known" from "nothing left out".
  J frames = J::object();
  J left_out = J::array();
  J groups = J::array();
  if (res) {
    for (const LeftOutFrame& f : res->left_out) {
      left_out.push_back(J{{"file", f.file_name}, {"group", f.group}, {"index", f.index}, {"reason", f.reason}});
    }
    for (const LeftOutGroup& g : res->left_out_groups) {
      // A group is reported by the number of its frames; the single indices are not listed.
      groups.push_back(J{{"frames", g.indices.size()}, {"group", g.group}, {"summary", g.summary}});
    }
  }
  frames["leftOut"] = std::move(left_out);
  frames["leftOutGroups"] = std::move(groups);
  frames["registrationFailures"] = res ? J(res->registration_failures) : J(nullptr);
  frames["rejected"] = res ? J(res->frames_rejected) : J(nullptr);
  frames["stacked"] = res ? J(res->frames_stacked) : J(nullptr);
  o["frames"] = std::move(frames);

  if (res && res->framing) {
    const FramingReport& f = *res->framing;
    o["framing"] = J{{"applied", f.applied},           {"height", f.height},
                     {"note", f.note},                 {"subjectAfter", num(f.subject_after)},
                     {"subjectBefore", num(f.subject_before)}, {"width", f.width}};
  } else {
    o["framing"] = nullptr;
  }

  if (res) {
    // Stays null when the result has no dither assessment; the rest of the integration section is
    // written regardless.
    J dither = nullptr;
    if (res->dither) {
      const DitherAssessment& d = *res->dither;
      dither = J{{"excursion", num(d.excursion)},
                 {"frames", d.frames},
                 {"phaseSpread", num(d.phase_spread)},
                 {"reason", d.reason},
                 {"recommended", d.recommended}};
    }
    o["integration"] = J{{"dither", std::move(dither)},
                         {"drizzled", res->drizzled},
                         {"rejectedPixelFraction", num(res->rejected_pixel_fraction)},
                         {"stackMethod", res->stack_method},
                         {"stackReason", res->stack_reason},
                         {"totalExposureSec", num(res->total_exposure_sec)}};
  } else {
    o["integration"] = nullptr;
  }

  o["planetary"] = session.planetary_stack ? planetary_json(*session.planetary_stack) : J(nullptr);

  if (res && res->deconvolution) {
    const DeconvolutionReport& d = *res->deconvolution;
    // The note and iteration count are kept even when no star profile was measured; then just
    // "psf" is null.
    J psf = nullptr;
    if (d.psf) {
      psf = J{{"eccentricity", num(d.psf->eccentricity)}, {"fwhm", num(d.psf->fwhm)}, {"starsUsed", d.psf->stars_used}};
    }
    o["restoration"] = J{{"applied", d.applied}, {"iterations", d.iterations}, {"note", d.note}, {"psf", std::move(psf)}};
  } else {
    o["restoration"] = nullptr;
  }

  o["scene"] = res ? J(res->scene) : J(nullptr);
  o["session"] = J{{"bias", an.bias_count},          {"calibration", an.calibration},
                   {"darks", an.dark_count},         {"files", an.total_files},
                   {"flats", an.flat_count},         {"lightPollution", an.light_pollution},
                   {"lights", an.light_count},       {"quality", an.quality_label},
                   {"usable", an.usable_files}};
  if (res) {
    const StretchParams& s = res->stretch;
    o["stretch"] = J{{"arcsinh", num(s.arcsinh)},
                     {"highlightProtection", num(s.highlight_protection)},
                     {"midtone", num(s.midtone)},
                     {"shadowClip", num(s.shadow_clip)},
                     {"targetBackground", num(s.target_background)}};
  } else {
    o["stretch"] = nullptr;
  }
  o["target"] = an.target ? J(an.target->name) : J(nullptr);
  if (res && res->tuning) {
    const TuningReport& t = *res->tuning;
    J effective = J::object();
    // The keys come from the tuning itself, so this object's members can differ between reports,
    // unlike the fixed keys elsewhere.
    for (const auto& [k, v] : t.effective) effective[k] = num(v);
    J notes = J::array();
    for (const TuningNote& n : t.notes) {
      notes.push_back(J{{"from", num(n.from)}, {"parameter", n.parameter}, {"reason", n.reason}, {"to", num(n.to)}});
    }
    o["tuning"] = J{{"effective", std::move(effective)}, {"measurement", measurement_json(t.measurement)},
                    {"notes", std::move(notes)}};
  } else {
    o["tuning"] = nullptr;
  }
  // An empty list, not null, stands here when there is no result, so a reader can loop over it
  // without a test.
  o["warnings"] = res ? J(res->warnings) : J::array();
  return o;
}

// Returns the path written, or a sentence for the user. Call it after the export: the size in the
// report is read from the file at `path`. Characters outside ASCII are written as they are, not as
// escapes.
std::expected<std::filesystem::path, std::string> write_report(const Session& session, const std::string& path,
                                                               const exporting::EncodeOptions& options,
                                                               bool stacked, Style style) {
  const J report = build_report(session, path, options, stacked, style);
  // Invalid UTF-8 in any text becomes U+FFFD: the dump cannot throw.
  std::string text = report.dump(2, ' ', false, J::error_handler_t::replace);
  text += '\n';
  const std::filesystem::path target = report_path(path);
  // A failed write is passed on with the writer's own message inside the sentence; the picture is
  // not touched.
  if (auto written = write_file_replacing(target, text); !written) {
    return std::unexpected(fmt::format("The report could not be written: {}", written.error()));
  }
  return target;
}

}  // namespace nightloom::export_extras
