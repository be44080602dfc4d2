/*
 * Measures how far the colour cast along lines near each edge departs from the cast of the
 * picture's middle, and turns that into an inner box. The middle's median cast is taken first,
 * because every line score is a distance from it. Each side is then judged on its own, and the
 * four depths are combined only at the end.
 */
#include "engine/planetary/coloured_border.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace nightloom::planetary {
namespace {

constexpr std::size_t lines_per_side = 32;
constexpr float coloured_score = 0.2f;
constexpr float plain_score = 0.03f;

// Partially reorders the caller's list; an even count gives the upper of the two middle values.
float select_middle(std::vector<float>& v) {
  if (v.empty()) return 0.0f;
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

}  // namespace

std::optional<BorderBox> find_coloured_border(const ImageBuf& image) {
  const std::size_t w = image.width;
  const std::size_t h = image.height;
  if (image.channels < 3 || w < 128 || h < 128) return std::nullopt;
  const auto r = image.plane(0);
  const auto g = image.plane(1);
  const auto b = image.plane(2);

  std::array<std::vector<float>, 3> centre;
  for (std::size_t y = h / 4; y < 3 * h / 4; y += 2) {
    for (std::size_t x = w / 4; x < 3 * w / 4; x += 2) {
      const std::size_t i = y * w + x;
      // Subtracting the pixel's mean removes grey brightness: (0.9, 0.3, 0.3) leaves (0.4, -0.2,
      // -0.2).
      const float m = (r[i] + g[i] + b[i]) / 3.0f;
      centre[0].push_back(r[i] - m);
      centre[1].push_back(g[i] - m);
      centre[2].push_back(b[i] - m);
    }
  }
  const std::array<float, 3> c = {select_middle(centre[0]), select_middle(centre[1]),
                                  select_middle(centre[2])};

  // side 0 top, 1 bottom, 2 left, 3 right; line k counted from that edge.
  const auto line_score = [&](int side, std::size_t k) {
    const bool row = side < 2;
    const std::size_t fixed = side == 0 ? k : side == 1 ? h - 1 - k : side == 2 ? k : w - 1 - k;
    const std::size_t len = row ? w : h;
    // Leaving out a twentieth at each end keeps the corners, where adjoining borders cross, from
    // dominating the mean; length 200 reads 10 to 189.
    const std::size_t from = len / 20;
    const std::size_t to = len - len / 20;
    std::array<double, 3> sum = {0, 0, 0};
    std::size_t n = 0;
    for (std::size_t t = from; t < to; ++t) {
      const std::size_t i = row ? fixed * w + t : t * w + fixed;
      const float m = (r[i] + g[i] + b[i]) / 3.0f;
      sum[0] += r[i] - m;
      sum[1] += g[i] - m;
      sum[2] += b[i] - m;
      ++n;
    }
    float score = 0.0f;
    for (int ch = 0; ch < 3; ++ch) {
      const float mean = n ? static_cast<float>(sum[ch] / static_cast<double>(n)) : 0.0f;
      score = std::max(score, std::fabs(mean - c[ch]));
    }
    return score;
  };

  std::array<std::size_t, 4> depth{};
  int coloured = 0;
  for (int side = 0; side < 4; ++side) {
    std::array<float, lines_per_side> s{};
    for (std::size_t k = 0; k < lines_per_side; ++k) s[k] = line_score(side, k);
    if (!(s[0] >= coloured_score)) {
      depth[side] = 0;
      continue;
    }
    ++coloured;
    depth[side] = lines_per_side;
    for (std::size_t k = 1; k <= 29; ++k) {
      if (s[k] < plain_score && s[k + 1] < plain_score && s[k + 2] < plain_score) {
        depth[side] = k;
        break;
      }
    }
  }
  if (coloured < 2) return std::nullopt;
  // Sides of at least 128 less two depths of at most 32 leave at least 64 pixels, so the
  // subtractions cannot wrap.
  return BorderBox{depth[2], depth[0], w - depth[3], h - depth[1]};
}

}  // namespace nightloom::planetary
