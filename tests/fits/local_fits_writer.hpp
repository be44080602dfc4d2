// Minimal FITS fixture writer for these tests: cards as the test writes
// them, big-endian data, 2880-byte padding.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace nightloom::testfits {

using Bytes = std::vector<std::uint8_t>;

/// "KEY     = value / comment", value text exactly as given (quote strings yourself).
inline std::string card(std::string_view key, std::string_view value,
                        std::string_view comment = {}) {
  std::string c(key);
  c.resize(8, ' ');
  c += "= ";
  std::string v(value);
  if (v.size() < 20 && !v.starts_with('\'')) v.insert(0, 20 - v.size(), ' ');
  c += v;
  if (!comment.empty()) {
    c += " / ";
    c += comment;
  }
  c.resize(80, ' ');
  return c;
}

/// A raw 80-column card (commentary cards, hostile cards).
inline std::string raw_card(std::string_view text) {
  std::string c(text);
  c.resize(80, ' ');
  return c;
}

/// Header blocks: the cards, END, padded with spaces to whole blocks.
inline Bytes header(const std::vector<std::string>& cards, bool with_end = true) {
  std::string text;
  for (const auto& c : cards) text += c;
  if (with_end) text += raw_card("END");
  text.resize((text.size() + 2879) / 2880 * 2880, ' ');
  return Bytes(text.begin(), text.end());
}

template <class T>
Bytes big_endian(const std::vector<T>& values) {
  Bytes out(values.size() * sizeof(T));
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint8_t b[sizeof(T)];
    std::memcpy(b, &values[i], sizeof(T));
    for (std::size_t k = 0; k < sizeof(T); ++k) out[i * sizeof(T) + k] = b[sizeof(T) - 1 - k];
  }
  return out;
}

/// Data padded with zeros to whole blocks.
inline Bytes padded(Bytes data) {
  data.resize((data.size() + 2879) / 2880 * 2880, 0);
  return data;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

/// Cards of a primary image HDU.
inline std::vector<std::string> image_cards(int bitpix, std::vector<std::uint64_t> axes) {
  std::vector<std::string> cards = {card("SIMPLE", "T"), card("BITPIX", std::to_string(bitpix)),
                                    card("NAXIS", std::to_string(axes.size()))};
  for (std::size_t i = 0; i < axes.size(); ++i)
    cards.push_back(card("NAXIS" + std::to_string(i + 1), std::to_string(axes[i])));
  return cards;
}

inline void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace nightloom::testfits
