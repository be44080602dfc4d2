// A session's stacked data given to the service behind the enhancement
// endpoints: the reduction that keeps the stack under 45 MiB, the preview
// JPEG of the finished look, the FITS file, and the upload form.
//
// Divisor:      1 when 4 c w h <= 47,185,920 bytes; else the first of 2, 4,
//               8 with 4 c floor(w/d) floor(h/d) under that; else 16.
// Reduction:    each output sample is the mean of the finite samples of its
//               d x d source block (0 when none is finite); the last w mod d
//               columns and h mod d rows are not used. Rows on the shared
//               pool, sums in a fixed order: the same bits for any thread
//               count. d = 1 is never copied: the FITS writer reads the stack.
// Preview:      the look as 8-bit RGB, longer side at most 1200 (Lanczos-3),
//               JPEG quality 85 without a colour profile.
// File:         "stack.fits" in a fresh mkdtemp folder
//               "nightloom-donate-XXXXXX" inside the private temporary
//               folder, read back whole and removed with its folder on every
//               path (success or failure).
// Upload:       multipart POST "{base}/api/telemetry/donate"; the reply body
//               is never read. A 2xx reply accepts; a failed exchange gives
//               "The upload failed: {}"; any other status
//               "The upload was refused (HTTP {code} {phrase})." with
//               "<unknown status code>" for codes without a standard phrase.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "enhance_client/http_client.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom::donation {

inline constexpr std::uint64_t kStackLimitBytes = 47185920;  // 45 MiB
inline constexpr std::string_view kNoStack = "This session has no stacked image to give.";

/// The divisor d for a w x h stack of c planes.
[[nodiscard]] std::uint32_t divisor(std::uint64_t width, std::uint64_t height, std::uint64_t channels);

/// The block means of `stack` at divisor d > 1 (see above).
[[nodiscard]] ImageBuf reduce(const ImageBuf& stack, std::uint32_t d);

/// "sun", "planetary" or "deepsky".
[[nodiscard]] std::string_view kind_word(const std::optional<std::string>& kind);

/// The preview JPEG of a finished look, or none when it cannot be encoded.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> donation_image(const ImageBuf& picture);

/// "Donated to Nightloom at 1/{d} of the stacked size."
[[nodiscard]] std::string history_line(std::uint32_t d);

/// What the stack file records besides its pixels.
struct StackFacts {
  std::optional<std::string> object;
  std::optional<std::string> telescope;
  std::optional<std::string> camera;
  std::uint64_t frames = 0;
  double exposure_sec = 0.0;
};

/// The bytes of "stack.fits" for `stack` (already reduced by d), written in
/// a private mkdtemp folder under `temp_root` that is removed before this
/// returns; the system's or the writer's sentence otherwise.
[[nodiscard]] std::expected<std::string, std::string> stack_fits_bytes(
    const ImageBuf& stack, std::uint32_t d, const StackFacts& facts, const std::filesystem::path& temp_root);

/// Everything the upload sends.
struct DonationData {
  std::string fits;                    ///< the bytes of stack.fits
  std::optional<std::string> preview;  ///< the bytes of preview.jpg
  StackFacts facts;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t channels = 0;
  std::uint32_t divisor = 1;
};

/// The form's parts in their order; the file bytes move into the form.
[[nodiscard]] std::vector<http::FormPart> upload_form(DonationData data, std::string_view kind);

/// "{code} {phrase}" or "{code} <unknown status code>".
[[nodiscard]] std::string status_text(long status);

/// Sends the donation to "{base}/api/telemetry/donate".
[[nodiscard]] std::expected<void, std::string> upload(const std::string& base, const http::ServiceSettings& settings,
                                                      DonationData data, std::string_view kind,
                                                      std::chrono::milliseconds timeout = std::chrono::seconds(600));

}  // namespace nightloom::donation
