/*
 * Builds what an enhancement request uploads and what is later needed to map the answer back.
 * prepare_picture copies the render, the master and the session facts under the lock, measures the
 * whole render, and lets the subject class found there decide between a disc crop and the whole
 * picture. That rectangle is resized, framed and encoded, and the brief's geometry is read from
 * the framed result, so measuring has to come before cropping, and framing before the brief.
 * brief_inputs supplies the facts and takes no lock itself.
 */
#include "enhance_request/prepare_picture.hpp"

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>

#include "enhance/answer_picture.hpp"
#include "enhance/picture_to_send.hpp"
#include "enhance_brief/brief_record.hpp"
#include "pipeline/finish/render_table.hpp"

namespace nightloom::enhance_request {
namespace {

/// The final component of a path when it names a file (lossy UTF-8).
std::optional<std::string> final_file_name(const std::string& path) {
  const std::filesystem::path p(path);
  const std::string name = p.filename().string();
  // A path ending in a separator has an empty filename, and the dot names are directories, so none
  // of these gives a name.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return enhance_brief::lossy_utf8(name);
}

/// "YYYY-MM-DDTHH:MM" in UTC of milliseconds since 1970-01-01 00:00 UTC.
std::string utc_minute_text(std::int64_t ms) {
  using namespace std::chrono;
  const sys_time<milliseconds> t{milliseconds{ms}};
  // floor rounds towards the past, so a time before 1970 still lands on its own day with a
  // non-negative time of day: -60000 ms gives 1969-12-31T23:59.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<minutes>(t - day)};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()));
  return text;
}

}  // namespace

enhance_brief::BriefInputs brief_inputs(const Session& session, bool nightscape) {
  enhance_brief::BriefInputs in;
  const auto& analysis = session.analysis;
  const auto& target = analysis.target;
  const auto& planetary = session.planetary_stack;

  if (target) in.names.push_back(target->name);
  in.names.push_back(analysis.name);
  for (const auto& frame : analysis.frames)
    if (auto name = final_file_name(frame.path)) in.names.push_back(std::move(*name));

  if (target && target->kind != TargetKind::solarSystem) in.target_name = target->name;
  // The stack's mid-capture time wins over the analysis date, which is passed on as its text
  // stands.
  if (planetary && planetary->capture_mid_utc_ms)
    in.date = utc_minute_text(*planetary->capture_mid_utc_ms);
  else if (analysis.date_obs)
    in.date = *analysis.date_obs;

  const bool solar_target = target && (target->kind == TargetKind::solarSystem || target->kind == TargetKind::sun);
  in.planetary = planetary.has_value();
  in.solar_system = in.planetary || solar_target;
  // One frame with a focal length above 0 and below 200 is enough; 200 itself does not count, and
  // a planetary session skips the search.
  if (!in.planetary) {
    for (const auto& frame : analysis.frames) {
      const auto& focal = frame.meta.lens_focal_mm;
      if (focal && *focal > 0 && *focal < 200) {
        in.wide_lens = true;
        break;
      }
    }
  }
  // The session's sky weights are its sky/ground split.
  in.nightscape = nightscape || !session.sky_weight.empty();
  if (planetary && planetary->solar_filter) {
    const std::string& kind = *planetary->solar_filter;
    in.solar_filter = kind == "hydrogenAlpha" ? enhance_brief::kSolarFilterHydrogenAlpha
                      : kind == "whiteLight"  ? std::uint8_t{1}
                                              : std::uint8_t{0};
  }
  if (target) in.target_kind = target->kind;
  return in;
}

std::expected<PreparedPicture, std::string> prepare_picture(SessionEntry& entry, Style style, bool nightscape,
                                                           float band_coherence_min) {
  ImageBuf render;
  std::optional<ImageBuf> master;
  enhance_brief::BriefInputs inputs;
  {
    // Making the render may change the session, and the table entry belongs to it, so both the
    // making and the cloning stay inside the lock.
    std::lock_guard lock(entry.mutex);
    Session& session = entry.session;
    if (auto made = pipeline::ensure_style_render(session, style); !made) return std::unexpected(made.error());
    const auto it = session.render_table.find(style);
    if (it == session.render_table.end()) return std::unexpected(std::string(kStyleNotRendered));
    render = it->second.clone();
    if (!session.planetary_stack && session.master) master = session.master->clone();
    inputs = brief_inputs(session, nightscape);
  }

  // The master is a reference for the faults only when it has the render's size.
  if (master && (master->width != render.width || master->height != render.height)) master.reset();
  enhance_brief::RenderFacts facts = enhance_brief::measure_render(inputs, render, master ? &*master : nullptr);
  // The master has no use after measuring; freeing it here keeps it out of memory during
  // resampling and encoding.
  master.reset();

  PreparedPicture out;
  out.render_w = render.width;
  out.render_h = render.height;
  out.crop_w = render.width;
  out.crop_h = render.height;
  if (enhance::is_disc_class(facts.decision.cls)) {
    const auto [x, y, s, side] = enhance::disc_box(render);
    const float area = static_cast<float>(s) * static_cast<float>(side);
    // A 1000 x 800 render has its limit at 400000 pixels: a 600-pixel square (360000) is cut out,
    // a 640-pixel one (409600) is not, and the rectangle stays the whole render set above.
    if (area < 0.5f * static_cast<float>(render.width) * static_cast<float>(render.height)) {
      out.crop_x = x;
      out.crop_y = y;
      out.crop_w = s;
      out.crop_h = side;
    }
  }

  const auto [work_w, work_h] = enhance::working_size(out.crop_w, out.crop_h);
  {
    // The whole render is resized as it is, without a copy of it first.
    const bool whole = out.crop_w == render.width && out.crop_h == render.height;
    const ImageBuf working =
        whole ? render.resize_clamped(work_w, work_h)
              : enhance::copy_region(render, out.crop_x, out.crop_y, out.crop_w, out.crop_h).resize_clamped(work_w, work_h);
    out.frame = enhance::frame_picture(working, 0, 0, work_w, work_h);
  }
  // The geometry is read from the canvas where the unpadded picture lies, without a copy of it.
  out.brief = enhance_brief::brief_from_frame(inputs, std::move(facts), out.frame, band_coherence_min);
  auto png = enhance::encode_picture(out.frame.picture);
  if (!png) return std::unexpected(std::move(png.error()));
  out.png = std::move(*png);
  // Moved last, since the measuring and resizing above still read it.
  out.render = std::move(render);
  return out;
}

}  // namespace nightloom::enhance_request
