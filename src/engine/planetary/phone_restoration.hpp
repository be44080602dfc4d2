// The learned restoration of a small planet's stack from a phone (or any
// compressed) video: the stack is taken to the camera's own scale, a
// three-plane U-Net restores it there, the answer's sky lift is removed, and
// the answer replaces the stack only when `check_phone_restoration` passes it.
//
// Model:        the file NIGHTLOOM_PHONE_PLANET_MODEL names (a regular file of
//               at most `max_phone_model_bytes`, read afresh on every run),
//               else the packed MODEL_PHONE_PLANET slot. A file that cannot be
//               read or does not parse as a 3-in, 3-out U-Net skips the stage
//               silently; an empty slot with no override skips it with
//               `phone_model_missing_note` (no learned pass is claimed).
//               NIGHTLOOM_PHONE_PLANET_OFF (presence, any value) skips the
//               stage with nothing said.
// Network:      run on tiles of 256 px seen with 48 px margins, origins on
//               multiples of 4, so memory stays bounded; the tiles' inner
//               regions equal one whole-picture pass.
// Refusals:     the stage's own three reasons and the check's; the picture is
//               then unchanged, the note is the set-aside sentence, and the
//               reason is both returned and written into the calling
//               thread's `PHONE_MODEL_REFUSED` (replacing what was there).
// Input:        the working picture (1, 2 or 3 planes) and the upscale (a
//               value below 1, NaN included, counts as 1).
// Determinism:  the same bits for any thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/planetary/phone_check.hpp"
#include "engine/restoration/model_files.hpp"
#include "engine/restoration/network_evaluation.hpp"
#include "imagebuf/imagebuf.hpp"
#include "lib/folders.hpp"

namespace nightloom::planetary {

/// The last refusal reason of the phone restoration on this thread. The
/// finishing chain empties it before the stage; the stack job takes it after.
extern thread_local std::optional<std::string> PHONE_MODEL_REFUSED;

/// Empties the calling thread's slot and returns what it held.
[[nodiscard]] std::optional<std::string> take_phone_model_refused();

/// The largest override file read: the byte image of an 11-layer U-Net with
/// 256 channels everywhere. Anything bigger is not a phone model of ours.
inline constexpr std::uint64_t max_phone_model_bytes = 25'963'616;

inline constexpr std::string_view phone_too_small_message = "the picture is too small";
inline constexpr std::string_view phone_no_level_message = "the body has no level to measure";
inline constexpr std::string_view phone_not_a_number_message = "the model gave a value that is not a number";

/// The set-aside sentence for a refusal reason.
[[nodiscard]] std::string phone_set_aside_note(std::string_view reason);

/// Sizes of one run: the camera-scale picture, the padded network planes and
/// the border ring's margin.
struct PhoneGeometry {
  std::size_t camera_width = 0;
  std::size_t camera_height = 0;
  std::size_t padded_width = 0;
  std::size_t padded_height = 0;
  std::size_t ring = 0;
};

/// The geometry of a `width` x `height` working picture at `upscale`.
[[nodiscard]] PhoneGeometry phone_geometry(std::size_t width, std::size_t height, float upscale);

enum class PhoneOutcome : std::uint8_t {
  off,      ///< NIGHTLOOM_PHONE_PLANET_OFF: nothing said
  skipped,  ///< no model (override unreadable or not a phone U-Net, or no packed one): nothing said
  applied,  ///< the picture was replaced; `note` is the check's note
  refused,  ///< the picture is unchanged; `note` is the set-aside sentence
};

struct PhoneRestoration {
  PhoneOutcome outcome = PhoneOutcome::off;
  /// The sentence for the chain (empty for off and skipped).
  std::string note;
  /// The refusal reason (refused only).
  std::optional<std::string> refused;
  /// The check's measures (applied only).
  std::optional<PhoneCheck> check;
};

/// The model the stage would use now, or why there is none.
struct PhoneModelChoice {
  PhoneOutcome outcome = PhoneOutcome::off;  ///< off, skipped, or applied for "have a model"
  std::optional<learned::Model> model;
};
[[nodiscard]] PhoneModelChoice choose_phone_model(const EnvLookup& env = process_environment());

/// The stage with its model chosen from the environment.
[[nodiscard]] PhoneRestoration restore_phone_planet(ImageBuf& picture, float upscale,
                                                    const EnvLookup& env = process_environment());

/// The stage with a model in hand (a 3-in, 3-out U-Net); the environment is
/// read only for the check's diagnostics.
[[nodiscard]] PhoneRestoration restore_phone_planet(ImageBuf& picture, float upscale,
                                                    const learned::Model& model,
                                                    const EnvLookup& env = process_environment());

/// The U-Net over three padded planes of `width` x `height` (multiples of 4)
/// on 256 px tiles with 48 px margins; equal to one whole-picture
/// `unet_forward` within 1e-6.
[[nodiscard]] learned::Evaluated phone_network_tiled(const learned::Model& model,
                                                     const learned::Planes& planes, std::size_t width,
                                                     std::size_t height);

}  // namespace nightloom::planetary
