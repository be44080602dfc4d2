// For fuzz targets whose readers take a path: each input is written to one
// file in a private folder (mode 0700) made once per process.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace nightloom::fuzz {

inline std::filesystem::path input_file(const std::uint8_t* data, std::size_t size,
                                        const char* name) {
  static const std::filesystem::path dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/nightloom-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) __builtin_trap();
    return std::filesystem::path(pattern);
  }();
  const std::filesystem::path p = dir / name;
  std::FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) __builtin_trap();
  if (size && std::fwrite(data, 1, size, f) != size) __builtin_trap();
  std::fclose(f);
  return p;
}

}  // namespace nightloom::fuzz
