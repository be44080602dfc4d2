// Recognition of all-in-one smart telescopes from the texts they write into
// headers, file names and video metadata ("Seestar S50", "seestar_s50",
// "ZWO SEESTAR-S50" ...), and the optics and sensor of each model; and the
// capture classification built on it and on the capture word lists.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/analysis/capture_class.hpp"
#include "engine/analysis/container_probe.hpp"

namespace nightloom::capture_class {

/// One model of the built-in table (without its recognition aliases).
struct SmartTelescope {
  std::optional<double> focal_length_mm;
  std::optional<double> aperture_mm;
  std::optional<double> pixel_size_um;
  std::string id;                     ///< stable identifier, e.g. "seestar-s50"
  std::string name;                   ///< display name, e.g. "ZWO Seestar S50"
  std::optional<std::string> bayer;   ///< the sensor's colour-filter pattern word
  std::optional<std::string> sensor;  ///< e.g. "Sony IMX462"
};

/// One token per present text: its ASCII letters (lower-cased) and digits,
/// every other character dropped; an empty or symbol-only text gives "".
[[nodiscard]] std::vector<std::string> equipment_tokens(
    std::span<const std::optional<std::string>> texts);

/// The first table model (in table order, then alias order) one of whose
/// aliases occurs in the space-joined tokens; none when nothing matches.
[[nodiscard]] std::optional<SmartTelescope> recognise_smart_telescope(
    std::span<const std::optional<std::string>> texts);

// ---------------------------------------------------------------------------
// Capture classification: what kind of equipment recorded a capture, the
// rule that decided with its evidence sentences, and the restoration note.
// Nothing here fails: a missing fact skips the rule that needs it and the
// last rule always decides.

/// The kind of a capture's file, from its extension (separate from
/// FrameFormat: JPEG and the lossy video kinds have their own values).
enum class CaptureFileKind : std::uint8_t {
  none = 0,
  fits = 1,
  xisf = 2,
  cameraRaw = 3,
  jpeg = 4,
  stillImage = 5,
  ser = 6,
  avi = 7,
  mp4 = 8
};

/// The words the summaries use for the classes, indexed by CaptureDevice.
inline constexpr std::array<std::string_view, 5> CLASS_DISPLAY_NAMES = {
    "phone", "camera", "smart telescope", "astro camera", "unidentified camera"};

[[nodiscard]] std::string_view class_display_name(CaptureDevice device) noexcept;

/// The kind from the extension of the path's last component (ASCII case
/// ignored); none without a dot, with a leading dot only, for "..", an
/// extension that is not valid text, or an unknown extension (fz included).
[[nodiscard]] CaptureFileKind capture_file_kind(const std::filesystem::path& path);

/// "frames", "FITS", "XISF", "camera raw", "JPEG", "TIFF or PNG", "SER", "AVI", "MP4".
[[nodiscard]] std::string_view kind_name(CaptureFileKind kind) noexcept;

/// What the classification knows of a capture; absent members skip the
/// rules that need them.
struct CaptureFacts {
  std::optional<double> lens_focal_mm;    ///< camera lens
  std::optional<double> focal_length_mm;  ///< telescope or optics
  std::optional<double> pixel_size_um;
  std::optional<double> pixel_scale_arcsec;  ///< arcseconds per pixel
  std::vector<std::string> file_names;       ///< the first is the capture's own
  std::optional<std::string> camera;
  std::optional<std::string> telescope;
  std::optional<std::string> extra_text;  ///< a video's observer, the stills' software
  std::optional<std::string> codec;       ///< the video reader's codec name
  std::optional<ContainerProbe> probe;    ///< MP4 / MOV only
  std::optional<std::string> notes;       ///< a capture-notes side file
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  bool lossy = false;
  CaptureFileKind kind = CaptureFileKind::none;
};

struct CaptureEvidence {
  std::string rule;
  std::vector<std::string> evidence;
  CaptureDevice device = CaptureDevice::unknown;
};

/// The class decision: ten rules in a fixed order, the first that decides
/// wins and only its sentences become the evidence. A codec line that comes
/// out empty adds no sentence of its own and no empty placeholder; the kind
/// none is named once ("frames with no lens data", not "frames frames ...").
[[nodiscard]] CaptureEvidence capture_evidence(const CaptureFacts& facts);

/// Whether and why a capture needs restoration, from the class and the
/// record's quality facts; none when no reason applies. The rule is the
/// first reason's label, the text all reasons joined by "; ".
[[nodiscard]] std::optional<RestorationNote> restoration_note(CaptureDevice device,
                                                              const CaptureClass& record);

}  // namespace nightloom::capture_class
