/*
 * Settles what a stack run needs to know before its frames are combined: the target kind, a
 * normalised flat, the reference frame, the split of the frames into fields of sky, and the
 * calibrated reference picture with its levels. Fields are found in two ways. fields_by_pointing
 * reads coordinates or file names and yields a group that choose_reference can pick from, while
 * discover_star_fields matches star lists against a given reference and may replace it with that
 * of a larger field. Frames travel as indices into one frame span, and the star lists must be
 * indexed the same way.
 */
#include "pipeline/stack/stack_setup.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <mutex>
#include <chrono>
#include <numbers>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/fields/fields.hpp"
#include "engine/nightscape/blank_ground.hpp"
#include "engine/nightscape/nightscape.hpp"
#include "engine/raw/cosmetic.hpp"
#include "engine/registration/chain.hpp"
#include "engine/stacking/fixed_pattern.hpp"
#include "imagebuf/loader.hpp"
#include "pipeline/stack/stack_outcome.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::pipeline {
namespace {

// Both name tables are indexed by the numeric value of TargetKind, so their order must follow the
// enum and a new kind needs an entry at the same place in each. "Unknown" has to stay last here,
// because the display lookup clamps to the final entry.
constexpr std::array<std::string_view, 10> display_names = {
    "Nebula",       "Planetary nebula", "Supernova remnant", "Galaxy", "Globular cluster",
    "Open cluster", "Solar system",     "Sun",               "Milky Way", "Unknown"};
// Names without spaces, which apply_target_kind lowercases into a target id, so "PlanetaryNebula"
// becomes "planetarynebula".
constexpr std::array<std::string_view, 10> variant_names = {
    "Nebula",      "PlanetaryNebula", "SupernovaRemnant", "Galaxy",   "GlobularCluster",
    "OpenCluster", "SolarSystem",     "Sun",              "MilkyWay", "Unknown"};

/// Frames of the other fields: at most this many rounds look for one.
constexpr int max_field_rounds = 11;

bool has_pointing(const FrameMeta& m) {
  // Non-finite or out-of-range coordinates are no pointing at all.
  return m.ra_deg && m.dec_deg && std::isfinite(*m.ra_deg) && std::isfinite(*m.dec_deg) && *m.ra_deg >= 0.0 &&
         *m.ra_deg <= 360.0 && *m.dec_deg >= -90.0 && *m.dec_deg <= 90.0;
}

// Great-circle distance in degrees by the haversine formula. Both frames must have passed
// has_pointing, since the optionals are dereferenced unchecked.
double separation_deg(const FrameMeta& a, const FrameMeta& b) {
  constexpr double rad = std::numbers::pi / 180.0;
  const double d1 = *a.dec_deg * rad, d2 = *b.dec_deg * rad;
  const double sd = std::sin((d2 - d1) / 2.0);
  // The half difference is squared below, so the wrap at 0/360 needs no special case: right
  // ascensions 359 and 1 give sin(-179°), whose square equals that of sin(1°), hence 2 degrees
  // apart on the equator.
  const double sr = std::sin((*b.ra_deg - *a.ra_deg) * rad / 2.0);
  const double h = sd * sd + std::cos(d1) * std::cos(d2) * sr * sr;
  // Rounding can push the root slightly above 1 for opposite points, where asin would return NaN;
  // the min prevents that.
  return 2.0 * std::asin(std::min(1.0, std::sqrt(h))) / rad;
}

// True when the file name holds "mosaic" anywhere, whatever the case of its ASCII letters.
// fields_by_pointing falls back on this when coordinates do not split the frames.
bool mosaic_named(const SessionFrame& f) {
  std::string lower = f.file_name;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("mosaic") != std::string::npos;
}

bool readable_date(const std::optional<std::string>& text) {
  // YYYY-MM-DD at the start, as every capture program writes DATE-OBS.
  if (!text || text->size() < 10) return false;
  const std::string& t = *text;
  // These are the digit positions of YYYY-MM-DD; they are checked first so that the month and day
  // arithmetic below only sees digits. Text after the tenth character is not examined.
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (t[i] < '0' || t[i] > '9') return false;
  }
  if (t[4] != '-' || t[7] != '-') return false;
  const int month = (t[5] - '0') * 10 + (t[6] - '0');
  const int day = (t[8] - '0') * 10 + (t[9] - '0');
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

/// The best graded of `candidates`, a later one winning ties.
std::uint64_t best_graded(std::span<const SessionFrame> frames, std::span<const std::uint64_t> candidates) {
  // The first candidate seeds the search, so the list must not be empty. Scores are compared
  // through an ordering key because a plain >= is false whenever a NaN is involved, which would
  // make the winner depend on where the NaN stands.
  std::uint64_t best = candidates.front();
  for (const std::uint64_t c : candidates) {
    if (num::total_order_key(frames[c].quality.score) >= num::total_order_key(frames[best].quality.score)) best = c;
  }
  return best;
}

}  // namespace

std::string_view target_kind_display_name(TargetKind kind) noexcept {
  return display_names[std::min<std::size_t>(static_cast<std::size_t>(kind), display_names.size() - 1)];
}

// Puts the user's chosen kind on the session and does nothing when none was chosen. A target that
// already exists keeps its id, name and confidence, and only its kind and source change; otherwise
// a new target is built from the name tables with full confidence.
void apply_target_kind(Session& session, const ProcessOptions& options) {
  if (!options.target_kind) return;
  const TargetKind kind = *options.target_kind;
  auto& target = session.analysis.target;
  if (target) {
    target->kind = kind;
    target->source = "chosen in the app";
    return;
  }
  Target t;
  std::string id(variant_names[static_cast<std::size_t>(kind)]);
  for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  t.id = id;
  t.name = std::string(target_kind_display_name(kind));
  t.source = "chosen in the app";
  t.confidence = 1.0f;
  t.kind = kind;
  target = t;
}

TargetKind working_kind(const Session& session) noexcept {
  return session.analysis.target ? session.analysis.target->kind : TargetKind::unknown;
}

// Turns the flat into a relative response around 1 by taking off the bias and dividing each
// channel by its own median. It works in place, so it must run once per set of masters: a second
// call would subtract the bias from an already normalised flat.
void prepare_flat(calibrate::CalibrationMasters& masters) {
  if (!masters.flat) return;
  ImageBuf& flat = *masters.flat;
  if (masters.bias && masters.bias->data.size() == flat.data.size()) {
    const std::span<float> f(flat.data.data(), flat.data.size());
    const std::span<const float> b(masters.bias->data.data(), masters.bias->data.size());
    // The subtraction comes before the medians are taken, otherwise the bias level would count as
    // light and flatten the response. Each sample depends only on its own index, so the chunking
    // cannot change the result.
    par::for_chunks(f.size(), par::min_band_samples, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) f[i] -= b[i];
    });
  }
    std::vector<float> finite;
  for (std::size_t c = 0; c < flat.channels; ++c) {
    const std::span<float> p = flat.plane_mut(c);
    finite.clear();
    for (const float v : p) {
      if (std::isfinite(v)) finite.push_back(v);
    }
    if (finite.empty()) continue;
    // With an even count this is the upper of the two middle values: for 1, 2, 3, 4 the index is 2
    // and the median 3. Non-finite samples were left out because they have no usable place in the
    // ordering nth_element relies on.
    auto mid = finite.begin() + static_cast<std::ptrdiff_t>(finite.size() / 2);
    std::nth_element(finite.begin(), mid, finite.end());
    const float median = *mid;
    // A channel whose median is practically zero stays undivided, since the division would blow
    // its samples up to huge or infinite values.
    if (!(std::fabs(median) > 1e-6f)) continue;
    par::for_chunks(p.size(), par::min_band_samples, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) p[i] /= median;
    });
  }
}

// Looks for the largest group of frames sharing one field, first by coordinates, then by file
// name. main_field and the note stay empty when there are fewer than 4 frames or when neither way
// separates them.
FieldSplit fields_by_pointing(std::span<const SessionFrame> frames, std::span<const std::uint64_t> selected) {
  FieldSplit out;
  const std::size_t n = selected.size();
  if (n < 4) return out;
  std::optional<std::vector<std::uint64_t>> main;
  const bool all_pointed =
      std::all_of(selected.begin(), selected.end(), [&](std::uint64_t i) { return has_pointing(frames[i].meta); });
  // One frame without a valid pointing rules out the coordinate test for the whole selection.
  if (all_pointed) {
    const FrameMeta& first = frames[selected.front()].meta;
    double radius = 0.25;
    if (first.pixel_scale_arcsec) {
      // A third of the frame's shorter side in degrees: 3000 px at 1.2 arcsec per pixel is 1
      // degree, so the radius is about 0.33. Without a usable scale the 0.25 degree default holds.
      const double r = static_cast<double>(std::min(first.width, first.height)) * *first.pixel_scale_arcsec / 3600.0 / 3.0;
      if (std::isfinite(r) && r > 0.0) radius = r;
    }
    std::size_t centre = 0, most = 0;
    // Each frame is tried as a centre and counts the frames within the radius, itself included.
    // Among equal counts the later frame wins, and the work grows with the square of the
    // selection.
    for (std::size_t a = 0; a < n; ++a) {
      std::size_t count = 0;
      for (std::size_t b = 0; b < n; ++b) {
        count += separation_deg(frames[selected[a]].meta, frames[selected[b]].meta) <= radius ? 1 : 0;
      }
      if (count >= most) {
        most = count;
        centre = a;
      }
    }
    std::vector<std::uint64_t> inside;
    for (const std::uint64_t i : selected) {
      if (separation_deg(frames[selected[centre]].meta, frames[i].meta) <= radius) inside.push_back(i);
    }
    // When the radius takes in all the frames there is no split, and main stays unset so that the
    // file names get their turn.
    if (inside.size() < n) main = std::move(inside);
  }
  if (!main) {
    std::vector<std::uint64_t> plain, flagged;
    for (const std::uint64_t i : selected) (mosaic_named(frames[i]) ? flagged : plain).push_back(i);
    // Names only decide when both groups have frames; a tie goes to the frames without "mosaic" in
    // their name.
    if (!plain.empty() && !flagged.empty()) main = plain.size() >= flagged.size() ? plain : flagged;
  }
  if (main) {
    out.note = fmt::format(
        "{} of {} frames point at another part of the sky (a mosaic panel or a second field), so the reference is "
        "taken from the {} that share one field.",
        n - main->size(), n, main->size());
    out.main_field = std::move(main);
  }
  return out;
}

// The user's frame wins only if it is among the selected ones; otherwise the choice falls to the
// best graded frame of the main field, or of the whole selection when there is no such field. The
// selection must not be empty.
std::uint64_t choose_reference(std::span<const SessionFrame> frames, std::span<const std::uint64_t> selected,
                               const std::optional<std::vector<std::uint64_t>>& main_field,
                               const ProcessOptions& options) {
  if (options.reference_frame &&
      std::find(selected.begin(), selected.end(), *options.reference_frame) != selected.end()) {
    return *options.reference_frame;
  }
  if (main_field && !main_field->empty()) return best_graded(frames, *main_field);
  return best_graded(frames, selected);
}

// Gives the capture order that the chain rescue follows from neighbour to neighbour. Dates in
// YYYY-MM-DD form sort correctly as text, and equal ones fall back to the index. A single
// unreadable date switches the whole list to index order, because mixing both rules in one
// comparison would not give a consistent ordering.
std::vector<std::uint64_t> time_order(std::span<const SessionFrame> frames, std::span<const std::uint64_t> selected) {
  std::vector<std::uint64_t> order(selected.begin(), selected.end());
  const bool dated =
      std::all_of(order.begin(), order.end(), [&](std::uint64_t i) { return readable_date(frames[i].meta.date_obs); });
  if (dated) {
    std::sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
      const auto& ta = *frames[a].meta.date_obs;
      const auto& tb = *frames[b].meta.date_obs;
      return ta != tb ? ta < tb : a < b;
    });
  } else {
    std::sort(order.begin(), order.end());
  }
  return order;
}

StarFieldOutcome discover_star_fields(std::span<const SessionFrame> frames,
                                      std::span<const std::vector<stars::StarRecord>> star_lists,
                                      std::span<const std::uint64_t> selected, std::uint64_t reference,
                                      std::uint64_t width, std::uint64_t height, bool user_reference,
                                      const std::function<void(std::uint64_t, std::uint64_t)>& progress) {
  using Clock = std::chrono::steady_clock;
  const auto seconds_since = [](Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
  };
  const Clock::time_point started = Clock::now();
  StarFieldOutcome out;
  out.main.reference = reference;
  std::vector<std::uint64_t> others;
  for (const std::uint64_t i : selected) {
    if (i != reference) others.push_back(i);
  }
  std::vector<std::uint64_t> unplaced;
  // A frame that does not match is recorded twice: in refused with its error, and in unplaced as a
  // bare index. The later steps search unplaced for further fields.
  for (auto& [index, match] : fields::match_frames_to_reference(star_lists, reference, others, width, height, progress)) {
    if (match) {
      out.main.members.emplace_back(index, match->transform);
    } else {
      out.refused.emplace_back(index, match.error());
      unplaced.push_back(index);
    }
  }

  // Chain rescue before any other field is looked for: frames a chain
  // through their neighbours links to the reference stay in its field.
  if (!user_reference && chain_rescue_wanted(out.refused.size(), selected.size())) {
    const Clock::time_point chain_started = Clock::now();
    const std::vector<std::uint64_t> order = time_order(frames, selected);
    const std::vector<std::size_t> time(order.begin(), order.end());
    std::map<std::size_t, AffineTransform> registered;
    for (const auto& [index, t] : out.main.members) registered[index] = t;
    // Lists are built for all frames, not just the refused ones, so that positions in it remain
    // frame indices.
    std::vector<stars::StarList> lists(star_lists.size());
    for (std::size_t i = 0; i < lists.size(); ++i) lists[i].stars = star_lists[i];
    const auto chained = chainreg::chain_register(time, reference, lists, registered, width, height);
    FieldChainRescue rescue;
    rescue.refused = out.refused.size();
    std::vector<std::uint8_t> linked(star_lists.size(), 0);
    for (const auto& [index, link] : chained) {
      // A link whose transform leaves too little overlap with the reference is not accepted; the
      // frame stays refused and can still found or join another field.
      if (fields::covered_share(link.transform, width, height) < fields::min_overlap) continue;
      out.main.members.emplace_back(index, link.transform);
      linked[index] = 1;
      ++rescue.linked;
      rescue.settled += link.refined ? 1 : 0;
    }
    // Rescued frames were appended at the end, so the members are put back in frame order. The two
    // erasures that follow keep refused and unplaced in step; a linked frame left in unplaced
    // could end up in a second field.
    std::sort(out.main.members.begin(), out.main.members.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::erase_if(out.refused, [&](const auto& r) { return linked[r.first] != 0; });
    std::erase_if(unplaced, [&](std::uint64_t i) { return linked[i] != 0; });
    out.chain = rescue;
    out.diagnostics.push_back(fmt::format("chain rescue: {} refused, {} linked, {:.1f} s", rescue.refused,
                                          rescue.linked, seconds_since(chain_started)));
  }

  std::vector<StarField> found;
  // Every round takes at least the candidate out of unplaced, so the loop ends even without the
  // round limit. Fewer than 3 frames cannot make a field, as one needs a reference and two
  // members.
  for (int round = 0; round < max_field_rounds && unplaced.size() >= 3; ++round) {
    const std::uint64_t candidate = best_graded(frames, unplaced);
    std::vector<std::uint64_t> rest;
    for (const std::uint64_t i : unplaced) {
      if (i != candidate) rest.push_back(i);
    }
    StarField field;
    field.reference = candidate;
    std::vector<std::uint64_t> left;
    for (auto& [index, match] : fields::match_frames_to_reference(star_lists, candidate, rest, width, height, progress)) {
      if (match) {
        field.members.emplace_back(index, match->transform);
      } else {
        left.push_back(index);
      }
    }
    // On success only the frames that did not match go on to the next round. On failure the
    // candidate alone is set aside, and a single frame that matched it returns to the pool with
    // the rest.
    if (field.members.size() >= 2) {
      found.push_back(std::move(field));
      unplaced = std::move(left);
    } else {
      out.set_aside.push_back(candidate);
      unplaced = std::move(rest);
    }
  }
  // Fields by size, largest first; the reference's field leads among equals.
  std::vector<StarField> all;
  // Copied rather than moved, because out.main is still read below for its size and stays the
  // result when the reference is kept.
  all.push_back(out.main);
  for (auto& f : found) all.push_back(std::move(f));
  std::stable_sort(all.begin(), all.end(),
                   [](const StarField& a, const StarField& b) { return a.members.size() > b.members.size(); });
  std::vector<std::size_t> sizes;
  // The reference is not listed among its own members, hence the 1 added wherever frames of a
  // field are counted.
  for (const auto& f : all) sizes.push_back(f.members.size() + 1);
  out.diagnostics.push_back(
      fmt::format("fields: {:.1f} s, {} fields, sizes {}", seconds_since(started), sizes.size(), sizes));
  const std::size_t own_size = out.main.members.size() + 1;
  // The reference moves only to a strictly larger field, and never when the user chose it. With 5
  // members here and 13 elsewhere, the note speaks of 6 and 14 frames.
  if (!user_reference && all.front().reference != reference) {
    out.notes.push_back(fmt::format(
        "The best frame shares its sky with only {} frames, while {} frames share another pointing, so the reference "
        "is taken from that larger field instead.",
        own_size, all.front().members.size() + 1));
    out.reference = all.front().reference;
    out.main = all.front();
    // These refusals were judged against the old reference and say nothing about the new one. The
    // old reference's field is not lost: it remains in the list and becomes one of the others.
    out.refused.clear();
    // The rescue linked frames to a field that is no longer the run's.
    out.chain.reset();
    all.erase(all.begin());
  } else {
    // A user's reference can lead a smaller field, so its entry may stand anywhere in the list. It
    // is always found, since out.main was put in with this reference.
    all.erase(std::find_if(all.begin(), all.end(), [&](const StarField& f) { return f.reference == reference; }));
    out.reference = reference;
  }
  out.others = std::move(all);
  if (!out.others.empty()) {
    std::size_t in_others = 0;
    for (const auto& f : out.others) in_others += f.members.size() + 1;
    out.notes.push_back(fmt::format(
        "The frames cover {} fields: {} frames share the reference's sky and {} belong to {} other pointing{}, found "
        "from the star patterns themselves. Each field is stacked on its own and the stacks are joined.",
        out.others.size() + 1, out.main.members.size() + 1, in_others, out.others.size(),
        out.others.size() == 1 ? "" : "s"));
  }
  return out;
}

// Counts its own calls and ignores the arguments, since the same callback is handed to several
// matching rounds. The bar follows 50k/(k+n): with n = 10 the tenth call shows 25 percent, and
// further calls approach 50 without passing it. Without a job the call is counted but nothing is
// shown.
void RegistrationProgress::operator()(std::uint64_t /*done*/, std::uint64_t /*total*/) {
  const std::uint64_t k = count_.fetch_add(1) + 1;
  if (job_ == nullptr) return;
  const double kd = static_cast<double>(k);
  const auto percent = static_cast<float>(std::min(100.0 * (kd / 2.0) / (kd + static_cast<double>(n_)), 100.0));
  std::lock_guard lock(job_->status_mutex);
  job_->status.progress = percent;
}

// Loads the reference and calibrates it, repairs its defects, and measures its levels. A bad index
// or a failed load ends with an error; setup mismatches only add lines to the log and the
// warnings.
std::expected<PreparedReference, std::string> read_reference(PreparationContext& preparation, std::uint64_t index,
                                                             TargetKind kind, const ProcessOptions& options,
                                                             std::vector<std::string>& log,
                                                             std::vector<std::string>& warnings) {
  if (index >= preparation.frame_paths.size()) return std::unexpected(std::string("Could not read the reference frame: no such frame"));
  auto loaded = load_frame(preparation.frame_paths[index], preparation.load_options);
  if (!loaded) return std::unexpected(fmt::format("Could not read the reference frame: {}", loaded.error()));
  PreparedReference out;
  out.image = std::move(loaded->image);
  ImageBuf& image = out.image;
  auto& masters = preparation.calibration;
  std::vector<std::string> mismatches;
  calibrate::describe_setup_mismatch(image.width, image.height, image.channels, mismatches, masters.bias, "bias frames");
  calibrate::describe_setup_mismatch(image.width, image.height, image.channels, mismatches, masters.dark, "darks");
  calibrate::describe_setup_mismatch(image.width, image.height, image.channels, mismatches, masters.flat, "flats");
  for (const auto& m : mismatches) {
    log.push_back(m);
    warnings.push_back(m);
  }
  log.push_back(calibration_note(masters));
  // Calibration comes before the pixel repairs, so these judge the corrected values rather than
  // the raw ones.
  if (masters.bias || masters.dark || masters.flat) calibrate_light(image.data, masters);
  (void)cosmetic::repair_fixed_hot_pixels(image);
  if (!preparation.defects.empty()) fixedpattern::remove_fixed_pattern(image, preparation.defects);

  // Only an explicit false turns the ground mask off for a Milky Way target.
  if (kind == TargetKind::milkyWay && options.protect_foreground != false) {
    auto map = nightscape::sky_weight_map(image);
    std::size_t ground = 0;
    for (const float w : map.weights) ground += w < 0.5f ? 1 : 0;
    // The map is used only if it fits the picture, its mean weight is at least 0.3 and below
    // 0.999, and at least 2 percent of the pixels are ground: 480,000 of 24,000,000. Otherwise the
    // picture is measured whole.
    const bool usable = map.width == image.width && map.height == image.height && map.mean >= 0.3f &&
                        map.mean < 0.999f && ground * 50 >= image.plane_size();
    if (usable) {
      // The ground is blanked in a copy, so out.image keeps its foreground. The weights are moved
      // out only after the last channel has used them.
      ImageBuf masked = image.clone();
      for (std::size_t c = 0; c < masked.channels; ++c) nightscape::blank_ground(masked.plane_mut(c), map.weights);
      out.masked = std::move(masked);
      out.ground_mask = std::move(map.weights);
    }
  }
  // masked and ground_mask are set together above, so testing one is enough to dereference both.
  out.stats = out.ground_mask ? level_and_spread_masked(*out.masked, *out.ground_mask) : level_and_spread(image);
  return out;
}

std::string reference_note(const SessionFrame& frame) {
  return fmt::format("Reference frame: {} (quality {:.0f})", frame.file_name, frame.quality.score);
}

// Lists the masters present in a fixed order, so bias and flat without darks give "Calibrated with
// bias, flats."
std::string calibration_note(const calibrate::CalibrationMasters& masters) {
  std::vector<std::string_view> kinds;
  if (masters.bias) kinds.push_back("bias");
  if (masters.dark) kinds.push_back("darks");
  if (masters.flat) kinds.push_back("flats");
  if (kinds.empty()) return "No calibration frames detected. Continuing with light-frame optimization.";
  return fmt::format("Calibrated with {}.", fmt::join(kinds, ", "));
}

}  // namespace nightloom::pipeline
