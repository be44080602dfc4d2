#include "util/text.hpp"

#include <array>
#include <fstream>

namespace nightloom::text {

std::string_view trim(std::string_view s) noexcept {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // istream::read turns a failing read (a folder, an I/O error) into badbit;
  // reading through the stream buffer directly would throw instead.
  std::string bytes;
  std::array<char, 16384> chunk;
  do {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    bytes.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
  } while (in);
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace nightloom::text
