/*
 * Combines the stacked pictures of several filters into one colour or grey picture, with a report
 * of what happened to each file. compose() checks the assignments before it loads pixels, picks a
 * reference, and then takes one channel at a time: align it to the reference frame, clear
 * uncovered pixels in a shared mask, normalise, weight and store it by slot. Missing bands are
 * filled next, the picture is cropped to the area the mask leaves, and saturation and luminance
 * come last. A file that cannot be read or aligned is dropped with a warning while the others go
 * on.
 */
#include "engine/compose/compose.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/compose/filter_lines.hpp"
#include "engine/planetary/frame_measures.hpp"
#include "engine/registration/affine.hpp"
#include "engine/registration/register.hpp"
#include "imagebuf/loader.hpp"
#include "util/parallel.hpp"

namespace nightloom::compose {
namespace {

// Indexed by the ChannelSlot value, so the order must follow the enum.
constexpr std::array<std::string_view, 5> kLabels = {"Red", "Green", "Blue", "Luminance", "Not used"};

/// A registered match needs this many pairs and an rms below this.
constexpr std::uint64_t kMinPairs = 8;
constexpr float kMaxRms = 3.0f;

// One picture that was read. `input` is its position in the caller's list: unused and unreadable
// inputs have no entry here, so an index into the images is not an index into the inputs.
struct ChannelImage {
  std::size_t input = 0;
  Plane plane;
  std::size_t width = 0;
  std::size_t height = 0;
};

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

using Pointing = std::optional<std::array<double, 2>>;

// A header that cannot be read, or one without both coordinates, gives no pointing. That only
// makes the warning for an unaligned file less specific.
Pointing pointing_of(const ChannelInput& in) {
  const auto header = read_frame_info(in.path);
  if (!header || !header->ra_deg || !header->dec_deg) return std::nullopt;
  return std::array<double, 2>{*header->ra_deg, *header->dec_deg};
}

/// Great-circle distance in degrees (haversine).
double separation_deg(const std::array<double, 2>& p, const std::array<double, 2>& q) {
  constexpr double kRad = 0.017453292519943295;
  const double a1 = p[0] * kRad;
  const double d1 = p[1] * kRad;
  const double a2 = q[0] * kRad;
  const double d2 = q[1] * kRad;
  const double sd = std::sin((d2 - d1) / 2);
  const double sa = std::sin((a2 - a1) / 2);
  const double h = sd * sd + std::cos(d1) * std::cos(d2) * sa * sa;
  // The min keeps rounding from pushing the argument above 1 for nearly opposite points, where
  // asin would return NaN.
  return 2.0 * std::asin(std::min(1.0, std::sqrt(h))) * 57.29577951308232;
}

// Calls fn for the indices 0 to n-1 in chunks that may run in parallel, so fn must write only to
// the sample at its own index.
template <class Fn>
void each_sample(std::size_t n, Fn&& fn) {
  par::for_chunks(n, par::min_band_samples, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) fn(i);
  });
}

/// One plane of a loaded picture: the requested plane when the file has
/// it, the only plane of a grey file, else the Rec.709 grey.
Plane plane_of(const ImageBuf& image, const std::optional<std::uint64_t>& plane) {
  const std::size_t n = image.plane_size();
  Plane out(n);
  if ((plane && *plane < image.channels) || image.channels == 1) {
    // A grey file uses plane 0 when no plane, or one it does not have, was asked for.
    const std::size_t c = plane && *plane < image.channels ? static_cast<std::size_t>(*plane) : 0;
    const float* src = image.plane(c).data();
    each_sample(n, [&](std::size_t i) { out[i] = src[i]; });
    return out;
  }
  // When the grey cannot be written straight into `out`, it is made in a separate vector and
  // copied, limited to the shorter of the two lengths.
  if (!imagebuf::luminance_into(image, std::span<float>(out.data(), n))) {
    const std::vector<float> grey = imagebuf::luminance(image);
    std::copy_n(grey.begin(), std::min(grey.size(), n), out.begin());
  }
  return out;
}

/// Reads every assigned input once per path, in input order.
std::vector<ChannelImage> read_channels(const std::vector<ChannelInput>& inputs, CompositionReport& report) {
  // The last assigned input of each path, after which its picture can be released. A colour file
  // split into inputs 0, 1 and 2 has last use 2.
  std::map<std::string, std::size_t> last_use;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i].slot != ChannelSlot::unused) last_use[inputs[i].path] = i;
  }
  std::map<std::string, std::shared_ptr<std::expected<LoadedFrame, std::string>>> loaded;
  std::vector<ChannelImage> out;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const ChannelInput& in = inputs[i];
    if (in.slot == ChannelSlot::unused) continue;
    auto& frame = loaded[in.path];
    if (!frame) {
      frame = std::make_shared<std::expected<LoadedFrame, std::string>>(load_frame(in.path, WhitePointHint::automatic()));
    }
    // This copy of the pointer has to come before the erase below: `frame` refers into the map and
    // is invalid once its entry is gone, while `keep` holds the picture until the end of the pass.
    const auto keep = frame;
    if (last_use[in.path] == i) loaded.erase(in.path);
    // A failed load is kept in the map like a good one, so a path shared by three inputs is tried
    // once but reported for each of them.
    if (!*keep) {
      report.warnings.push_back(fmt::format("{}: could not be read ({})", in.file_name, keep->error()));
      report.dropped.push_back(in.file_name);
      continue;
    }
    ImageBuf& image = (*keep)->image;
    if (image.plane_size() == 0 || image.channels == 0) {
      report.warnings.push_back(
          fmt::format("{}: could not be read ({})", in.file_name, "the picture holds no pixels"));
      report.dropped.push_back(in.file_name);
      continue;
    }
    // The last input of a grey file takes its samples instead of a copy.
    const bool last = keep.use_count() == 1;
    // The samples may be moved out only when no later input reads this picture, which shows as a
    // use count of 1 once the map entry is erased. Of two inputs on one grey file, the first gets
    // a copy and the second the samples themselves.
    Plane plane = last && image.channels == 1 ? std::move(image.data) : plane_of(image, in.plane);
    out.push_back(ChannelImage{i, std::move(plane), image.width, image.height});
  }
  return out;
}

bool env_is_one(const EnvLookup& env, std::string_view name) {
  // An empty lookup function counts as a variable that is not set.
  if (!env) return false;
  const auto v = env(name);
  return v && *v == "1";
}

}  // namespace

std::string_view slot_label(ChannelSlot slot) noexcept { return kLabels[static_cast<std::size_t>(slot)]; }

Json composition_report_json(const CompositionReport& r) {
  Json o = Json::object();
  o["width"] = r.width;
  o["height"] = r.height;
  o["reference"] = r.reference;
  o["channels"] = r.channels;
  o["warnings"] = r.warnings;
  o["usedLuminance"] = r.used_luminance;
  o["measuredChannels"] = r.measured_channels;
  o["worstRegisterRmsPx"] = json::f32(r.worst_register_rms_px);
  o["twoLinePalette"] = r.two_line_palette;
  o["cropOrigin"] = Json::array({r.crop_origin[0], r.crop_origin[1]});
  o["dropped"] = r.dropped;
  return o;
}

// Returns an error when no input is assigned, only one colour slot is in use, a slot holds the
// same filter twice, no file can be read, or neither a colour nor a luminance plane is left. Other
// trouble with single files becomes a warning in the report, so callers should look there even on
// success.
std::expected<Composition, std::string> compose(const std::vector<ChannelInput>& inputs, bool align_none,
                                                const EnvLookup& env) {
  using enum ChannelSlot;
  const auto assigned = [](const ChannelInput& in) { return in.slot != unused; };
  const auto lines = [](const ChannelInput& in) { return narrowband_name(in.filter, in.file_name); };

  // 1. Input checks.
  if (std::ranges::none_of(inputs, assigned)) {
    return std::unexpected(std::string("Assign at least one file to a colour channel."));
  }
  std::array<bool, 5> slot_used{};
  for (const ChannelInput& in : inputs) slot_used[static_cast<std::size_t>(in.slot)] = true;
  const int colour_slots = int{slot_used[0]} + int{slot_used[1]} + int{slot_used[2]};
  // Zero colour slots pass: something is assigned at this point, so it must be luminance, which
  // leads to the mono result.
  if (colour_slots == 1) {
    return std::unexpected(std::string(
        "Assign at least two colour channels. One filter holds brightness and nothing else, so a single band "
        "in red, green or blue can only make a grey image. Add a second filter, or assign the one file to "
        "luminance for a mono result."));
  }
  // Red in use, blue empty and an OIII filter on green: the two-line case in which step 10 copies
  // green into blue.
  const bool hoo = slot_used[0] && !slot_used[2] &&
                   std::ranges::any_of(inputs, [&](const ChannelInput& in) { return in.slot == green && lines(in).oiii; });
  const bool luminance_assigned = slot_used[3];

  // 2. Pointing of the inputs (headers only).
  std::vector<Pointing> pointing(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (assigned(inputs[i])) pointing[i] = pointing_of(inputs[i]);
  }

  // 3. One master per filter.
  for (const ChannelSlot slot : {luminance, red, green, blue}) {
    std::vector<std::string> names;
    for (const ChannelInput& in : inputs) {
      if (in.slot == slot) names.push_back(lower_ascii(in.filter.value_or("")));
    }
    if (names.size() < 2) continue;
    std::ranges::sort(names);
    // After sorting, equal names are neighbours. Two different filters on green pass and are
    // averaged in step 7; the same name twice is refused whatever its case, and so are two files
    // without a filter name.
    if (std::ranges::adjacent_find(names) != names.end()) {
      return std::unexpected(fmt::format(
          "{} files are assigned to {}. Compose takes one stacked master per filter. Stack the frames on Home "
          "first, then bring one file per filter here.",
          names.size(), slot_label(slot)));
    }
  }

  // 4. Reading.
  Composition result;
  CompositionReport& report = result.report;
  std::vector<ChannelImage> images = read_channels(inputs, report);
  if (images.empty()) return std::unexpected(std::string("None of the selected files could be read."));

  // 5. The reference and its stars.
  const std::size_t ref = reference_channel(
      images.size(), [&](std::size_t k) { return inputs[images[k].input].slot; },
      [&](std::size_t k) { return images[k].width * images[k].height; });
  const ChannelInput& ref_input = inputs[images[ref].input];
  const std::size_t W = images[ref].width;
  const std::size_t H = images[ref].height;
  const std::size_t N = W * H;
  report.reference = ref_input.file_name;
  std::vector<stars::StarRecord> ref_stars;
  // The reference's stars are detected once, before the loop moves its plane away, and not at all
  // when there is nothing to match against them.
  if (!align_none && images.size() > 1) ref_stars = detect_channel_stars(images[ref].plane, W, H);

  // One byte per reference pixel, 1 while the channels placed so far all cover it. The loop below
  // only ever clears entries, and step 11 cuts the picture from what remains.
  util::OverwriteVector<std::uint8_t> mask(N);
  each_sample(N, [&](std::size_t i) { mask[i] = 1; });

  // With something other than H-alpha on red, H-alpha is held back as a layer for step 8. When red
  // holds nothing but H-alpha, that is the red channel itself.
  const bool red_has_broadband = std::ranges::any_of(
      inputs, [&](const ChannelInput& in) { return in.slot == red && !lines(in).ha; });

  ColourPlanes planes;
  planes.width = W;
  planes.height = H;
  std::optional<Plane> lum;
  std::optional<Plane> h_alpha;
  float worst_rms = 0.0f;
  std::uint64_t kept = 0;

  // 6. Registration, levels, weight and placement, one channel at a time.
  for (std::size_t k = 0; k < images.size(); ++k) {
    ChannelImage& ci = images[k];
    const ChannelInput& in = inputs[ci.input];
    const std::string_view label = slot_label(in.slot);
    Plane plane = std::move(ci.plane);
    const bool same_size = ci.width == W && ci.height == H;
    if (k == ref) {
      report.channels.push_back(fmt::format("{} → {} (reference)", in.file_name, label));
    } else if (align_none && same_size) {
      report.channels.push_back(fmt::format("{} → {} (already aligned)", in.file_name, label));
    } else {
      std::optional<reg::StarMatch> match;
      if (!align_none) {
        const auto found = detect_channel_stars(plane, ci.width, ci.height);
        auto m = reg::match_stars(ref_stars, found, 0.25f, 4.0f);
        // 8 pairs are enough, but an rms of exactly 3.0 is not, and a NaN rms fails the comparison
        // too. A rejected match is treated like no match at all.
        if (m && m->matched >= kMinPairs && m->rms < kMaxRms) match = *m;
      }
      if (match) {
        // The source takes over the samples, so `plane` must not be read again until the warped
        // data is put back into it.
        const ImageBuf source(std::move(plane), ci.width, ci.height, 1);
        ImageBuf warped = reg::warp_affine(source, match->transform, W, H);
        plane = std::move(warped.data);
        // Non-finite samples after the warp become 0 and are cleared in the mask, because a NaN
        // would otherwise spread through the later sums.
        each_sample(N, [&](std::size_t i) {
          if (!std::isfinite(plane[i])) {
            plane[i] = 0.0f;
            mask[i] = 0;
          }
        });
        worst_rms = std::max(worst_rms, match->rms);
        const AffineTransform& t = match->transform;
        // The root of the determinant's size is the linear scale, and the angle comes from the
        // first column. With a = d = 0, b = -0.5 and c = 0.5 the report says 50% scale and 90.0°
        // rotation.
        const float scale = 100.0f * std::sqrt(std::fabs(t.a * t.d - t.b * t.c));
        const float rotation = std::atan2(t.c, t.a) * 57.29578f;
        report.channels.push_back(fmt::format("{} → {} (aligned, {:.0f}% scale, {:.1f}° rotation)", in.file_name,
                                              label, scale, rotation));
      } else if (same_size) {
        report.channels.push_back(fmt::format(
            "{} → {} (could not be star-aligned; used as-is because the size matches)", in.file_name, label));
        report.warnings.push_back(fmt::format(
            "{} could not be aligned by its stars. It matched the reference size, so it was used unaligned. Check "
            "the result for colour fringing.",
            in.file_name));
      } else {
        report.dropped.push_back(in.file_name);
        const Pointing& p = pointing[ci.input];
        const Pointing& q = pointing[images[ref].input];
        // The distance only chooses the wording; the file is left out in each case. Above 1° it
        // counts as another object, below 5 arcmin as the same sky with unmatched stars, and in
        // between, such as 0.5° or 30 arcmin, as sharing little sky.
        if (p && q) {
          const double s = separation_deg(*p, *q);
          if (s > 1.0) {
            report.warnings.push_back(fmt::format(
                "{} is pointing {:.1f}° away from {}: these are different objects, not different filters of the "
                "same one. It was left out.",
                in.file_name, s, ref_input.file_name));
          } else if (const double m = 60.0 * s; m < 5.0) {
            report.warnings.push_back(fmt::format(
                "{} ({}×{}) points at the same sky as {} but its stars could not be matched to it, so it was left "
                "out. Too few stars in common, or one of them is much softer than the other.",
                in.file_name, ci.width, ci.height, ref_input.file_name));
          } else {
            report.warnings.push_back(fmt::format(
                "{} ({}×{}) is pointing {:.0f} arcmin from {}, so they share little sky, and its stars could not "
                "be matched. It was left out.",
                in.file_name, ci.width, ci.height, m, ref_input.file_name));
          }
        } else {
          report.warnings.push_back(fmt::format(
              "{} ({}×{}) could not be aligned to the reference ({}×{}) and was left out. It may be a different "
              "field, or have too few stars.",
              in.file_name, ci.width, ci.height, W, H));
        }
        // Leaves before the mask and the count are touched, so a dropped file neither shrinks the
        // common area nor counts as composed.
        continue;
      }
    }
    ++kept;
    each_sample(N, [&](std::size_t i) {
      const float v = plane[i];
      // An exact 0 is taken as no data. This has to happen before normalise_channel, after which 0
      // need no longer mean an empty pixel.
      if (v == 0.0f || !std::isfinite(v)) mask[i] = 0;
    });

    const ChannelLevels lv = channel_levels(plane);
    // Depends on luminance being assigned, not on its file having been read, so the setting is the
    // same for each channel of a run.
    const bool headroom = luminance_assigned && !env_is_one(env, "NIGHTLOOM_COMPOSE_CLIP_TOP");
    normalise_channel(plane, lv.black, lv.span, headroom);
    weight_channel(plane, in.weight);

    if (in.slot == luminance) {
      lum = std::move(plane);
    } else if (in.slot == red && red_has_broadband && lines(in).ha) {
      h_alpha = std::move(plane);
    } else {
      // Unused inputs were never loaded and luminance is handled above, so the slot value is 0, 1
      // or 2 and can index the colour planes.
      const auto c = static_cast<std::size_t>(in.slot);
      if (!planes.rgb[c]) {
        planes.rgb[c] = std::move(plane);
        planes.count[c] = 1;
      } else {
        Plane& dst = *planes.rgb[c];
        // Further channels of a slot are summed into its first plane; the count kept beside it is
        // the divisor in step 7.
        each_sample(N, [&](std::size_t i) { dst[i] += plane[i]; });
        ++planes.count[c];
      }
    }
  }
  images.clear();

  // 7. Averaging.
  for (std::size_t c = 0; c < 3; ++c) {
    if (planes.count[c] < 2) continue;
    Plane& p = *planes.rgb[c];
    // The divisor is the number of channels in the slot, not the sum of their weights.
    const float n = static_cast<float>(planes.count[c]);
    each_sample(N, [&](std::size_t i) { p[i] /= n; });
  }
  // 8. The H-alpha layer.
  if (h_alpha) blend_h_alpha(planes, std::move(*h_alpha), report.channels);
  // 9. The wavelength mapping.
  if (std::ranges::any_of(inputs, [&](const ChannelInput& in) { return assigned(in) && in.assigned_by_wavelength; })) {
    report.warnings.emplace_back(
        "These filters have no true red, green and blue equivalent, so they were mapped by wavelength: longest to "
        "red, shortest to blue. The structure is real; the hues are a representation of wavelength, not the colour "
        "a human eye would see.");
  }

  // 10. Measured colour planes.
  std::uint32_t measured = 0;
  // Counts colour slots that hold a plane, not files: two files averaged into red count once.
  for (std::size_t c = 0; c < 3; ++c) measured += planes.count[c] != 0 ? 1 : 0;
  report.measured_channels = measured;
  report.used_luminance = lum.has_value();
  result.composed_channels = kept;
  if (measured == 0) {
    // With luminance alone the function returns here, so the grey picture keeps the full reference
    // size and steps 11 to 13 do not run.
    if (!lum) return std::unexpected(std::string("No file was assigned to red, green or blue."));
    report.warnings.emplace_back("Only a luminance channel was assigned, so the result is monochrome.");
    result.picture = ImageBuf(std::move(*lum), W, H, 1);
    report.width = W;
    report.height = H;
    report.worst_register_rms_px = 0.0f;
    return result;
  }
  float saturation = 1.0f;
  bool filled = false;
  if (measured == 2 && hoo) {
    // hoo means that no input feeds blue, so the two measured bands are red and green and rgb[1]
    // is filled. The plane is copied because step 11 releases the three planes one by one.
    planes.rgb[2] = *planes.rgb[1];
    report.channels.emplace_back("OIII → Blue as well as Green (the HOO palette: Hα red, OIII cyan)");
    report.two_line_palette = true;
  } else if (measured < 3) {
    std::array<bool, 3> missing{};
    std::vector<std::string_view> names;
    static constexpr std::array<std::string_view, 3> kNames = {"red", "green", "blue"};
    bool had_file = false;
    for (std::size_t c = 0; c < 3; ++c) {
      missing[c] = planes.count[c] == 0;
      if (!missing[c]) continue;
      names.push_back(kNames[c]);
      // Tells a band whose file was dropped from one that never had a file; it only changes the
      // wording of the warning.
      had_file = had_file || slot_used[c];
    }
    const std::string joined = fmt::format("{}", fmt::join(names, " or "));
    const bool only_green = missing[1] && !missing[0] && !missing[2];
    const std::string cause =
        had_file ? fmt::format("The file for {} was left out", joined) : fmt::format("No file was assigned to {}", joined);
    report.warnings.push_back(fmt::format(
        "{}. That channel was {}, so those hues carry no independent measurement: the image is a two-band "
        "representation, not full colour.",
        cause, only_green ? "interpolated between the two measured bands" : "copied from the nearest measured band"));
    fill_missing_bands(planes);
    filled = true;
    // A single band holds no colour information, so its saturation goes to 0, while two bands keep
    // 0.34. The value is applied in step 12, after the crop.
    saturation = measured == 1 ? 0.0f : 0.34f;
  }

  // 11. Assembly and the common area.
  ImageBuf picture = ImageBuf::for_overwrite(W, H, 3);
  for (std::size_t c = 0; c < 3; ++c) {
    // Each of the three planes must exist by now: measured, copied from OIII, or made by
    // fill_missing_bands.
    const Plane& src = *planes.rgb[c];
    float* dst = picture.plane_mut(c).data();
    each_sample(N, [&](std::size_t i) { dst[i] = src[i]; });
    // Releasing each plane right after its copy keeps memory down while the full picture is being
    // filled.
    planes.rgb[c].reset();
  }
  const AreaRect rect = common_area(std::span<const std::uint8_t>(mask.data(), N), W, H);
  // x1 and y1 lie one past the last column and row, so plain differences give the size and {0, 0,
  // W, H} is the whole frame.
  const std::size_t w = rect.x1 - rect.x0;
  const std::size_t h = rect.y1 - rect.y0;
  if (rect != AreaRect{0, 0, W, H}) {
    report.channels.push_back(fmt::format("Cropped to {}×{}, the area every channel covers", w, h));
    const double share = static_cast<double>(w * h) / static_cast<double>(N);
    // In a 1000×1000 frame a common area of 800×800 is a share of 0.64 and gives the warning;
    // 900×900 is 0.81 and is only listed as a crop.
    if (share < 0.66) {
      report.warnings.push_back(fmt::format(
          "The channels only overlap across {:.0f}% of the frame, so the result was cropped to that. Outside it at "
          "least one filter recorded nothing, and the colour there would be invented. Check the panels were framed "
          "on the same sky.",
          100.0 * share));
    }
    const planetary::CropRect cr{rect.x0, rect.y0, rect.x1, rect.y1};
    picture = planetary::crop(picture, cr);
    // The luminance plane needs the same cut, or its samples would no longer line up with the
    // colour picture in step 13.
    if (lum) {
      const ImageBuf whole(std::move(*lum), W, H, 1);
      lum = std::move(planetary::crop(whole, cr).data);
    }
    // The crop's upper left corner in the reference frame; a pixel (x, y) of the result lies at (x
    // + x0, y + y0) there.
    report.crop_origin = {rect.x0, rect.y0};
  }
  report.width = w;
  report.height = h;

  // 12. Saturation of filled results.
  if (filled) reduce_saturation(picture, saturation);
  // 13. The luminance layer.
  if (lum && apply_luminance_layer(picture, *lum)) {
    // Reported only when apply_luminance_layer returns true, so an assigned luminance file alone
    // does not set the flag.
    report.channels.emplace_back("Luminance layer applied over the colour.");
    result.luminance_layer_applied = true;
  }
  // 14. The report.
  report.worst_register_rms_px = worst_rms;
  result.picture = std::move(picture);
  return result;
}

}  // namespace nightloom::compose
