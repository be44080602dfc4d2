/*
 * Turns a list of files and folders into one stitched and finished mosaic session with a report.
 * mosaic_job gathers the files, loads each readable one as a panel with its detected stars,
 * stitches them, decides how the result is to be finished, fills in the session from the panels'
 * metadata and hands it to finish_session. An unreadable file costs only a warning while two
 * panels remain; cancellation, a memory bound or a failed stitch ends the job with a sentence. The
 * JSON functions beside it read the options and write the report.
 */
#include "pipeline/stack/mosaic_job.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "engine/analysis/target_identification.hpp"
#include "imagebuf/loader.hpp"
#include "imagebuf/paths.hpp"
#include "lib/memory_budget.hpp"
#include "pipeline/finish/finish_session.hpp"
#include "util/json_describe.hpp"
#include "util/numeric.hpp"
#include "util/uuid.hpp"

namespace nightloom::pipeline {

namespace fs = std::filesystem;

namespace {

using Read = std::expected<void, std::string>;

std::unexpected<std::string> refuse(std::string s) { return std::unexpected(std::move(s)); }

// The unsigned test must come first, because is_number_integer also holds for unsigned numbers. In
// parsed text 5 is unsigned and accepted, -5 is an invalid value, and 5.0 is an invalid type.
Read read_u64(const Json& v, std::uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
    return {};
  }
  if (v.is_number_integer()) return refuse(json::invalid_value(v, "u64"));
  return refuse(json::invalid_type(v, "u64"));
}

// Whole numbers are taken too, so a feather of 1 reads like 1.0.
Read read_f32(const Json& v, float& out) {
  switch (v.type()) {
    case Json::value_t::number_unsigned: out = static_cast<float>(v.get<std::uint64_t>()); return {};
    case Json::value_t::number_integer: out = static_cast<float>(v.get<std::int64_t>()); return {};
    case Json::value_t::number_float: out = static_cast<float>(v.get<double>()); return {};
    default: return refuse(json::invalid_type(v, "f32"));
  }
}

Read read_bool(const Json& v, bool& out) {
  if (!v.is_boolean()) return refuse(json::invalid_type(v, "a boolean"));
  out = v.get<bool>();
  return {};
}

// The canvas budget must leave room for at least some picture.
Read read_megapixels(const Json& v, float& out) {
  // out is already overwritten when the range test refuses it; that does no harm because
  // mosaic_options_from_json drops its options on any error. The negated comparison also refuses
  // NaN.
  if (auto r = read_f32(v, out); !r) return r;
  if (!(out > 0.0f)) return refuse(json::invalid_value(v, "a positive number of megapixels"));
  return {};
}

// The order is part of the format: a key's position selects the case in read_field and is also its
// index in the array form. A new key needs its case there.
constexpr std::array<std::string_view, 4> kKeys = {"minOverlapStars", "feather", "matchLevels", "maxMegapixels"};

Read read_field(std::size_t field, const Json& v, mosaic::MosaicOptions& o) {
  switch (field) {
    case 0: return read_u64(v, o.min_overlap_stars);
    case 1: return read_f32(v, o.feather);
    case 2: return read_bool(v, o.match_levels);
    default: return read_megapixels(v, o.max_megapixels);
  }
}

// The error_code overload keeps a missing or unreadable path from throwing; such a path simply
// counts as no folder.
bool is_folder(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(fs::status(path, ec));
}

}  // namespace

// A folder lends its own name, a file that of the folder holding it: /data/M31/left.fits gives
// M31, while a bare left.fits has no parent and gives Mosaic.
std::string mosaic_session_name(const std::string& first) {
  fs::path p(first);
  if (is_folder(first)) {
    while (!p.empty() && p.filename().empty()) p = p.parent_path();  // "dir/" names dir
    const std::string own = p.filename().string();
    if (!own.empty() && own != "." && own != "..") return own;
    return "Mosaic";
  }
  const std::string parent = p.parent_path().filename().string();
  if (parent.empty() || parent == "." || parent == "..") return "Mosaic";
  return parent;
}

namespace {

// A filled slot is never overwritten, so the earliest panel that states a value wins.
template <class T>
void first_stated(std::optional<T>& slot, const std::optional<T>& value) {
  if (!slot && value) slot = value;
}

}  // namespace

// Null keeps every default. In an object, unknown keys are ignored and absent ones keep their
// defaults. An array is read by position and may be shorter than the key list: [25, 0.3] sets
// minOverlapStars and feather only.
std::expected<mosaic::MosaicOptions, std::string> mosaic_options_from_json(const Json& value) {
  mosaic::MosaicOptions out;
  if (value.is_null()) return out;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (std::size_t f = 0; f < kKeys.size(); ++f) {
        if (kKeys[f] != it.key()) continue;
        if (auto r = read_field(f, it.value(), out); !r) return std::unexpected(std::move(r.error()));
      }
    }
    return out;
  }
  if (value.is_array()) {
    if (value.size() > kKeys.size()) return refuse(json::invalid_length(value.size(), "fewer elements in array"));
    for (std::size_t f = 0; f < value.size(); ++f) {
      if (auto r = read_field(f, value[f], out); !r) return std::unexpected(std::move(r.error()));
    }
    return out;
  }
  return refuse(json::invalid_type(value, "struct MosaicOptions"));
}

Json mosaic_report_json(const MosaicReport& r) {
  Json out = Json::object();
  out["width"] = r.width;
  out["height"] = r.height;
  out["panelsPlaced"] = r.panels_placed;
  out["panelsTotal"] = r.panels_total;
  out["orphanGroups"] = r.orphan_groups;
  out["log"] = r.log;
  out["warnings"] = r.warnings;
  Json list = Json::array();
  for (const mosaic::PanelPlacement& p : r.placements) {
    Json e = Json::object();
    e["index"] = p.index;
    e["name"] = p.name;
    e["x"] = json::f32(p.x);
    e["y"] = json::f32(p.y);
    e["rotationDeg"] = json::f32(p.rotation_deg);
    Json t = Json::array();
    for (float v : p.transform) t.push_back(json::f32(v));
    e["transform"] = std::move(t);
    e["neighbours"] = p.neighbours;
    e["placed"] = p.placed;
    list.push_back(std::move(e));
  }
  out["placements"] = std::move(list);
  return out;
}

// The guard ends with this call, so a caller that must know whether the walk was cut short needs
// the other overload.
std::vector<std::string> mosaic_files(const std::vector<std::string>& paths) {
  WalkGuard guard;
  return mosaic_files(paths, guard);
}

// Keeps the order of first appearance and drops repeats by exact text, so two spellings of one
// named file count as two. A stopped guard leaves a partial list, and the caller has to ask the
// guard about it.
std::vector<std::string> mosaic_files(const std::vector<std::string>& paths, WalkGuard& guard) {
  std::vector<std::string> files;
  std::set<std::string> seen;
  const auto add = [&](const std::string& f) {
    if (seen.insert(f).second) files.push_back(f);
  };
  for (const std::string& path : paths) {
    if (guard.stopped()) break;
    if (is_folder(path)) {
      for (const std::string& f : expand_paths({path}, guard)) add(f);
      continue;
    }
    // A file named directly is dropped without a message when its format is not one of these four.
    const auto format = frame_format_of(path);
    if (format && (*format == FrameFormat::Fits || *format == FrameFormat::Xisf ||
                   *format == FrameFormat::CameraRaw || *format == FrameFormat::Image)) {
      add(path);
    }
  }
  return files;
}

std::optional<std::pair<float, float>> median_and_p999(std::span<const float> plane) {
  std::vector<float> v;
  for (float s : plane) {
    if (std::isfinite(s) && s > 0.0f) v.push_back(s);
  }
  // With at least 1000 samples the median index lies below the percentile index, as the second
  // nth_element requires: for 1000 they are 500 and 998.
  if (v.size() <= 999) return std::nullopt;
  const std::size_t mid = v.size() / 2;
  const auto p999 = static_cast<std::size_t>(static_cast<double>(v.size() - 1) * 0.999);
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(p999), v.end());
  const float high = v[p999];
  // The first selection left nothing larger than high in front of p999, so the median can be
  // sought in that front part alone.
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.begin() + static_cast<std::ptrdiff_t>(p999));
  return std::pair{v[mid], high};
}

std::expected<MosaicJobOutcome, std::string> mosaic_job(const std::vector<std::string>& paths,
                                                        const mosaic::MosaicOptions& options, Job& job) {
  WalkGuard guard(kWalkEntryLimit, [&job] { return job.is_cancelled(); });
  const std::vector<std::string> files = mosaic_files(paths, guard);
  // Both guard tests come before the count, because a partial list could still hold two files and
  // be stitched as if it were whole.
  if (guard.cancelled()) return refuse("cancelled");
  if (auto bound = guard.bound_sentence()) return refuse(std::move(*bound));
  if (files.size() < 2) {
    return refuse("A mosaic needs at least two panels. Point Nightloom at the finished panels, not the raw frames.");
  }
  set_job_stage(job, JobStage::reading);
  {
    std::lock_guard lock(job.status_mutex);
    job.status.files_processed = 0;
    job.status.total_files = files.size();
  }

  std::vector<std::string> read_warnings;
  std::vector<mosaic::MosaicPanel> panels;
  std::uint64_t panels_bytes = 0;
  std::vector<FrameMeta> metas;
  bool all_images = true;
  const stars::StarDetectOptions detect{5, 900, 40000, 1200, 64, 5.0f, 0.985f, 30.0f, false};
  for (std::size_t k = 0; k < files.size(); ++k) {
    if (job.is_cancelled()) return refuse("cancelled");
    const std::string& file = files[k];
    if (frame_format_of(file) != FrameFormat::Image) all_images = false;
    auto loaded = load_frame(file, WhitePointHint::automatic());
    if (!loaded) {
      const std::string name = path_file_name(file);
      read_warnings.push_back(fmt::format("{} could not be read and was left out of the mosaic: {}",
                                          name.empty() ? file : name, loaded.error()));
      continue;
    }
    // Every panel is held until the stitching: what they hold together is
    // taken on as each one comes in.
    panels_bytes = num::sat_add(panels_bytes, std::uint64_t{loaded->image.data.size()} * sizeof(float));
    // A 4000 x 3000 panel of three channels adds 36,000,000 samples, or 144,000,000 bytes. The
    // saturating sum cannot wrap round to a small figure. Exceeding the budget ends the whole job,
    // unlike an unreadable file.
    if (auto fits = check_work_budget(loaded->image.width, loaded->image.height, panels_bytes); !fits) {
      return refuse(std::move(fits.error()));
    }
    mosaic::MosaicPanel panel;
    panel.name = loaded->meta.file_name.empty() ? path_file_name(file) : loaded->meta.file_name;
    panel.wcs = loaded->meta.wcs;
    // Stars are detected before the image is moved into the panel, and the name and wcs are read
    // before the metadata is moved into metas.
    const std::vector<float> lum = imagebuf::luminance(loaded->image);
    panel.stars = stars::detect_stars(lum, loaded->image.width, loaded->image.height, detect).stars;
    panel.image = std::move(loaded->image);
    panels.push_back(std::move(panel));
    metas.push_back(std::move(loaded->meta));
    {
      std::lock_guard lock(job.status_mutex);
      job.status.files_processed = k + 1;
    }
    set_job_progress(job, std::min(static_cast<float>(k + 1) / static_cast<float>(files.size()), 1.0f));
  }
  // Counted again because read failures may have thinned the list. This also guarantees that
  // metas.front() exists further down.
  if (panels.size() < 2) return refuse("Fewer than two panels could be read.");

  set_job_stage(job, JobStage::registering);
  auto stitched = mosaic::stitch(panels, options);
  if (!stitched) return std::unexpected(std::move(stitched.error()));
  mosaic::MosaicResult& m = *stitched;
  // The panels are in the stitched picture now; its finishing, which holds
  // several times the picture, is taken on before it starts.
  const std::size_t panels_read = panels.size();
  // Swapping with a temporary destroys the panels and releases the vector's storage at once. Their
  // count had to be taken before this.
  std::vector<mosaic::MosaicPanel>().swap(panels);
  if (auto fits = take_on_finishing(m.image.width, m.image.height, m.image.channels); !fits) {
    return refuse(std::move(fits.error()));
  }
  std::vector<std::string> warnings = std::move(read_warnings);
  warnings.insert(warnings.end(), m.warnings.begin(), m.warnings.end());

  // Stays 3 unless every file has the Image format, and returns to 3 when the stitched field is
  // dark and flat enough to be stretched like a stack.
  std::uint8_t master_kind = 3;
  if (all_images) {
    master_kind = 4;
    const std::vector<float> lum = imagebuf::luminance(m.image);
    if (const auto stats = median_and_p999(lum)) {
      const auto [median, p999] = *stats;
      // A median of 0.04 sets the limit at 0.085: a 99.9th percentile of 0.07 means camera frames,
      // one of 0.30 a finished picture. Too few positive samples leave the kind at 4.
      if (median < 0.1f && p999 <= 2.0f * median + 0.005f) {
        m.log.push_back(fmt::format(
            "The panels sit at {:.1f}% of the range with almost nothing brighter ({:.1f}% at the 99.9th percentile), "
            "so they are camera frames rather than finished pictures: the stitched field was stretched like a stack.",
            median * 100.0f, p999 * 100.0f));
        master_kind = 3;
      }
    }
  }

  Session session;
  SessionAnalysis& a = session.analysis;
  a.session_id = new_uuid_v4();
  a.name = mosaic_session_name(paths.front());
  a.target = target::identify_target(metas);
  a.total_files = panels_read;
  a.light_count = panels_read;
  // Counts the panels that found a place, whereas the two counts above include each panel that was
  // read.
  a.usable_files = m.panels_placed;
  a.recommended_frames = m.panels_placed;
  // Sums every panel read, placed or not; one without an exposure adds nothing, so 600 s, 600 s
  // and unknown give 1200 s.
  double exposure = 0.0;
  for (const FrameMeta& meta : metas) exposure += meta.exposure_s.value_or(0.0);
  a.total_exposure_sec = exposure;
  a.selected_exposure_sec = exposure;
  a.width = m.image.width;
  a.height = m.image.height;
  a.is_color = m.image.channels == 3;
  a.bit_depth = metas.front().bit_depth;
  for (const FrameMeta& meta : metas) {
    first_stated(a.telescope, meta.telescope);
    first_stated(a.camera, meta.camera);
    first_stated(a.filter, meta.filter);
    first_stated(a.date_obs, meta.date_obs);
    first_stated(a.site, meta.site);
    first_stated(a.exposure_sec, meta.exposure_s);
    first_stated(a.gain, meta.gain);
    first_stated(a.sensor_temp_c, meta.sensor_temp_c);
    first_stated(a.pixel_scale_arcsec, meta.pixel_scale_arcsec);
    // Unlike the fields above, one plate among the panels is enough to set this.
    a.is_plate = a.is_plate || meta.is_plate;
  }
  a.quality_label = "Mosaic";
  a.light_pollution = "Unknown";
  a.calibration = fmt::format("{} of {} panels stitched.", m.panels_placed, m.panels_total);
  // Copied, because the report takes the vector itself below.
  a.warnings = warnings;
  session.master = std::move(m.image);
  session.picture_source = master_kind;
  session.frames_stacked = m.panels_placed;
  session.stack_method = "Mosaic";

  // The picture has already moved into the session, so the size comes from the result's own width
  // and height. After this the log and placements of m are moved from as well.
  MosaicReport report{m.width, m.height, m.panels_placed, m.panels_total, m.orphan_groups,
                      std::move(m.log), std::move(warnings), std::move(m.placements)};
  // Runs last because it works on the session's master and picture source set above. If it fails,
  // session and report are both dropped and only the sentence is returned.
  auto finished = finish_session(session, Style::enhanced, job);
  if (!finished) return std::unexpected(std::move(finished.error()));
  return MosaicJobOutcome{std::move(session), std::move(report)};
}

}  // namespace nightloom::pipeline
