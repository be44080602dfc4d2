/*
 * Turns the build's choice of model files into read-only byte spans inside the program, and tells
 * a loader what size and layer shape each slot must have. Size and shape come from the same
 * constexpr tables, so they are known for an empty slot too. The image bytes are placed by the
 * assembler between two labels, and `packed_model` makes a span from such a pair. A slot the build
 * left out has neither symbols nor a case, and so falls through to the empty span.
 */
#include "engine/restoration/packed_models.hpp"

// A slot's image is assembled into the program with the assembler's .incbin
// when the build found its file (NIGHTLOOM_PACKED_<SLOT> holds the path);
// otherwise the slot is empty.
#define NIGHTLOOM_INCBIN(sym, path)                                                   \
  asm(".section .rodata\n.balign 16\n.local " #sym "\n" #sym ":\n.incbin \"" path \
      "\"\n.local " #sym "_end\n" #sym "_end:\n.previous\n");                       \
  extern "C" const std::uint8_t sym[];                                                \
  extern "C" const std::uint8_t sym##_end[];

#ifdef NIGHTLOOM_PACKED_DENOISE
// The path macro must expand to a string literal, because it is joined with the neighbouring
// strings of the asm text. The end label directly follows the bytes, so end minus start is the
// file's exact length.
NIGHTLOOM_INCBIN(nightloom_model_denoise, NIGHTLOOM_PACKED_DENOISE)
#endif
#ifdef NIGHTLOOM_PACKED_UNET
NIGHTLOOM_INCBIN(nightloom_model_unet, NIGHTLOOM_PACKED_UNET)
#endif
#ifdef NIGHTLOOM_PACKED_SINGLE_FRAME
NIGHTLOOM_INCBIN(nightloom_model_single_frame, NIGHTLOOM_PACKED_SINGLE_FRAME)
#endif
#ifdef NIGHTLOOM_PACKED_DEBLUR
NIGHTLOOM_INCBIN(nightloom_model_deblur, NIGHTLOOM_PACKED_DEBLUR)
#endif
#ifdef NIGHTLOOM_PACKED_DEBLUR_SMALL
NIGHTLOOM_INCBIN(nightloom_model_deblur_small, NIGHTLOOM_PACKED_DEBLUR_SMALL)
#endif
#ifdef NIGHTLOOM_PACKED_PHONE_PLANET
NIGHTLOOM_INCBIN(nightloom_model_phone_planet, NIGHTLOOM_PACKED_PHONE_PLANET)
#endif

namespace nightloom::learned {
namespace {

using Shape = std::array<std::uint32_t, 2>;

constexpr std::array<Shape, 6> denoise_shape{{{1, 32}, {32, 32}, {32, 32}, {32, 32}, {32, 32}, {32, 1}}};
// The 128 inputs of the seventh layer are 64 upsampled planes and a 64-plane skip; the 96 of the
// ninth are 64 planes and the 32-plane skip.
constexpr std::array<Shape, 11> shape_a{{{1, 32}, {32, 32}, {32, 64}, {64, 64}, {64, 64}, {64, 64},
                                         {128, 64}, {64, 64}, {96, 32}, {32, 32}, {32, 1}}};
constexpr std::array<Shape, 11> shape_b{{{3, 32}, {32, 32}, {32, 64}, {64, 64}, {64, 64}, {64, 64},
                                         {128, 64}, {64, 64}, {96, 32}, {32, 32}, {32, 3}}};

// Counts 8 bytes for the image and 8 for each layer, then nine 4-byte weights per input-output
// pair and a 4-byte bias per output. A 1 to 32 layer takes 8 + 1152 + 128 = 1288 bytes.
template <std::size_t N>
constexpr std::size_t image_size(const std::array<Shape, N>& shape) {
  std::size_t n = 8;
  for (const Shape& s : shape) n += 8 + std::size_t{s[0]} * s[1] * 36 + std::size_t{s[1]} * 4;
  return n;
}

// A changed table or formula stops the build here instead of making images of the documented sizes
// unreadable.
static_assert(image_size(denoise_shape) == 150460);
static_assert(image_size(shape_a) == 1147236);
static_assert(image_size(shape_b) == 1151852);

}  // namespace

// The default covers the four slots of shape A; a slot of any other shape needs its own case here
// and in `packed_model_shape`.
std::size_t packed_model_size(PackedModel slot) noexcept {
  switch (slot) {
    case PackedModel::denoise: return image_size(denoise_shape);
    case PackedModel::phone_planet: return image_size(shape_b);
    default: return image_size(shape_a);
  }
}

// The spans point at namespace-scope tables, so they stay valid for the whole run.
std::span<const std::array<std::uint32_t, 2>> packed_model_shape(PackedModel slot) noexcept {
  switch (slot) {
    case PackedModel::denoise: return denoise_shape;
    case PackedModel::phone_planet: return shape_b;
    default: return shape_a;
  }
}

std::span<const std::uint8_t> packed_model(PackedModel slot) noexcept {
  switch (slot) {
#ifdef NIGHTLOOM_PACKED_DENOISE
    case PackedModel::denoise: return {nightloom_model_denoise, nightloom_model_denoise_end};
#endif
#ifdef NIGHTLOOM_PACKED_UNET
    case PackedModel::unet: return {nightloom_model_unet, nightloom_model_unet_end};
#endif
#ifdef NIGHTLOOM_PACKED_SINGLE_FRAME
    case PackedModel::single_frame:
      return {nightloom_model_single_frame, nightloom_model_single_frame_end};
#endif
#ifdef NIGHTLOOM_PACKED_DEBLUR
    case PackedModel::deblur: return {nightloom_model_deblur, nightloom_model_deblur_end};
#endif
#ifdef NIGHTLOOM_PACKED_DEBLUR_SMALL
    case PackedModel::deblur_small:
      return {nightloom_model_deblur_small, nightloom_model_deblur_small_end};
#endif
#ifdef NIGHTLOOM_PACKED_PHONE_PLANET
    case PackedModel::phone_planet:
      return {nightloom_model_phone_planet, nightloom_model_phone_planet_end};
#endif
    default: return {};
  }
}

}  // namespace nightloom::learned
