// Fuzz target: whole-file XISF reading, the header-only probe and the block
// decoders fed directly with the input.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "fuzz_file.hpp"
#include "xisf/codecs.hpp"
#include "xisf/meta.hpp"
#include "xisf/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nightloom;
  const std::span<const std::uint8_t> bytes(data, size);
  // A small declared size keeps every decoder's output bounded.
  for (const std::string_view codec : {"zlib", "zstd", "lz4"}) {
    if (auto out = xisf::decompress_block(codec, bytes, 1 << 16); out && out->size() > (1u << 16))
      __builtin_trap();
  }
  (void)xisf::decode_base64(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto path = fuzz::input_file(data, size, "input.xisf");
  if (auto image = xisf::read_xisf(path)) {
    const ImageBuf& img = image->image;
    if (img.data.size() != img.width * img.height * img.channels || img.channels == 0 ||
        img.channels > 3)
      __builtin_trap();
  }
  (void)xisf::read_header_only(path);
  return 0;
}
