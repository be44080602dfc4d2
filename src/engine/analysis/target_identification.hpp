// What a session's frames show, from their metadata alone (no pixels): the
// object name written into the header, a designation in the file name, the
// pointing and the optics, checked against the deep-sky catalogue.
//
// Pure functions of their inputs and of the immutable catalogue; safe from
// any thread. Nothing fails: missing fields switch off the rules that need
// them, and no usable frame gives no target.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/analysis/dso_catalogue.hpp"
#include "engine/analysis/target.hpp"
#include "imagebuf/frame_meta.hpp"

namespace nightloom::target {

/// 2 atan(b * pixel size * max(width, height) / 1000 / (2 focal length)) in
/// degrees, b the binning (at least 1); none without a positive focal length
/// and pixel size.
[[nodiscard]] std::optional<double> field_of_view_deg(const FrameMeta& frame);

/// True when the text names the Sun: its letters and digits contain
/// "sunspot", "solardisc" or "halphasun", or one of its words is "sun",
/// "sol" or "soleil" (so "Sunflower Galaxy" does not).
[[nodiscard]] bool names_sun(std::string_view text);

/// An NGC, IC or Messier designation at a word start of a file name:
/// prefix, an optional " ", "-" or "_", digits not followed by a letter
/// ("Light_NGC-7000_300s.fit" gives "NGC7000"; "M31A.fits" nothing).
[[nodiscard]] std::optional<std::string> parse_designation(std::string_view file_name);

struct ConeMatch {
  const DsoEntry* entry = nullptr;
  double separation_deg = 0.0;
};

/// The catalogue object seen at a pointing: within radius + half its size
/// (1.5 arcminutes for objects without a size). Without a field of view the
/// nearest wins; with one, a score favouring close, large and named objects.
[[nodiscard]] std::optional<ConeMatch> cone_search(double ra_deg, double dec_deg, double radius_deg,
                                                   std::optional<double> fov_deg);

/// The Milky Way target when at least half of the frames were taken with a
/// lens of at most 50 mm (a lens focal length, else an optics focal length
/// of 8 to 50 mm).
[[nodiscard]] std::optional<Target> milky_way_target(std::span<const FrameMeta> frames);

/// The session's target: the Milky Way rule first, then one candidate per
/// frame (Sun, catalogue name and pointing, or the header's own name), the
/// most confident kept, raised by 0.04 (at most 0.99) when four or more
/// frames give it at least half of the votes.
[[nodiscard]] std::optional<Target> identify_target(std::span<const FrameMeta> frames);

}  // namespace nightloom::target
