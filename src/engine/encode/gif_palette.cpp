#include "engine/encode/gif_palette.hpp"

#include <algorithm>

#include "engine/encode/neuquant.hpp"
#include "util/parallel.hpp"

namespace nightloom::encode {

namespace {

/// Key of a colour in the hash tables: never 0, which marks a free slot.
inline std::uint32_t colour_key(const std::uint8_t* p) noexcept {
  return ((std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2]) + 1;
}

inline std::uint32_t hash_key(std::uint32_t key) noexcept { return key * 0x9E37'79B1u; }

void set_table_size(GifPalette& palette) {
  int bits = 1;
  while ((1 << bits) < palette.count) ++bits;
  palette.bits = bits;
  palette.table_size = 1 << bits;
  for (int i = palette.count; i < palette.table_size; ++i) palette.colours[i] = {0, 0, 0};
}

/// The frame's own colours when there are at most 256 of them, with every
/// pixel's index written; false (indices partly written) otherwise.
bool exact_colours(std::span<const std::uint8_t> rgb, std::size_t pixels, std::uint8_t* indices,
                   GifPalette& palette) {
  // Open addressing, at most 256 keys in 1024 slots.
  constexpr std::uint32_t slot_bits = 10;
  constexpr std::uint32_t slot_mask = (1u << slot_bits) - 1;
  std::array<std::uint32_t, 1u << slot_bits> keys{};
  std::array<std::uint8_t, 1u << slot_bits> values;
  int count = 0;
  std::uint32_t previous_key = 0;
  std::uint8_t previous_index = 0;
  const std::uint8_t* p = rgb.data();
  for (std::size_t i = 0; i < pixels; ++i, p += 3) {
    const std::uint32_t key = colour_key(p);
    if (key != previous_key) {
      std::uint32_t slot = hash_key(key) >> (32 - slot_bits);
      while (keys[slot] != key && keys[slot] != 0) slot = (slot + 1) & slot_mask;
      if (keys[slot] == 0) {
        if (count == 256) return false;
        keys[slot] = key;
        values[slot] = static_cast<std::uint8_t>(count);
        palette.colours[count] = {p[0], p[1], p[2]};
        ++count;
      }
      previous_key = key;
      previous_index = values[slot];
    }
    indices[i] = previous_index;
  }
  palette.count = count;
  return true;
}

/// Every pixel's nearest NeuQuant entry, row band by row band.
void map_to_network(const NeuQuant& quant, std::span<const std::uint8_t> rgb, std::size_t width,
                    std::size_t height, std::uint8_t* indices) {
  par::for_rows(height, width, [&](std::size_t y0, std::size_t y1) {
    // Neighbouring pixels repeat colours: a small direct-mapped cache per
    // band saves most searches (the answer is the same either way).
    constexpr std::uint32_t cache_bits = 12;
    std::array<std::uint32_t, 1u << cache_bits> cached_key{};
    std::array<std::uint8_t, 1u << cache_bits> cached_index;
    const std::uint8_t* p = rgb.data() + 3 * y0 * width;
    std::uint8_t* out = indices + y0 * width;
    const std::size_t count = (y1 - y0) * width;
    for (std::size_t i = 0; i < count; ++i, p += 3) {
      const std::uint32_t key = colour_key(p);
      const std::uint32_t slot = hash_key(key) >> (32 - cache_bits);
      if (cached_key[slot] != key) {
        cached_key[slot] = key;
        cached_index[slot] = quant.nearest(p[0], p[1], p[2]);
      }
      out[i] = cached_index[slot];
    }
  });
}

}  // namespace

void build_gif_palette(std::span<const std::uint8_t> rgb, std::size_t width, std::size_t height,
                       std::span<std::uint8_t> indices, GifPalette& palette) {
  const std::size_t pixels = width * height;
  if (exact_colours(rgb, pixels, indices.data(), palette)) {
    palette.exact = true;
    set_table_size(palette);
    return;
  }
  const NeuQuant quant(rgb.first(pixels * 3), gif_sampling_factor);
  const auto& colours = quant.palette();
  for (int i = 0; i < NeuQuant::colour_count; ++i) {
    palette.colours[i] = {colours[i][0], colours[i][1], colours[i][2]};
  }
  palette.count = NeuQuant::colour_count;
  palette.exact = false;
  set_table_size(palette);
  map_to_network(quant, rgb, width, height, indices.data());
}

}  // namespace nightloom::encode
