// Helpers shared by the processing-cache and integration tests: an empty
// cache record and whole-file byte access.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "engine/stacking/cache_file.hpp"

namespace nightloom::stack::testing {

/// An empty cache for frames of the given size in `folder`.
inline ProcessingCache make_cache(const std::filesystem::path& folder, std::uint64_t w, std::uint64_t h,
                                  std::uint64_t c) {
  ProcessingCache cache;
  cache.folder = folder;
  cache.width = w;
  cache.height = h;
  cache.channels = c;
  return cache;
}

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace nightloom::stack::testing
