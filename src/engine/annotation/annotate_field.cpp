// Field annotation: catalogue objects and stars of a solved picture turned
// into ranked, thinned label records.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "engine/annotation/annotation.hpp"
#include "engine/annotation/dso_shapes.hpp"

namespace nightloom::annotate {

namespace {

constexpr double deg_to_rad = 0.017453292519943295;
constexpr double rad_to_deg = 57.29577951308232;
constexpr std::string_view separator = " \u00b7 ";

/// min(max(v, lo), hi): where the bounds cross (a tiny picture) the upper
/// bound wins instead of leaving the result undefined.
float bounded(float v, float lo, float hi) noexcept { return std::fmin(std::fmax(v, lo), hi); }

/// Picture pixel of a projected point through the inverted transform.
struct Placer {
  const SkyProjection& projection;
  // Inverse of the linear part row by row, then the translation, which place subtracts before
  // multiplying.
  float i11, i12, i21, i22, t1, t2;

  [[nodiscard]] std::optional<std::array<float, 2>> place(double ra_deg, double dec_deg) const noexcept {
    const auto p = project_to_pixel(projection, ra_deg, dec_deg);
    if (!p) return std::nullopt;
    const float px = static_cast<float>(p->first) - t1;
    const float py = static_cast<float>(p->second) - t2;
    return std::array<float, 2>{i11 * px + i12 * py, i21 * px + i22 * py};
  }
};

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

/// Whether a common name is a designation worth listing: "M" with only
/// digits after it, or a name starting with "NGC" or "IC".
bool is_listed_designation(std::string_view name) {
  const std::string up = ascii_upper(name);
  if (up.starts_with("NGC") || up.starts_with("IC")) return true;
  if (!up.starts_with('M')) return false;
  return std::all_of(up.begin() + 1, up.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string_view> kind_word(TargetKind kind) noexcept {
  switch (kind) {
    case TargetKind::nebula: return "nebula";
    case TargetKind::planetaryNebula: return "planetary nebula";
    case TargetKind::supernovaRemnant: return "supernova remnant";
    case TargetKind::galaxy: return "galaxy";
    case TargetKind::globularCluster: return "globular cluster";
    case TargetKind::openCluster: return "open cluster";
    default: return std::nullopt;
  }
}

// An id "M31" with common names "NGC 224" and "Andromeda Galaxy" and kind galaxy gives the parts
// M31, NGC 224 and galaxy. Only the first two common names are examined.
std::string deep_sky_sublabel(const target::DsoEntry& e) {
  std::vector<std::string_view> listed{e.id};
  const std::size_t examined = std::min<std::size_t>(e.common_names.size(), 2);
  for (std::size_t i = 0; i < examined; ++i) {
    const std::string& name = e.common_names[i];
    if (!is_listed_designation(name)) continue;
    const bool seen =
        std::any_of(listed.begin(), listed.end(), [&](std::string_view d) { return equal_ignoring_ascii_case(d, name); });
    if (!seen) listed.push_back(name);
  }
  std::string out;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (i > 0) out += separator;
    out += listed[i];
  }
  if (const auto word = kind_word(e.kind)) {
    out += separator;
    out += *word;
  }
  return out;
}

// Decided by the display name, not the id: an entry whose name carries none of the three prefixes
// follows the other_catalogues switch.
bool group_enabled(const target::DsoEntry& e, const AnnotationOptions& o) {
  const std::string name = ascii_upper(trim_unicode_white_space(e.name));
  if (has_designation_prefix(name, "M")) return o.messier;
  if (has_designation_prefix(name, "NGC")) return o.ngc;
  if (has_designation_prefix(name, "IC")) return o.ic;
  return o.other_catalogues;
}

// The id is tried first, then each common name with its spaces removed ("NGC 224" becomes
// "NGC224"); the first hit wins.
std::optional<DsoShape> shape_of(const target::DsoEntry& e) {
  if (auto s = shape_for(e.id)) return s;
  for (const std::string& name : e.common_names) {
    std::string key;
    key.reserve(name.size());
    for (const char c : name) {
      if (c != ' ') key += c;
    }
    if (auto s = shape_for(key)) return s;
  }
  return std::nullopt;
}

// Each upper bound is exclusive, so 0.3 is already "white". NaN would fall through to "red", hence
// the finite check before the call.
std::string_view colour_word(float c) noexcept {
  if (c < 0.0f) return "blue";
  if (c < 0.3f) return "blue-white";
  if (c < 0.6f) return "white";
  if (c < 0.9f) return "yellow-white";
  if (c < 1.4f) return "orange";
  return "red";
}

/// Key whose integer order is the IEEE total order of the float.
std::int32_t total_order_key(float v) noexcept {
  // Negative floats grow in magnitude as their bits grow, so the low 31 bits are flipped to
  // reverse them: -2 then sorts below -1, and -0 gets the key -1, just below the 0 of +0.
  const auto bits = std::bit_cast<std::int32_t>(v);
  return bits < 0 ? (bits ^ 0x7FFFFFFF) : bits;
}

std::size_t code_point_count(std::string_view s) noexcept {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so a two-byte letter
  // counts once.
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

float distance(const Annotation& a, const Annotation& b) noexcept {
  return std::hypot(a.x - b.x, a.y - b.y);
}

struct Box {
  float left, right, top, bottom;
  [[nodiscard]] bool overlaps(const Box& o) const noexcept {
    return left < o.right && o.left < right && top < o.bottom && o.top < bottom;
  }
};

}  // namespace

FieldCatalogues program_catalogues() {
  return FieldCatalogues{target::dso_catalogue(), photometric::star_catalogue()};
}

std::expected<AnnotationResult, std::string> annotate_field(std::uint64_t width, std::uint64_t height,
                                                            const PlateSolution& solution,
                                                            const AffineTransform& transform,
                                                            const SkyProjection& projection,
                                                            const AnnotationOptions& options) {
  return annotate_field(width, height, solution, transform, projection, options, program_catalogues());
}

// Candidates from both catalogues are gathered first, then ranked, and the later steps depend on
// that ranking: duplicates keep the higher entry, larger objects claim their circles first, and
// labels are placed in rank order. Marker sizes must be final before the label step, which reads
// radii and ellipse angles to choose positions. The only error returned is for a transform that
// cannot be inverted.
std::expected<AnnotationResult, std::string> annotate_field(std::uint64_t width, std::uint64_t height,
                                                            const PlateSolution& solution,
                                                            const AffineTransform& transform,
                                                            const SkyProjection& projection,
                                                            const AnnotationOptions& options,
                                                            const FieldCatalogues& catalogues) {
  // 1. The inverse of the picture -> projection-frame transform. A NaN
  //    determinant is refused like a zero one.
  const float det = transform.a * transform.d - transform.b * transform.c;
  if (!(std::fabs(det) >= 1e-12f)) return std::unexpected(std::string("The plate solution could not be inverted."));
  // The inverse of [a b; c d] is [d -b; -c a] / det; the initialisers follow the order of Placer's
  // fields, and the translation is passed as it stands.
  const Placer placer{projection,       transform.d / det, -transform.b / det, -transform.c / det,
                      transform.a / det, transform.tx,      transform.ty};

  // 2. Scales.
  const auto w = static_cast<float>(width);
  const auto h = static_cast<float>(height);
  const float L = std::max(w, h);
  const float S = std::min(w, h);
  // Degrees per pixel: 1.8 arcseconds give 0.0005, so a picture 4000 pixels long spans 2 degrees
  // and r0 is 1.6. The factor 0.8 exceeds the 0.71 of a square's half diagonal, so a search from
  // the picture's centre reaches the corners.
  const double p = solution.pixel_scale / 3600.0;
  const double field_deg = p * static_cast<double>(std::max(width, height));
  const double r0 = 0.8 * field_deg;
  const float u = L / 900.0f;

  std::vector<Annotation> records;

  // 3. Deep-sky objects.
  if (options.deep_sky) {
    const double dec0 = solution.dec_deg;
    const double ra0 = solution.ra_deg;
    const double cos_dec0 = std::cos(dec0 * deg_to_rad);
    for (const target::DsoEntry& e : catalogues.deep_sky) {
      const double ra = e.ra_deg, dec = e.dec_deg, size = e.size_arcmin;
      // Written so that NaN fails every test: such a row is left out.
      // A size past the f32 range would rank the row at infinity.
      if (!(std::fabs(dec - dec0) <= r0 + 1.0) || !std::isfinite(ra) || !std::isfinite(static_cast<float>(size)))
        continue;
      // Haversine separation, with asin's argument capped at 1 against rounding. It is never
      // smaller than the declination difference, so the cheap cut above loses no row that the
      // exact test would keep.
      const double sd = std::sin((dec - dec0) * deg_to_rad / 2.0);
      const double sa = std::sin((ra - ra0) * deg_to_rad / 2.0);
      const double hav = sd * sd + std::cos(dec * deg_to_rad) * cos_dec0 * sa * sa;
      const double d = 2.0 * std::asin(std::min(1.0, std::sqrt(hav))) * rad_to_deg;
      if (!(d <= r0)) continue;
      if (!group_enabled(e, options)) continue;
      const auto at = placer.place(ra, dec);
      if (!at) continue;
      const auto [x, y] = *at;
      const bool sized = size > 0.0;
      // Size in arcminutes to a radius in pixels: 60 arcminutes at 0.0005 degrees per pixel give
      // 1000.
      const float r = sized ? static_cast<float>(size / 60.0 / p * 0.5) : 0.0f;
      // A centre may lie outside the picture, since a large object can still reach into it: with L
      // 4000 and r 1000 the margin is 1200 pixels.
      const float m = sized ? 0.1f * L + 0.8f * r : 0.1f * L;
      if (!(x >= -m && x <= w + m && y >= -m && y <= h + m)) continue;

      Annotation a;
      a.kind = AnnotationKind::deep_sky;
      a.x = x;
      a.y = y;
      // At r 1000 in a 4000 x 3000 picture the sum exceeds 1200, so the cap S / 4 sets 750.
      const float circle = sized ? bounded(12.0f * u + 1.2f * r, 14.0f, S / 4.0f)
                                 : bounded(12.0f * u + 16.8f, 14.0f, S / 4.0f);
      a.radius = circle;
      if (sized) {
        if (const auto shape = shape_of(e)) {
          const float major = bounded(1.2f * r, 14.0f, 0.45f * S);
          const double pa = static_cast<double>(shape->position_angle_deg) * deg_to_rad;
          // A second point 0.02 degrees away along the position angle (0 towards growing
          // declination, 90 towards growing right ascension) shows the axis direction in the
          // picture, including rotation and mirroring. Dividing by cos(dec) offsets the
          // convergence of the meridians, with a floor near the poles.
          const double ra2 = ra + 0.02 * std::sin(pa) / std::max(std::cos(dec * deg_to_rad), 1e-6);
          const double dec2 = dec + 0.02 * std::cos(pa);
          if (const auto second = placer.place(ra2, dec2)) {
            const float dx = (*second)[0] - x;
            const float dy = (*second)[1] - y;
            // A step too short or not finite has no usable direction; the marker then stays the
            // plain circle set above.
            if (!(std::fabs(dx) < 0.001f && std::fabs(dy) < 0.001f) && std::isfinite(dx) && std::isfinite(dy)) {
              a.angle_deg = static_cast<float>(std::atan2(dy, dx) * rad_to_deg);
              const float ratio = std::clamp(shape->minor_arcmin / static_cast<float>(size), 0.05f, 1.0f);
              a.minor_radius = std::max(major * ratio, 10.0f);
              a.radius = major;
            }
          }
        }
      }
      a.label = e.name;
      a.sublabel = deep_sky_sublabel(e);
      // Stars score 20 minus magnitude, so the added 100 ranks deep-sky objects ahead of them: 60
      // arcminutes score 160, a star of magnitude 5 scores 15.
      a.priority = static_cast<float>(size) + 100.0f;
      records.push_back(std::move(a));
    }
  }

  // 4. Stars.
  if (options.stars && std::isfinite(r0)) {
    const auto stars = photometric::catalogue_stars_near(catalogues.stars, solution.ra_deg, solution.dec_deg, r0,
                                                         options.star_limit_mag);
    for (const photometric::CatalogueStar& s : stars) {
      if (!std::isfinite(s.mag) || !std::isfinite(s.colour)) continue;
      const auto at = placer.place(s.ra, s.dec);
      if (!at) continue;
      const auto [x, y] = *at;
      if (!(x >= 0.0f && x <= w && y >= 0.0f && y <= h)) continue;
      Annotation a;
      a.kind = AnnotationKind::star;
      a.label = fmt::format("mag {:.1f}", s.mag);
      a.sublabel = std::string(colour_word(s.colour));
      a.x = x;
      a.y = y;
      a.radius = 9.0f;
      a.priority = 20.0f - s.mag;
      records.push_back(std::move(a));
    }
  }

  // 5. Rank, largest priority first; equal ones keep the order made.
  std::stable_sort(records.begin(), records.end(), [](const Annotation& a, const Annotation& b) {
    // Comparing integer keys keeps the ordering strict and consistent even for a NaN priority,
    // which a plain float comparison would not.
    return total_order_key(a.priority) > total_order_key(b.priority);
  });

  // 6. Duplicates: the same label again within the larger radius.
  {
    std::vector<Annotation> kept;
    kept.reserve(records.size());
    // The keys are views of labels inside records, so nothing may be moved out of records until
    // the last lookup; hence drops are only flagged here and the moves wait for the second loop.
    std::unordered_map<std::string_view, std::vector<std::size_t>> by_label;
    std::vector<bool> drop(records.size(), false);
    for (std::size_t i = 0; i < records.size(); ++i) {
      const Annotation& a = records[i];
      auto& same = by_label[a.label];
      const bool duplicate = std::any_of(same.begin(), same.end(), [&](std::size_t j) {
        return distance(a, records[j]) <= std::max(a.radius, records[j].radius);
      });
      if (duplicate) {
        drop[i] = true;
      } else {
        same.push_back(i);
      }
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (!drop[i]) kept.push_back(std::move(records[i]));
    }
    records = std::move(kept);
  }

  // 7. Crowded centres: an object inside a larger one's circle becomes a marker.
  const float q = std::max(10.0f * u, 10.0f);
  {
    struct Circle {
      float x, y, r;
    };
    // Filled in rank order; an object reduced to a marker adds no circle and so hides nothing
    // itself.
    std::vector<Circle> circles;
    for (Annotation& a : records) {
      if (a.kind != AnnotationKind::deep_sky) continue;
      const bool inside = std::any_of(circles.begin(), circles.end(),
                                      [&](const Circle& c) { return std::hypot(a.x - c.x, a.y - c.y) < c.r; });
      if (inside) {
        a.radius = q;
        a.minor_radius.reset();
        a.angle_deg.reset();
      } else {
        circles.push_back({a.x, a.y, std::max(a.radius, a.minor_radius.value_or(0.0f))});
      }
    }
  }

  // 8. Overlapping markers shrink towards each other, never below 2q.
  {
    // Pointers into records hold because this step neither adds nor removes entries.
    std::vector<Annotation*> big;
    for (Annotation& a : records) {
      if (a.kind == AnnotationKind::deep_sky && a.radius > q) big.push_back(&a);
    }
    const auto shrink = [q](Annotation& a, float f) {
      const float old_r = a.radius;
      // The outer min keeps a radius that already lies under 2q from growing.
      const float new_r = std::min(std::max(f * old_r, 2.0f * q), old_r);
      a.radius = new_r;
      if (a.minor_radius) a.minor_radius = std::max(*a.minor_radius * new_r / old_r, 10.0f);
    };
    for (std::size_t i = 0; i < big.size(); ++i) {
      for (std::size_t j = i + 1; j < big.size(); ++j) {
        Annotation& a = *big[i];
        Annotation& b = *big[j];
        const float d = distance(a, b);
        const float s = a.radius + b.radius;
        if (!(d < s)) continue;
        // Radii 60 and 40 at a distance of 50 give f = 0.5 and shrink to 30 and 20, which just
        // touch when q is 10. Later pairs see the shrunken radii.
        const float f = d / s;
        shrink(a, f);
        shrink(b, f);
      }
    }
  }

  // 9. Label boxes; a star whose marker or label would cover another label goes.
  {
    const float k = std::max(u, 0.35f);
    const float t = 13.0f * k;
    std::vector<Box> boxes;
    std::vector<Annotation> kept;
    kept.reserve(records.size());
    const auto hits = [&](const Box& b) {
      return std::any_of(boxes.begin(), boxes.end(), [&](const Box& o) { return b.overlaps(o); });
    };
    for (Annotation& a : records) {
      // Reckons 0.6 t of width per character: at t = 13 ten characters give a half width of 39.
      const float hw = 0.3f * t * static_cast<float>(code_point_count(a.label));
      // A label as wide as the picture is centred, because clamp needs its lower bound not above
      // the upper one.
      const float cx = 2.0f * hw + 4.0f * k >= w ? w / 2.0f : std::clamp(a.x, 2.0f * k + hw, w - 2.0f * k - hw);
      float e;
      if (a.minor_radius && a.angle_deg) {
        const float th = *a.angle_deg * static_cast<float>(deg_to_rad);
        // Half the height of the rotated ellipse: the minor radius at 0 degrees, the major one at
        // 90.
        e = std::hypot(a.radius * std::sin(th), *a.minor_radius * std::cos(th));
      } else {
        e = std::max(a.radius, 6.0f * k);
      }
      float yl;
      // Tall markers carry the label inside their top edge; others have it above, then below if it
      // would cross the top, and at yl = t if below leaves the picture too.
      if (e > 3.5f * t) {
        yl = a.y - e + 1.4f * t;
      } else {
        yl = a.y - e - 4.0f * k;
        if (yl < t) {
          yl = a.y + e + t + 4.0f * k;
          if (yl >= h) yl = t;
        }
      }
      const Box label{cx - hw, cx + hw, yl - t, yl + 0.3f * t};
      if (a.kind == AnnotationKind::star) {
        const float half = std::max(a.radius, 6.0f * k);
        const Box marker{a.x - half, a.x + half, a.y - half, a.y + half};
        // A deep-sky label is kept whatever it covers and, ranking ahead, is in place before stars
        // are tested. A rejected star leaves no box, so it blocks no later one.
        if (hits(label) || hits(marker)) continue;
        boxes.push_back(marker);
      }
      boxes.push_back(label);
      kept.push_back(std::move(a));
    }
    records = std::move(kept);
  }

  // 10. At most maxLabels.
  if (records.size() > options.max_labels) records.resize(static_cast<std::size_t>(options.max_labels));

  // 11. The note.
  const auto deep = static_cast<std::size_t>(std::count_if(
      records.begin(), records.end(), [](const Annotation& a) { return a.kind == AnnotationKind::deep_sky; }));
  // Only two kinds are created here, so the rest are stars; counted after the cut, the note
  // matches what is returned.
  const std::size_t others = records.size() - deep;
  AnnotationResult out;
  out.note = fmt::format("Field is {:.2f}\u00b0 across at {:.2f}\u2033 per pixel. Labelled {} catalogued object{} and {} star{}.",
                         field_deg, solution.pixel_scale, deep, deep == 1 ? "" : "s", others, others == 1 ? "" : "s");
  out.annotations = std::move(records);
  out.solution = solution;
  out.field_deg = field_deg;
  return out;
}

}  // namespace nightloom::annotate
