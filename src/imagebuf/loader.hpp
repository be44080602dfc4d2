// The single-frame loader: the entry points through which the rest of the
// program reads one still frame of any supported format, and the header
// probes used to sort frames before any pixels are read.
//
// Every failure is the reader's own sentence, passed on unchanged; the
// loader's own refusal is "{} is not a format Nightloom reads as a single
// frame." with the file name. Nothing is cached and no state is shared:
// all functions may run on many threads at once.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "fits/header.hpp"
#include "imagebuf/frame_meta.hpp"

namespace nightloom {

/// The 17 camera raw extensions, lower case, in their fixed order.
inline constexpr std::string_view camera_raw_extensions[] = {
    "cr2", "cr3", "crw", "nef", "nrw", "arw", "srf", "sr2", "dng",
    "raf", "orf", "pef", "rw2", "raw", "3fr", "iiq", "mos"};

/// The last path component as text (invalid UTF-8 replaced), empty when none.
[[nodiscard]] std::string path_file_name(std::string_view path);
/// The name a sentence gives the file: its last component, or the whole
/// path (as text) when it has none ("/").
[[nodiscard]] std::string file_name_for_sentence(std::string_view path);
/// A reader's sentence that names the file: unchanged when it already
/// does, otherwise "{name} could not be read: {sentence}".
[[nodiscard]] std::string with_file_name(std::string_view path, std::string sentence);
/// The extension of the last component (text after its last ".", which must
/// not be the first character; "name." gives ""), lower-cased in ASCII; none
/// when there is no such "." or the text is not valid UTF-8.
[[nodiscard]] std::optional<std::string> lower_extension(std::string_view path);
/// True for the 17 camera raw extensions, any letter case.
[[nodiscard]] bool is_camera_raw_path(std::string_view path);

/// The kind of a file by its extension, none for anything unknown.
[[nodiscard]] std::optional<FrameFormat> frame_format_of(std::string_view path);

/// Reads a frame with its pixels (camera raw Bayer mosaics repaired and
/// demosaiced to three planes; the metadata still describes the mosaic).
[[nodiscard]] std::expected<LoadedFrame, std::string> load_frame(const std::string& path,
                                                                 WhitePointHint hint);

/// The metadata only: camera raw decoded without repair or demosaic,
/// ordinary images loaded, FITS and XISF from their headers.
[[nodiscard]] std::expected<FrameMeta, std::string> read_frame_info(const std::string& path);

/// The header of a FITS file (XISF by name), without pixels; any other
/// file goes to the FITS probe, whatever it really is.
[[nodiscard]] std::expected<FitsHeader, std::string> read_header_only(const std::string& path);

}  // namespace nightloom
