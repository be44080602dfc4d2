// Transient light: light that came and went during a session (a passing
// cloud, a moving light dome) reaches some frames and not others, and part
// of it lands in the stack. The check compares the stack's coarse block
// levels with the frames' median sky, block by block, and when the departure
// is both large (>= 1 % of the sky level) and significant (>= 10 block-noise
// units) subtracts its smooth map from the stack.
//
// block_levels:          robust levels of side x side blocks (every second row
//                        and column; finite non-zero samples; upper median;
//                        NaN when fewer than half the visited samples count).
// detect_transient_light: needs at least 8 frame grids of at least 8 x 8
//                        blocks matching the stack; otherwise nothing is
//                        measured and the stack is untouched. Changes the
//                        stack in place only when it reports `corrected`.
//                        Zero and undefined pixels are never changed.
// Determinism:           bit-identical for any thread count (blocks and rows
//                        are independent; every sum runs in a fixed order).
// Never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "imagebuf/imagebuf.hpp"

namespace nightloom::transient {

/// Frames needed before the check is made.
inline constexpr std::size_t min_frames = 8;
/// Blocks needed along each axis.
inline constexpr std::uint64_t min_blocks_per_axis = 8;
/// Smallest departure corrected, as a share of the sky level.
inline constexpr float min_amplitude = 0.01f;
/// Smallest departure corrected, in units of its block noise.
inline constexpr float min_significance = 10.0f;

struct BlockLevels {
  std::vector<std::vector<float>> levels;  ///< per plane, bx*by levels, block (i, j) at j*bx + i
  std::uint64_t planes = 0;
  std::uint64_t bx = 0;
  std::uint64_t by = 0;
  std::uint64_t side = 0;
};

struct TransientCheck {
  std::uint64_t frames = 0;
  float amplitude = 0.0f;     ///< largest transient range / sky level
  float significance = 0.0f;  ///< largest transient range / its block noise
  bool corrected = false;
};

/// The block side the stacking driver uses for a picture of this size:
/// min(max(min(width, height) / 24, 24), 128).
[[nodiscard]] std::uint64_t block_side_for(std::uint64_t width, std::uint64_t height) noexcept;

/// Robust levels of the side x side blocks of every plane (side 0 is taken as 1).
[[nodiscard]] BlockLevels block_levels(const ImageBuf& image, std::uint64_t side);

/// Measures the transient light of `stack` against the frames' grids and
/// corrects the stack when it is large and significant.
[[nodiscard]] std::optional<TransientCheck> detect_transient_light(ImageBuf& stack,
                                                                   std::span<const BlockLevels> frames);

/// The report note for a correction ("Light that came and went ...").
[[nodiscard]] std::string correction_note(const TransientCheck& check);

}  // namespace nightloom::transient
