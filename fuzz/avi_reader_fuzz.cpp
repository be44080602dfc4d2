// Fuzz target: AVI opening (chunk walk, notes-free Bayer test), the first
// and last frame, and the mosaic tests on the raw first plane.
#include <cstddef>
#include <cstdint>

#include "fuzz_file.hpp"
#include "video/avi.hpp"
#include "video/frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nightloom;
  auto source = video::open_avi(fuzz::input_file(data, size, "input.avi"));
  if (!source) return 0;
  if (source->frame_index.size() != source->info.frame_count || source->info.frame_count == 0) {
    __builtin_trap();
  }
  for (std::uint64_t i : {std::uint64_t{0}, source->info.frame_count - 1}) {
    if (auto frame = video::read_frame(*source, i)) {
      if (frame->data.size() != frame->width * frame->height * frame->channels) __builtin_trap();
    }
  }
  if (auto plane = video::first_frame_plane(*source)) {
    const auto w = static_cast<std::size_t>(source->info.width);
    const auto h = static_cast<std::size_t>(source->info.height);
    if (plane->size() != w * h) __builtin_trap();
    (void)video::looks_like_mosaic(*plane, w, h);
    (void)video::detect_cfa_phase(*plane, w, h);
  }
  return 0;
}
