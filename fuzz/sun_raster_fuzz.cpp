// Fuzz target: Sun Raster reading and run-length expansion.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_file.hpp"
#include "raster/sun_raster.hpp"

// Hands the same bytes to the bare run-length decoder and then, as a file, to the whole reader.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nightloom;
  const std::span<const std::uint8_t> bytes(data, size);
  // A refusal passes; only a success of any length but 4096 traps.
  if (auto out = sunraster::unpack_rle(bytes, 4096); out && out->size() != 4096) __builtin_trap();
  if (auto image = sunraster::read_sun_raster(fuzz::input_file(data, size, "input.sr"))) {
    if (image->data.size() != image->width * image->height * image->channels) __builtin_trap();
  }
  return 0;
}
