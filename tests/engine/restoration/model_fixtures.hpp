// Small models with reproducible random weights, for the reader and
// evaluation tests.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/restoration/model_files.hpp"
#include "lib/folders.hpp"
#include "support/fixed_env.hpp"

namespace nightloom::test {

inline learned::Layer random_layer(std::uint32_t in, std::uint32_t out, std::uint32_t& seed,
                                   float scale) {
  learned::Layer l;
  l.in_channels = in;
  l.out_channels = out;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 2.0f * scale;
  };
  l.weights.resize(std::size_t{in} * out * 9);
  for (float& w : l.weights) w = next();
  l.biases.resize(out);
  for (float& b : l.biases) b = next() * 0.1f;
  return l;
}

inline learned::Model random_model(const std::vector<std::array<std::uint32_t, 2>>& shape,
                                   std::uint32_t seed = 7) {
  learned::Model m;
  for (const auto& s : shape) {
    m.layers.push_back(random_layer(s[0], s[1], seed, 1.0f / std::sqrt(9.0f * static_cast<float>(s[0]))));
  }
  return m;
}

/// A small U-Net: in -> c0, c0 -> c0, c0 -> c1, c1 -> c1, c1 -> c2, c2 -> c2,
/// c2 + c1 -> c1, c1 -> c1, c1 + c0 -> c0, c0 -> c0, c0 -> out.
inline std::vector<std::array<std::uint32_t, 2>> small_unet_shape(std::uint32_t in, std::uint32_t out,
                                                                  std::uint32_t c0 = 4,
                                                                  std::uint32_t c1 = 6,
                                                                  std::uint32_t c2 = 5) {
  return {{in, c0},      {c0, c0}, {c0, c1},      {c1, c1}, {c1, c2}, {c2, c2},
          {c2 + c1, c1}, {c1, c1}, {c1 + c0, c0}, {c0, c0}, {c0, out}};
}

using testsupport::fixed_env;

}  // namespace nightloom::test
