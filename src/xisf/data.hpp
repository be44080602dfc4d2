// The pixel data of an XISF image: reading the data block (attachment or
// Base64 text, optionally compressed and byte-shuffled), converting
// little-endian samples to 32-bit floats and rearranging interleaved pixels
// into planes.
//
// Memory: no size from the header is allocated before the file has proved
// it: an attachment is checked against the file size, decoders grow only as
// their input expands and never past the declared size.
// Determinism: conversion and de-interleaving run on the shared pool over
// disjoint ranges; results do not depend on the thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "xisf/container.hpp"

namespace nightloom::xisf {

/// The data block, at least `expected_bytes` long: read, decompressed and
/// unshuffled. The declared size may not exceed `expected_bytes`.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, XisfError> read_data_block(
    const std::filesystem::path& path, const XisfDataLocation& location,
    const std::optional<XisfCompression>& compression, std::uint64_t expected_bytes);

/// Shuffled order (byte 0 of every item, then byte 1, ...) back to items;
/// bytes after the last whole item stay where they are.
[[nodiscard]] std::vector<std::uint8_t> unshuffle_bytes(std::span<const std::uint8_t> bytes,
                                                        std::uint64_t item_size);

/// One float per whole little-endian sample: (sample - low) / range, where
/// range is high - low, or 1 when that is within the double epsilon.
[[nodiscard]] std::vector<float> convert_samples(std::span<const std::uint8_t> bytes,
                                                 XisfSampleFormat format, double low, double high);

/// Interleaved pixels (c values each) to c planes of n samples.
[[nodiscard]] std::vector<float> deinterleave(std::span<const float> samples, std::size_t n,
                                              std::size_t c);

}  // namespace nightloom::xisf
