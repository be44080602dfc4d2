// A planetary capture written quickly at camera sizes: one banded disc
// rendered once, each frame that picture moved by its own whole-pixel
// jitter (within 2 px) with its own noise, stored as an 8-bit SER (grey,
// or RGB with the same level in each colour).
#pragma once

#include <cstddef>
#include <filesystem>

namespace nightloom::testsupport {

/// Writes the capture; false when the file could not be written.
bool write_jittered_capture(const std::filesystem::path& path, std::size_t width, std::size_t height,
                            std::size_t channels, double disc_radius_px, std::size_t frames);

}  // namespace nightloom::testsupport
