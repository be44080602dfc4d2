// The model images packed into the program.
//
// Each slot is filled at build time from data/models/<file> when that file
// exists (src/restoration.cmake checks its exact size and packs it); a slot
// without a file is empty, and its loader then gives no model, so the stage
// that would use it stays off and says so. The shapes are fixed:
//
//   slot          file                format  bytes      layers
//   denoise       denoise.nldn        NLDN      150,460  1-32-32-32-32-32-1
//   unet          unet.nlun           NLUN    1,147,236  U-Net shape A
//   single_frame  single_frame.nlun   NLUN    1,147,236  U-Net shape A
//   deblur        deblur.nlun         NLUN    1,147,236  U-Net shape A
//   deblur_small  deblur_small.nlun   NLUN    1,147,236  U-Net shape A
//   phone_planet  phone_planet.nlun   NLUN    1,151,852  U-Net shape B
//
// Shape A: 1->32, 32->32, 32->64, 64->64, 64->64, 64->64, 128->64, 64->64,
// 96->32, 32->32, 32->1; shape B takes and gives 3 planes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace nightloom::learned {

enum class PackedModel : std::uint8_t { denoise, unet, single_frame, deblur, deblur_small, phone_planet };

/// The exact size a packed image of each slot has.
[[nodiscard]] std::size_t packed_model_size(PackedModel slot) noexcept;

/// The input and output channel counts of each layer of a slot's shape.
[[nodiscard]] std::span<const std::array<std::uint32_t, 2>> packed_model_shape(PackedModel slot) noexcept;

/// The packed image, or an empty span for an empty slot.
[[nodiscard]] std::span<const std::uint8_t> packed_model(PackedModel slot) noexcept;

}  // namespace nightloom::learned
