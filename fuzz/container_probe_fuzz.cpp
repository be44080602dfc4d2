// Fuzz target: MP4 / QuickTime box trees, both from memory (the movie box
// parser) and from a file (the top-level walk with its seeks).
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_file.hpp"
#include "engine/analysis/container_probe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nightloom::capture_class;
  const std::span<const std::uint8_t> bytes(data, size);
  const ContainerProbe movie = probe_movie(bytes);
  if (movie.items.size() > size || movie.device_names.size() > size) __builtin_trap();
  (void)maker_strings(movie);
  (void)codec_description(movie);
  if (auto probe = probe_container(nightloom::fuzz::input_file(data, size, "input.mp4"))) {
    if (probe->brands.size() > 64) __builtin_trap();  // 256 bytes of file-type payload at most
    (void)maker_strings(*probe);
  }
  return 0;
}
