// The capture record of a still-frame session (deep sky or nightscape): the
// class of the equipment, the subject, the measured quality facts and the
// one-line "Capture" summary; and the camera-lens test that tells the
// session analysis to split the first frame into sky and ground.
//
// Nothing here fails: an unreadable JPEG or a malformed EXIF block leaves the
// camera absent, missing metrics leave the measures absent. Only the first
// frame's file is opened, and only its first 256 KiB are read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "engine/analysis/capture_class.hpp"
#include "engine/nightscape/nightscape.hpp"
#include "imagebuf/frame_meta.hpp"
#include "pipeline/session/frame_metrics.hpp"

namespace nightloom::pipeline {

/// At most this much of a JPEG is read for its EXIF camera.
inline constexpr std::size_t max_exif_read_bytes = 262144;

/// What the session description reads of a sky/ground split.
struct GroundFacts {
  bool found = false;
  float ground_share = 0.0f;       ///< share of the frame taken by the ground, 0..1
  float image_circle = 0.0f;       ///< above 0 when a fisheye's image circle lies inside the frame
  std::uint64_t dark_corners = 0;  ///< 0..4
};

/// The facts of nightscape::find_ground's measurements: found when the frame
/// was measured; the image-circle measure is the dark border's extra reach
/// at top and bottom when a circle could be fitted to its inner edge, else 0.
[[nodiscard]] GroundFacts ground_facts(const nightscape::GroundSplit& split);

/// A TIFF block: its bytes and byte order.
struct TiffBlock {
  std::span<const std::uint8_t> bytes;
  bool little_endian = true;
};

/// The value stored at `offset` in the block's byte order; none unless it
/// lies wholly inside the block.
[[nodiscard]] std::optional<std::uint32_t> tiff_u32(const TiffBlock& block, std::uint64_t offset);
[[nodiscard]] std::optional<std::uint16_t> tiff_u16(const TiffBlock& block, std::uint64_t offset);

/// The camera named by the EXIF make and model of a JPEG's first bytes: the
/// model alone when it begins with the make, else "<make> <model>"; none
/// when the bytes are not a JPEG, hold no EXIF block before the image data,
/// or any read of the first directory falls outside the block.
[[nodiscard]] std::optional<std::string> exif_camera_from_bytes(std::span<const std::uint8_t> jpeg);

/// exif_camera_from_bytes on the first 256 KiB of the file.
[[nodiscard]] std::optional<std::string> exif_camera(const std::filesystem::path& path);

/// True when the first frame looks like a camera-lens capture: a JPEG, a
/// lens or optics focal length of at most 100 mm, a plate scale of 20
/// arcseconds per pixel or more, or a phone named as the camera.
[[nodiscard]] bool is_lens_capture(std::span<const FrameMeta> frames);

/// The session's capture record from the usable light frames' metadata and
/// metrics (same order) and the first frame's ground split, when one was made.
[[nodiscard]] CaptureClass describe_session(std::span<const FrameMeta> frames,
                                            std::span<const FrameMetrics> metrics,
                                            const std::optional<GroundFacts>& ground);

}  // namespace nightloom::pipeline
