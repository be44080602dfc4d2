#include "imagebuf/imagebuf.hpp"

#include <cassert>

namespace nightloom {

std::span<const float> ImageBuf::plane(std::size_t c) const {
  const std::size_t n = width * height;
  assert((c + 1) * n <= data.size());
  return {data.data() + c * n, n};
}

std::span<float> ImageBuf::plane_mut(std::size_t c) {
  const std::size_t n = width * height;
  assert((c + 1) * n <= data.size());
  return {data.data() + c * n, n};
}

}  // namespace nightloom
