// Fuzz target: whole-file FITS reading and the header-only probe.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fits/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nightloom;
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto image = fits::read_fits_bytes(bytes)) {
    // Whatever was read must be consistent with its own shape.
    const auto& img = image->image;
    if (img.data.size() != img.width * img.height * img.channels) __builtin_trap();
  }
  (void)fits::probe_header_bytes(bytes);
  return 0;
}
