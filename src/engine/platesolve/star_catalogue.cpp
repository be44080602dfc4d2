/*
 * Turns the packed byte block into an in-memory star table and answers position queries on it. The
 * first call that needs the table expands and checks the block; the outcome, stars or a fault
 * text, then stays in one static object that the accessors read. Queries cut a declination band by
 * binary search, then filter it by magnitude and right ascension. Precession is plain arithmetic
 * and touches none of this state.
 */
#include "engine/platesolve/star_catalogue.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace nightloom::photometric {

namespace {

constexpr double deg_to_rad = 0.017453292519943295;
constexpr std::size_t header_bytes = 8;
constexpr std::size_t record_bytes = 12;

static_assert(std::endian::native == std::endian::little, "the packed block is little-endian");

// Copies through memcpy, so `p` needs no alignment; the caller must ensure that sizeof(T) bytes
// are readable there.
template <class T>
T read_le(const unsigned char* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

struct Loaded {
  std::vector<CatalogueStar> stars;
  std::optional<std::string> fault;
};

// At most one of the two fields is filled: a fault leaves `stars` empty. The language makes
// concurrent first callers wait for the static's initialiser.
const Loaded& loaded() {
  // Immutable once built: the one process-wide table this module keeps.
  static const Loaded table = [] {
    Loaded out;
    const auto block = packed_star_block();
    if (block.empty()) {
      out.fault = "Internal error: this build of the program carries no star catalogue.";
      return out;
    }
    auto expanded = expand_star_block(block);
    if (!expanded) {
      out.fault = std::move(expanded.error());
    } else if (expanded->size() != packed_star_count) {
      // The expansion accepts any count that agrees with the block's size, so the expected total
      // is checked separately here.
      out.fault = fmt::format("Internal error: the packed star catalogue holds {} stars instead of {}.",
                              expanded->size(), packed_star_count);
    } else {
      out.stars = std::move(*expanded);
    }
    return out;
  }();
  return table;
}

}  // namespace

std::expected<std::vector<CatalogueStar>, std::string> expand_star_block(std::span<const unsigned char> block) {
  if (block.size() < header_bytes) {
    return std::unexpected(fmt::format(
        "Internal error: the packed star catalogue is {} bytes, shorter than its header.", block.size()));
  }
  // Widened to 64 bits so that the size computed next cannot wrap, even for the largest 32-bit
  // count. Two records, for instance, give 8 + 12 x 2 = 32 bytes.
  const std::uint64_t count = read_le<std::uint32_t>(block.data() + 4);
  const std::uint64_t expected = header_bytes + record_bytes * count;
  if (block.size() != expected) {
    return std::unexpected(
        fmt::format("Internal error: the packed star catalogue is {} bytes, but its header announces {} stars "
                    "({} bytes).",
                    block.size(), count, expected));
  }
  std::vector<CatalogueStar> stars;
  stars.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const unsigned char* r = block.data() + header_bytes + record_bytes * i;
    // Thousandths become units: a stored 11500 reads as 11.5, and a signed -250 as -0.25.
    stars.push_back({read_le<float>(r), read_le<float>(r + 4),
                     static_cast<float>(read_le<std::uint16_t>(r + 8)) / 1000.0f,
                     static_cast<float>(read_le<std::int16_t>(r + 10)) / 1000.0f});
  }
  return stars;
}

const std::vector<CatalogueStar>& star_catalogue() { return loaded().stars; }

const std::optional<std::string>& star_catalogue_fault() { return loaded().fault; }

std::vector<CatalogueStar> catalogue_stars_near(std::span<const CatalogueStar> catalogue, double ra_deg,
                                                double dec_deg, double radius_deg, float mag_limit) {
  std::vector<CatalogueStar> out;
  const float lo = static_cast<float>(dec_deg - radius_deg);
  const float hi = static_cast<float>(dec_deg + radius_deg);
  // Both searches rely on the declination order; the band includes its two edges.
  const auto first = std::lower_bound(catalogue.begin(), catalogue.end(), lo,
                                      [](const CatalogueStar& s, float v) { return s.dec < v; });
  const auto last = std::upper_bound(first, catalogue.end(), hi,
                                     [](float v, const CatalogueStar& s) { return v < s.dec; });
  // Meridians converge towards the poles, so the RA window widens: radius 1 at declination 60
  // gives 2 degrees. At a pole the 0.001 floor gives 1000, capped to 180, which admits every RA.
  const double half_width =
      std::min(radius_deg / std::max(std::fabs(std::cos(dec_deg * deg_to_rad)), 0.001), 180.0);
  for (auto it = first; it < last; ++it) {
    // Written as a negation so that a NaN magnitude is dropped too.
    if (!(it->mag <= mag_limit)) continue;
    double d = std::fabs(static_cast<double>(it->ra) - ra_deg);
    // Takes the shorter way round: 359.5 against 0.5 differs by 359, hence 1 degree. This needs
    // `ra_deg` within 0 to 360.
    if (d > 180.0) d = 360.0 - d;
    if (d <= half_width) out.push_back(*it);
  }
  return out;
}

std::vector<CatalogueStar> catalogue_stars_near(double ra_deg, double dec_deg, double radius_deg,
                                                float mag_limit) {
  // A failed load gives an empty result, just like a field without stars; `star_catalogue_fault`
  // tells them apart.
  return catalogue_stars_near(star_catalogue(), ra_deg, dec_deg, radius_deg, mag_limit);
}

std::pair<double, double> precess_to_j2000(double ra_deg, double dec_deg, double epoch) {
  // Julian centuries from J2000, negative for earlier epochs; at 2000.0 the three angles vanish
  // and the rotation is the identity.
  const double t = (epoch - 2000.0) / 100.0;
  const double t2 = t * t, t3 = t2 * t;
  const double arcsec = deg_to_rad / 3600.0;
  const double zeta = (2306.2181 * t + 0.30188 * t2 + 0.017998 * t3) * arcsec;
  const double z = (2306.2181 * t + 1.09468 * t2 + 0.018203 * t3) * arcsec;
  const double theta = (2004.3109 * t - 0.42665 * t2 - 0.041833 * t3) * arcsec;
  // P = R3(-z) R2(theta) R3(-zeta) takes J2000 to the epoch; its transpose
  // brings the epoch's position back.
  const double cz = std::cos(zeta), sz = std::sin(zeta);
  const double cZ = std::cos(z), sZ = std::sin(z);
  const double ct = std::cos(theta), st = std::sin(theta);
  const double p[3][3] = {
      {cZ * ct * cz - sZ * sz, -cZ * ct * sz - sZ * cz, -cZ * st},
      {sZ * ct * cz + cZ * sz, -sZ * ct * sz + cZ * cz, -sZ * st},
      {st * cz, -st * sz, ct},
  };
  const double a = ra_deg * deg_to_rad, d = dec_deg * deg_to_rad;
  const double v[3] = {std::cos(d) * std::cos(a), std::cos(d) * std::sin(a), std::sin(d)};
  double r[3];
  // Indexing p[row][i] by column applies the transpose, which for a rotation is the inverse.
  for (int i = 0; i < 3; ++i) r[i] = p[0][i] * v[0] + p[1][i] * v[1] + p[2][i] * v[2];
  double ra = std::atan2(r[1], r[0]) / deg_to_rad;
  if (ra < 0.0) ra += 360.0;
  // Adding 360 to a tiny negative angle can round to exactly 360, which must become 0.
  if (ra >= 360.0) ra -= 360.0;
  // Rounding can push the sine just past 1, where asin would return NaN.
  const double dec = std::asin(std::clamp(r[2], -1.0, 1.0)) / deg_to_rad;
  return {ra, dec};
}

}  // namespace nightloom::photometric
