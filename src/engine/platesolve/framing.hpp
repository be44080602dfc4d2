// Subject location and framing: finds one compact bright subject (a small
// galaxy, nebula or cluster in a wide field) on a reduced, smoothed
// luminance and proposes a crop that centres it and makes it fill more of
// the picture, or says why the picture is left alone.
//
// Input:        any ImageBuf (grey or colour).
// Output:       the subject box in picture pixels; the cropped picture or an
//               unchanged copy with the note for the user.
// Determinism:  the block reduction and the crop copy run on the
//               data-parallel pool, each row written by one task.
// Memory:       the reduced plane and two blur planes (at most ~385 x 385
//               floats each beyond the luminance plane), per call.
// Failure:      none; every refusal is a note.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "imagebuf/imagebuf.hpp"

namespace nightloom::framing {

/// A box in picture pixels: x0, y0 inclusive, x1, y1 exclusive.
struct SubjectBox {
  std::uint64_t x0 = 0;
  std::uint64_t y0 = 0;
  std::uint64_t x1 = 0;
  std::uint64_t y1 = 0;
  friend bool operator==(const SubjectBox&, const SubjectBox&) = default;
};

struct FramingResult {
  ImageBuf image;  ///< the cropped picture, or an unchanged copy
  std::string note;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  float subject_before = 0.0f;  ///< subject area / picture area (0 when not applied)
  float subject_after = 0.0f;   ///< subject area / crop area (0 when not applied)
  bool applied = false;
};

/// The side the luminance is reduced to at most (by whole-number block means).
inline constexpr std::size_t reduced_side = 384;

/// The compact bright subject of the picture, or nothing.
[[nodiscard]] std::optional<SubjectBox> locate_subject(const ImageBuf& image);

/// The crop proposal (never fails; see the notes in the .cpp).
[[nodiscard]] FramingResult suggest_framing(const ImageBuf& image);

/// The crop proposal for a located subject (nothing: no subject).
[[nodiscard]] FramingResult propose_framing(const ImageBuf& image, const std::optional<SubjectBox>& subject);

/// A new picture of the box (clamped to the picture), all channels.
[[nodiscard]] ImageBuf crop_image(const ImageBuf& image, const SubjectBox& box);

}  // namespace nightloom::framing
