// The capture record of a planetary capture (SER, AVI, MP4/MOV video or a
// sequence of stills): the planet's disc size and limb blur on the best
// frame, the capture-notes side file, and the record built from the video
// description, the container probe and the notes.
//
// Nothing here fails: what cannot be read or measured is left out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/analysis/capture_class.hpp"
#include "engine/planetary/planetary_records.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom::capture_class {

/// Notes files are cut to this many characters.
inline constexpr std::size_t max_capture_notes_chars = 4000;
/// A notes candidate larger than this is not a notes file and is skipped.
inline constexpr std::uint64_t max_capture_notes_file_bytes = 1u << 20;

struct LimbMeasure {
  std::optional<float> limb_blur_px;  ///< 20 % to 80 % rise of the limb, pixels
  float disc_px = 0.0f;               ///< the larger side of the disc's box, pixels
};

/// Disc size from planetary::find_disc on the grey plane, and the median
/// 20-80 % limb width of the four profiles through the disc centre (along
/// the row and the column, both ways). Reads the picture only.
[[nodiscard]] LimbMeasure measure_capture_frames(const ImageBuf& image);

/// "<path>.txt", then "<stem>.txt" beside it: the first that is a readable
/// UTF-8 file of at most 1 MiB, cut to its first 4000 characters.
[[nodiscard]] std::optional<std::string> read_capture_notes(const std::filesystem::path& path);

/// The record of a planetary capture. MP4/MOV files are probed and AVI
/// notes read; the summary is "<class> video|image sequence[, <n> px
/// disc], <codec line or codec WxH>[, <n> frame(s)]". An empty codec line
/// gives no piece of its own.
[[nodiscard]] CaptureClass describe_capture(const VideoInfo& info,
                                            const std::filesystem::path& path, std::uint64_t frames,
                                            const std::optional<LimbMeasure>& measure);

}  // namespace nightloom::capture_class
