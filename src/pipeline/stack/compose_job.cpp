/*
 * Runs the channel composition and wraps its picture in a new session. compose_job first lets the
 * engine work, then walks the inputs once to gather headers, filter names and the narrowband
 * flags, and fills the session summary from them. Facts from the caller are applied after the
 * headers. The composed picture and report are moved into the result last, because the summary
 * still reads from them.
 */
#include "pipeline/stack/compose_job.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/analysis/target_identification.hpp"
#include "engine/compose/filter_lines.hpp"
#include "imagebuf/loader.hpp"
#include "util/uuid.hpp"

namespace nightloom::compose {
namespace {

// A name must first pass the general narrowband test, then match one of three spellings once
// blanks are dropped and ASCII letters lowered. "H Alpha" becomes "halpha" and matches; "Ha 7nm"
// becomes "ha7nm" and does not.
bool is_ha_name(const std::optional<std::string>& filter) {
  if (!filter) return false;
  ChannelInput probe;
  probe.filter = filter;
  if (!target::is_narrowband_filter_name(probe)) return false;
  std::string s;
  for (char c : *filter) {
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) continue;
    s.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return s == "ha" || s == "h-alpha" || s == "halpha";
}

// The first header that states a value wins, in input order. Each field is searched separately, so
// the telescope may come from one file and the gain from another.
template <class T, class Get>
std::optional<T> first_stated(const std::vector<FrameMeta>& headers, Get get) {
  for (const FrameMeta& h : headers) {
    if (auto v = get(h)) return v;
  }
  return std::nullopt;
}

}  // namespace

// "data/M31/red.fits" gives "M31"; a bare "red.fits" has no parent folder and gives "Composition".
std::string composition_name(const std::string& first_path) {
  const std::filesystem::path folder = std::filesystem::path(first_path).parent_path().filename();
  const std::string name = lossy_utf8(folder.native());
  if (name.empty() || name == "." || name == "..") return "Composition";
  return name;
}

std::expected<ComposedSession, std::string> compose_job(const std::vector<ChannelInput>& inputs, bool align_none,
                                                        Job& job, const SessionFacts* facts) {
  set_job_stage(job, JobStage::registering);
  set_job_progress(job, 0.2f);
  auto composed = compose(inputs, align_none);
  if (!composed) return std::unexpected(std::move(composed.error()));
  // The flag is looked at once here, so a cancel during the composition discards its finished
  // picture.
  if (job.is_cancelled()) return std::unexpected(std::string("cancelled"));
  set_job_stage(job, JobStage::color);
  set_job_progress(job, 0.6f);

  std::vector<FrameMeta> headers;
  std::uint64_t assigned = 0;
  std::vector<std::string> filters;
  bool narrowband = true;
  std::uint64_t narrowband_inputs = 0;
  bool ha_in_green = false;
  for (const ChannelInput& in : inputs) {
    // Unused inputs add nothing to the counts, filters or headers, though the session name may
    // still come from the first of them.
    if (in.slot == ChannelSlot::unused) continue;
    ++assigned;
    if (in.filter) filters.push_back(*in.filter);
    if (is_colour_slot(in.slot)) {
      ++narrowband_inputs;
      narrowband = narrowband && target::is_narrowband_filter_name(in);
    }
    if (in.slot == ChannelSlot::green && is_ha_name(in.filter)) ha_in_green = true;
    // A file whose header cannot be read is left out of the headers but stays in the assigned
    // count.
    if (auto h = read_frame_info(in.path)) headers.push_back(std::move(*h));
  }

  Composition& c = *composed;
  ComposedSession out;
  Session& s = out.session;
  SessionAnalysis& a = s.analysis;
  a.session_id = new_uuid_v4();
  a.name = inputs.empty() ? std::string("Composition") : composition_name(inputs.front().path);
  a.target = target::identify_target(headers);
  // Name and target are replaced outright, even when the given target is empty, unlike the capture
  // fields below, which only fill gaps.
  if (facts != nullptr) {
    a.name = facts->name;
    a.target = facts->target;
  }
  a.total_files = assigned;
  a.usable_files = c.composed_channels;
  a.recommended_frames = c.composed_channels;
  a.light_count = c.composed_channels;
  double exposure = 0.0;
  // The total adds up the headers, a missing exposure counting as 0: 300 s, none and 600 s give
  // 900 s, while the single exposure below becomes 300 s. The caller's facts do not change the
  // total.
  for (const FrameMeta& h : headers) exposure += h.exposure_s.value_or(0.0);
  a.telescope = first_stated<std::string>(headers, [](const FrameMeta& h) { return h.telescope; });
  a.camera = first_stated<std::string>(headers, [](const FrameMeta& h) { return h.camera; });
  a.date_obs = first_stated<std::string>(headers, [](const FrameMeta& h) { return h.date_obs; });
  a.site = first_stated<std::string>(headers, [](const FrameMeta& h) { return h.site; });
  a.exposure_sec = first_stated<double>(headers, [](const FrameMeta& h) { return h.exposure_s; });
  a.gain = first_stated<double>(headers, [](const FrameMeta& h) { return h.gain; });
  a.sensor_temp_c = first_stated<double>(headers, [](const FrameMeta& h) { return h.sensor_temp_c; });
  a.pixel_scale_arcsec = first_stated<double>(headers, [](const FrameMeta& h) { return h.pixel_scale_arcsec; });
  if (facts != nullptr) {
    if (!a.telescope) a.telescope = facts->telescope;
    if (!a.camera) a.camera = facts->camera;
    if (!a.date_obs) a.date_obs = facts->date_obs;
    if (!a.site) a.site = facts->site;
    if (!a.exposure_sec) a.exposure_sec = facts->exposure_sec;
    if (!a.gain) a.gain = facts->gain;
    if (!a.sensor_temp_c) a.sensor_temp_c = facts->sensor_temp_c;
    if (!a.pixel_scale_arcsec) a.pixel_scale_arcsec = facts->pixel_scale_arcsec;
  }
  a.total_exposure_sec = exposure;
  a.selected_exposure_sec = exposure;
  if (!filters.empty()) a.filter = fmt::format("{}", fmt::join(filters, ", "));
  a.width = c.picture.width;
  a.height = c.picture.height;
  // Taken from the first header that could be read, which need not be the first input's.
  a.bit_depth = headers.empty() ? 0 : headers.front().bit_depth;
  a.is_color = c.picture.channels >= 3;
  a.is_plate = std::ranges::any_of(headers, [](const FrameMeta& h) { return h.is_plate; });
  a.quality_label = "Composed";
  a.light_pollution = "Unknown";
  a.calibration = fmt::format("Composed from {} channel(s).", c.composed_channels);
  a.warnings = c.report.warnings;
  if (c.luminance_layer_applied) {
    a.warnings.emplace_back("A luminance layer was applied: detail comes from it, colour from the RGB channels.");
  }

  // The picture's size and channel count were read above; the move has to come after them.
  s.master = std::move(c.picture);
  s.active_style = Style::enhanced;
  // The flag starts true and is only ever cleared, so without any colour input it would still be
  // true; the count rules that out.
  s.narrowband = narrowband && narrowband_inputs > 0;
  s.ha_in_green = ha_in_green;
  s.colour_source = {1, c.report.measured_channels};
  // The session takes a copy, since the report itself is moved into the result on the next line.
  s.composition = c.report;
  out.report = std::move(c.report);
  return out;
}

}  // namespace nightloom::compose
