// Fuzz target: the JPEG marker walk and the TIFF directory read that find
// the EXIF camera make and model.
#include <cstddef>
#include <cstdint>
#include <span>

#include "pipeline/session/session_description.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nightloom::pipeline;
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto camera = exif_camera_from_bytes(bytes)) {
    if (camera->empty() || camera->size() > 4 * size + 1) __builtin_trap();
  }
  // The TIFF readers on the raw bytes, both byte orders.
  for (const bool le : {true, false}) {
    const TiffBlock block{bytes, le};
    for (std::uint64_t offset :
         {std::uint64_t{0}, std::uint64_t{size}, std::uint64_t{size} - 1, ~std::uint64_t{0}}) {
      (void)tiff_u32(block, offset);
      (void)tiff_u16(block, offset);
    }
  }
  return 0;
}
