// How large a picture any reader may take on: one rule for every format.
//
// A file declares its picture's size before any pixel is read, and a tiny
// file (a sparse FITS, a 1 KB PNG) can declare a picture whose decoding and
// the working copies that follow it would take the machine's whole memory.
// Every reader weighs the declared size with `check_picture_budget` before
// it allocates for the pixels, and refuses what does not fit with a
// sentence that gives the size and the budget.
//
// The rule: one picture may take a quarter of the machine's memory
// (`read_memory_status().total_bytes`, already limited by the process's
// control group), never less than 256 MiB; 8 GB of memory is assumed when
// the machine does not say. The memory free at the moment is deliberately
// not used, so that one file is accepted or refused the same way each time.
// NIGHTLOOM_PICTURE_BUDGET_MB, when set to a whole number above 0, replaces
// the rule (a shared machine that wants a smaller bound; tests).
//
// The cost of a picture counts what reading it holds at once: the decoded
// samples as the file stores them, the float planes of the result, and the
// first two three-plane float copies that the finishing makes of it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "lib/machine.hpp"

namespace nightloom {

/// Float planes the first working copies of a picture take (two colour copies).
inline constexpr std::uint64_t first_copy_planes = 6;
/// The smallest budget the rule gives.
inline constexpr std::uint64_t min_picture_budget_bytes = std::uint64_t{256} << 20;
/// The memory assumed when the machine's is unknown.
inline constexpr std::uint64_t assumed_machine_bytes = std::uint64_t{8'000'000'000};

/// The declared size of one picture as a reader sees it.
struct PictureShape {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  /// Bytes a pixel takes while decoded, before it becomes floats (the
  /// file's samples of every channel, and any buffer of the decoder's own).
  std::uint64_t decoded_bytes_per_pixel = 0;
  /// Float planes of the result (3 for a mosaic that is demosaiced).
  std::uint64_t planes = 1;
};

/// The budget the rule gives for a machine with these memory facts.
[[nodiscard]] std::uint64_t picture_budget_bytes(const MemoryStatus& status);
/// The budget on this machine (or the environment's replacement).
[[nodiscard]] std::uint64_t picture_budget_bytes();

/// Bytes reading the picture and its first copies take; saturates.
[[nodiscard]] std::uint64_t picture_cost_bytes(const PictureShape& shape);

/// Nothing when the picture fits in `budget`; otherwise the sentence
/// "the picture is {w}x{h} pixels: reading it would take about {cost},
/// more than the {budget} one picture may take on this machine".
[[nodiscard]] std::expected<void, std::string> check_picture_budget(const PictureShape& shape,
                                                                    std::uint64_t budget);
/// The same against this machine's budget.
[[nodiscard]] std::expected<void, std::string> check_picture_budget(const PictureShape& shape);

/// The same rule for a cost its caller counts itself (a decoder's frames in
/// flight, say): nothing when `cost_bytes` fits in `budget`, otherwise the
/// sentence above with the picture's size and that cost.
[[nodiscard]] std::expected<void, std::string> check_memory_budget(std::uint64_t width, std::uint64_t height,
                                                                   std::uint64_t cost_bytes,
                                                                   std::uint64_t budget);
/// The same against this machine's budget.
[[nodiscard]] std::expected<void, std::string> check_memory_budget(std::uint64_t width, std::uint64_t height,
                                                                   std::uint64_t cost_bytes);

/// A byte count for a sentence: "512 MB", "6.4 GB" (decimal units).
[[nodiscard]] std::string describe_bytes(std::uint64_t bytes);

}  // namespace nightloom
