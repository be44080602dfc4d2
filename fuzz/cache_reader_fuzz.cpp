// Fuzz target: the processing-cache band reader and its bit decoder.
//
// Input layout: 6 bytes of read parameters (width, height, channel, first
// row, row count, code count for the bit decoder), then the bytes of a frame
// file. The file goes through an anonymous memory file so the reader works
// on a real descriptor, exactly as in integration.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/stacking/cache_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nightloom::stack;
  if (size < 6) return 0;
  const std::uint64_t width = 1 + data[0] % 48;
  const std::uint64_t height = 1 + data[1] % 72;
  const std::uint64_t channel = data[2] % 3;
  const std::uint64_t first_row = data[3] % (height + 2);
  const std::uint64_t row_count = data[4] % 40;
  const std::size_t code_count = data[5] * 4u;
  const std::uint8_t* file = data + 6;
  const std::size_t file_size = size - 6;

  // The decoder on the raw bytes, into a buffer of exactly the codes asked for.
  std::vector<std::uint16_t> codes(code_count);
  (void)cache_bit_reader(file, file_size, codes.data(), code_count);

  const int fd = ::memfd_create("cache", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t written = 0;
  while (written < file_size) {
    const ssize_t w = ::write(fd, file + written, file_size - written);
    if (w <= 0) break;
    written += static_cast<std::size_t>(w);
  }
  if (written == file_size) {
    std::vector<float> out(width * row_count);
    (void)read_cache_strip(width, height, fd, channel, first_row, row_count, out);
  }
  ::close(fd);
  return 0;
}
