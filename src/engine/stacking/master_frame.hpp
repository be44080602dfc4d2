// Master calibration frames: one list of bias frames, darks or flats turned
// into a single frame, the per-sample median of the list's files, and the
// check that discards a master whose geometry does not match the lights.
//
// Median:       at each sample position the non-finite samples are dropped
//               and the element floor(m/2) of the m others in ascending
//               order is taken (the upper of two middle values, never their
//               mean); 0 when nothing finite is left. A list with a single
//               readable file (whole mode) gives that file's image as it is.
// Geometry:     the first file that loads fixes width, height and channel
//               count; unreadable files and files of another geometry are
//               left out without a message.
// Memory:       the samples the median holds at once stay within a budget
//               (2 GiB). When all frames fit, they are held whole; otherwise
//               the master is built in bands of rows and every file is read
//               once per band (one row per frame when even that exceeds the
//               budget). Files are decoded in groups of `load_batch_size`
//               (or of the batch a caller short of memory gives), in
//               parallel within a group.
// Determinism:  every position is independent of the others; results are
//               bit-identical for any thread count and in both modes.
// Failures:     none reported; a list in which nothing loads gives no master.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "imagebuf/frame_meta.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom::calibrate {

/// A master frame, or none when its list was empty, unreadable or discarded.
using MasterFrame = std::optional<ImageBuf>;

/// The three masters a stack calibrates its lights with.
struct CalibrationMasters {
  MasterFrame bias;
  MasterFrame dark;
  MasterFrame flat;
};

/// Bytes of samples the median may hold at one time.
inline constexpr std::uint64_t master_budget_bytes = std::uint64_t{1} << 31;

/// Files decoded side by side: the processors the system reports (read once
/// per process), clamped to 2..8.
[[nodiscard]] std::size_t load_batch_size();

/// The per-sample median of the files of `paths` (one calibration list, in
/// list order), each loaded with `load_frame(path, load_options)`. None when
/// no file loads.
[[nodiscard]] MasterFrame build_master(std::span<const std::string> paths,
                                       WhitePointHint load_options);

/// As above with another budget in bytes: all frames are held whole when
/// 4 x width x height x channels x paths.size() fits in it (an overflowing
/// product does not), otherwise the master is built in bands of rows.
[[nodiscard]] MasterFrame build_master(std::span<const std::string> paths,
                                       WhitePointHint load_options, std::uint64_t budget_bytes);

/// As above, decoding `batch` files side by side (at least one) rather than
/// `load_batch_size()`: a caller short of memory narrows it. The master is
/// the same at any batch.
[[nodiscard]] MasterFrame build_master(std::span<const std::string> paths,
                                       WhitePointHint load_options, std::uint64_t budget_bytes,
                                       std::size_t batch);

/// True when a list of `files` files of width x height x channels is held
/// whole within `budget_bytes` (an overflowing product is not).
[[nodiscard]] bool master_fits_whole(std::uint64_t width, std::uint64_t height, std::uint64_t channels,
                                     std::uint64_t files, std::uint64_t budget_bytes) noexcept;

/// Rows per band in band mode for frames of `row_bytes` bytes per row (all
/// planes) and `height` rows, `files` files and a budget of `budget_bytes`:
/// 1 when even one row of every file exceeds the budget, otherwise as many
/// rows of every file as fit, at most `height`.
[[nodiscard]] std::size_t band_rows(std::uint64_t row_bytes, std::size_t height, std::size_t files,
                                    std::uint64_t budget_bytes) noexcept;

/// When `master` is present and its width, height or channel count differs
/// from the lights', appends the warning "The {role} are {w}x{h} with {c}
/// channel(s), the lights {w}x{h} with {c}: not the same sensor setup, so
/// they were not applied. Reshoot them at the lights' resolution and mode."
/// to `warnings` and drops the master. `role_words` is "bias frames",
/// "darks" or "flats".
void describe_setup_mismatch(std::uint64_t lights_width, std::uint64_t lights_height,
                             std::uint64_t lights_channels, std::vector<std::string>& warnings,
                             MasterFrame& master, std::string_view role_words);

}  // namespace nightloom::calibrate
