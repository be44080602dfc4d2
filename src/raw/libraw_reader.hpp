// The camera raw decoder (LibRaw) behind `raw::decode_raw`: reads the file,
// lets the decoder pick its container format, unpacks the first raw image
// and reports it as a `DecodedRaw` in the coordinates of the first stored
// sample (masked margins included).
//
// The decoder's own processing (black subtraction, scaling, demosaicing) is
// not used; only the stored samples, levels, layout and EXIF facts are taken.
//
// Safety: the decoder checks its own allocations against a fixed limit and
// reports damaged data as failures; C++ exceptions escaping it become
// "Caught a panic while decoding. ..." decoder failures. Nothing is printed.
// Thread safety: one decoder object per call; calls may run concurrently.
#pragma once

#include <expected>
#include <string>

#include "raw/decoded_raw.hpp"

namespace nightloom::raw {

/// Open, choose the decoder, unpack image 0 and collect the metadata.
/// Fails only with RawError::Kind::Decode.
[[nodiscard]] std::expected<DecodedRaw, RawError> read_raw_file(const std::string& path);

}  // namespace nightloom::raw
