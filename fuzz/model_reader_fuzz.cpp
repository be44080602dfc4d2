// Fuzz target: the learned-model readers, and evaluation of whatever they
// accept. The first byte picks the planes a U-Net must take and give; a
// model that passes a reader is then run on a tiny plane, which must never
// read outside a layer's weights or a plane.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/restoration/model_files.hpp"
#include "engine/restoration/network_evaluation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nightloom::learned;
  if (size < 1) return 0;
  const std::uint32_t planes = 1 + data[0] % 3;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  (void)parse_model(bytes);
  if (auto chain = load_denoiser(bytes)) {
    (void)run_chain(*chain, Planes{std::vector<float>(6 * 5, 0.5f)}, 6, 5);
  }
  if (auto unet = parse_unet(bytes, planes, planes)) {
    (void)unet_forward(*unet, Planes(planes, std::vector<float>(8 * 4, 0.25f)), 8, 4);
  }
  return 0;
}
