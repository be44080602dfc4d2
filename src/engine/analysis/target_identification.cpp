/*
 * Turns frame metadata into one identified target, with a confidence that reflects how well the
 * clues agree. identify_target lets the wide-lens rule decide first; otherwise each frame goes
 * through frame_candidate, which tries Sun words, then a catalogue name, the pointing and finally
 * the raw header name, and the candidates compete by confidence and are counted by id. Nothing is
 * kept between calls; cone matches point into the catalogue, and their fields are copied into a
 * Target before identify_target returns.
 */
#include "engine/analysis/target_identification.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <numbers>

#include "util/numeric.hpp"
#include "util/text.hpp"

namespace nightloom::target {
namespace {

constexpr double kDeg = std::numbers::pi / 180.0;

bool is_alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

Target from_entry(const DsoEntry& e, float confidence, std::string source,
                  std::optional<double> separation_arcmin) {
  return Target{e.id, e.name, e.kind, confidence, std::move(source), separation_arcmin};
}

// Closeness weighs at most 0.2, size 0.55 and a name 0.25, so a big named object can beat a nearer
// small one. A 60 arcminute object in a 2 degree field earns 0.275 for size. fov must be positive,
// which cone_search checks before calling.
double cone_score(const DsoEntry& e, double sep, double window, double fov) {
  const double closeness = 1.0 - num::clamp(sep / std::max(window, 0.000001), 0.0, 1.0);
  const double size_term =
      e.size_arcmin > 0 ? std::min(e.size_arcmin / 60.0 / fov, 1.0) * 0.55 : 0.0;
  const double name_term = (!e.common_names.empty() || e.name != e.id) ? 0.25 : 0.0;
  return closeness * 0.2 + size_term + name_term;
}

bool is_solar_system_name(std::string_view key) {
  static constexpr std::array<std::string_view, 10> kBodies = {
      "MOON", "MARS", "SUN", "VENUS", "PLUTO", "SATURN", "URANUS", "MERCURY", "JUPITER", "NEPTUNE"};
  return std::find(kBodies.begin(), kBodies.end(), key) != kBodies.end();
}

std::optional<Target> frame_candidate(const FrameMeta& f) {
  const std::optional<double> fov = field_of_view_deg(f);
  // Sun: the object name first, then the file name.
  for (const std::string* text : {f.object ? &*f.object : nullptr, &f.file_name}) {
    if (text == nullptr || text->empty()) continue;
    if (names_sun(*text)) {
      return Target{"sun", "Sun", TargetKind::sun, 0.9f, "named in the file", std::nullopt};
    }
  }
  const DsoEntry* named = nullptr;
  if (f.object) named = catalogue_id(*f.object);
  // The file name is parsed only when the header name found no catalogue entry.
  if (named == nullptr && !f.file_name.empty()) {
    if (const auto d = parse_designation(f.file_name)) named = catalogue_id(*d);
  }
  std::optional<ConeMatch> cone;
  double radius = 0.5;
  if (f.ra_deg && f.dec_deg) {
    radius = fov ? *fov / 2.0 : 0.5;
    cone = cone_search(*f.ra_deg, *f.dec_deg, radius, fov);
  }
  // Agreement of name and pointing scores highest; a pointing that finds another object lowers a
  // name to 0.8, below the 0.9 of a name with no pointing match to test it.
  if (named != nullptr && cone && cone->entry->id == named->id) {
    return from_entry(*named, 0.98f, "FITS object name confirmed by pointing coordinates",
                      cone->separation_deg * 60.0);
  }
  if (named != nullptr && cone) return from_entry(*named, 0.8f, "FITS object name", std::nullopt);
  if (named != nullptr) return from_entry(*named, 0.9f, "FITS object name", std::nullopt);
  if (cone) {
    const DsoEntry& e = *cone->entry;
    const double sep = cone->separation_deg;
    // Reach is the search radius plus half the object's size in degrees. Radius 0.5 and size 60
    // arcminutes give 1.0, so a separation of 0.5 yields 0.45 + 0.45 * 0.5 = 0.675.
    const double reach = std::max(radius + e.size_arcmin / 120.0, 0.000001);
    double confidence = 0.45 + 0.45 * (1.0 - num::clamp(sep / reach, 0.0, 1.0));
    confidence = num::clamp(confidence, 0.4, 0.95);
    return from_entry(e, static_cast<float>(confidence), "matched from pointing coordinates",
                      sep * 60.0);
  }
  if (f.object) {
    const std::string trimmed(text::trim(*f.object));
    if (!trimmed.empty()) {
      const TargetKind kind = is_solar_system_name(normalise_object_name(trimmed))
                                  ? TargetKind::solarSystem
                                  : TargetKind::unknown;
      return Target{trimmed,     trimmed, kind, 0.85f, "FITS object name (not in catalogue)",
                    std::nullopt};
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<double> field_of_view_deg(const FrameMeta& frame) {
  if (!frame.focal_length_mm || !frame.pixel_size_um) return std::nullopt;
  const double focal = *frame.focal_length_mm;
  const double pixel = *frame.pixel_size_um;
  // Negated comparisons also turn away NaN.
  if (!(focal > 0) || !(pixel > 0)) return std::nullopt;
  const double binning =
      frame.binning ? static_cast<double>(std::max<std::int64_t>(*frame.binning, 1)) : 1.0;
  const double side = static_cast<double>(std::max(frame.width, frame.height));
  // Micrometres over 1000 give the sensor side in millimetres: 5000 pixels of 4 um are 20 mm,
  // which at 1000 mm focal length spans about 1.15 degrees.
  return 2.0 * std::atan(binning * pixel * side / 1000.0 / (2.0 * focal)) / kDeg;
}

bool names_sun(std::string_view text) {
  std::string reduced;
  for (const char c : text) {
    if (is_alnum(c)) reduced.push_back(lower(c));
  }
  if (reduced.empty()) return false;
  // Phrases are searched with separators removed, so "Solar Disc" and "solar_disc" both match; the
  // single words below need their boundaries and are tested on the original text.
  for (const std::string_view phrase : {"sunspot", "solardisc", "halphasun"}) {
    if (reduced.find(phrase) != std::string::npos) return true;
  }
  std::string word;
  const auto is_sun_word = [&] { return word == "sun" || word == "sol" || word == "soleil"; };
  for (const char c : text) {
    if (is_alnum(c)) {
      word.push_back(lower(c));
      continue;
    }
    if (is_sun_word()) return true;
    word.clear();
  }
  // The last word has no separator after it to trigger the test in the loop.
  return is_sun_word();
}

std::optional<std::string> parse_designation(std::string_view file_name) {
  std::string up(file_name);
  for (char& c : up) c = upper(c);
  const std::string_view s = up;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An underscore is not alphanumeric, so a designation may follow one, while the M inside a
    // longer word is passed over.
    if (i > 0 && is_alnum(s[i - 1])) continue;
    for (const std::string_view prefix : {"NGC", "IC", "M"}) {
      if (s.substr(i, prefix.size()) != prefix) continue;
      std::size_t j = i + prefix.size();
      if (j < s.size() && (s[j] == ' ' || s[j] == '-' || s[j] == '_')) ++j;
      const std::size_t digits = j;
      while (j < s.size() && is_digit(s[j])) ++j;
      if (j == digits) continue;
      if (j < s.size() && is_alpha(s[j])) continue;
      return std::string(prefix) + std::string(s.substr(digits, j - digits));
    }
  }
  return std::nullopt;
}

std::optional<ConeMatch> cone_search(double ra_deg, double dec_deg, double radius_deg,
                                     std::optional<double> fov_deg) {
  const bool scoring = fov_deg && *fov_deg > 0;
  const double dec = dec_deg * kDeg;
  const double cos_dec = std::cos(dec);
  std::optional<ConeMatch> best;
  for (const DsoEntry& e : dso_catalogue()) {
    if (std::abs(e.dec_deg - dec_deg) > radius_deg + 2.0) continue;
    const double dec_e = e.dec_deg * kDeg;
    // Haversine form, accurate at the small separations that matter here; the cap at 1 keeps
    // rounding from pushing asin out of its domain.
    const double s1 = std::sin((dec_e - dec) / 2.0);
    const double s2 = std::sin((e.ra_deg * kDeg - ra_deg * kDeg) / 2.0);
    const double h = s1 * s1 + cos_dec * std::cos(dec_e) * s2 * s2;
    const double sep = 2.0 * std::asin(std::min(1.0, std::sqrt(h))) / kDeg;
    const double window = radius_deg + (e.size_arcmin > 0 ? e.size_arcmin / 120.0 : 0.025);
    if (sep > window) continue;
    if (!best) {
      best = ConeMatch{&e, sep};
    } else if (!scoring) {
      if (sep < best->separation_deg) best = ConeMatch{&e, sep};
    } else if (cone_score(e, sep, window, *fov_deg) >
               cone_score(*best->entry, best->separation_deg, window, *fov_deg)) {
      best = ConeMatch{&e, sep};
    }
  }
  return best;
}

std::optional<Target> milky_way_target(std::span<const FrameMeta> frames) {
  std::vector<double> wide;
  for (const FrameMeta& f : frames) {
    // A positive lens focal length settles the frame even when it is too long; the optics value is
    // read only without one.
    if (f.lens_focal_mm && *f.lens_focal_mm > 0) {
      if (*f.lens_focal_mm <= 50) wide.push_back(*f.lens_focal_mm);
    } else if (f.focal_length_mm && *f.focal_length_mm >= 8 && *f.focal_length_mm <= 50) {
      wide.push_back(*f.focal_length_mm);
    }
  }
  // At least one frame, and at least half of them wide, means wide is not empty, so the index
  // below is valid.
  if (frames.empty() || 2 * wide.size() < frames.size()) return std::nullopt;
  const double focal = wide[wide.size() / 2];
  return Target{"milkyway",
                "Milky Way",
                TargetKind::milkyWay,
                0.6f,
                fmt::format("taken with a {:.0f} mm lens", focal),
                std::nullopt};
}

std::optional<Target> identify_target(std::span<const FrameMeta> frames) {
  if (auto mw = milky_way_target(frames)) return mw;
  std::map<std::string, std::size_t> votes;
  std::optional<Target> best;
  for (const FrameMeta& f : frames) {
    auto candidate = frame_candidate(f);
    if (!candidate) continue;
    // The vote is counted before the candidate may be moved from, and the strict comparison lets
    // the earliest frame win ties.
    ++votes[candidate->id];
    if (!best || candidate->confidence > best->confidence) best = std::move(candidate);
  }
  if (!best) return std::nullopt;
  const std::size_t n = frames.size();
  if (n >= 4 && votes[best->id] >= n / 2) {
    // The cap matters for a confirmed name: 0.98 would otherwise reach 1.02.
    best->confidence = std::min(best->confidence + 0.04f, 0.99f);
  }
  return best;
}

}  // namespace nightloom::target
