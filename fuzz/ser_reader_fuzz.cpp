// Fuzz target: SER opening and reading the first and last frame.
#include <cstddef>
#include <cstdint>

#include "fuzz_file.hpp"
#include "video/frames.hpp"
#include "video/ser.hpp"

// Opens the input bytes as a SER file and traps when an opened source breaks its own promises; a
// refused input ends the run quietly.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nightloom;
  auto source = video::open_ser(fuzz::input_file(data, size, "input.ser"));
  if (!source) return 0;
  if (source->frame_index.size() != source->info.frame_count || source->info.frame_count == 0) {
    __builtin_trap();
  }
  // A zero frame_count has trapped above, so the subtraction cannot wrap; with one frame, index 0
  // is read twice.
  for (std::uint64_t i : {std::uint64_t{0}, source->info.frame_count - 1}) {
    if (auto frame = video::read_frame(*source, i)) {
      if (frame->data.size() != frame->width * frame->height * frame->channels) __builtin_trap();
    }
  }
  return 0;
}
