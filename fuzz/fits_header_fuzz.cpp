// Fuzz target: header cards, header lookups and the metadata built from them.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "engine/raw/bayer.hpp"
#include "fits/header.hpp"
#include "fits/reader.hpp"

// Feeds the input to the text parsers one by one, then reads the same bytes as a file of header
// blocks and derives axes, Bayer pattern and metadata from each header found. The results are
// discarded, so the target looks for crashes and sanitizer reports, not wrong values.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nightloom;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)fits::parse_number(text);
  (void)fits::parse_sexagesimal(text, true);
  (void)fits::contains_word(text, {"dark", "darks"});
  (void)fits::exposure_unit_seconds(text);
  (void)fits::is_fits_path(text);
  (void)CfaPattern::parse(text);

  auto file = fits::BufferedFile::from_memory(std::span<const std::uint8_t>(data, size), 4096);
  for (int hdu = 0; hdu < 4; ++hdu) {
    auto header = fits::read_header_block(file);
    if (!header || !*header) break;
    const FitsHeader& h = **header;
    const fits::FitsAxes a = fits::axes(h);
    (void)a;
    (void)bayer::cfa_from_header(h);
    (void)frame_meta_to_json(fits::frame_meta_from_header(text.substr(0, 64), h));
    // Moves on by one 2880-byte FITS block whatever data size the header declares.
    if (file.skip(2880) != fits::BufferedFile::Status::Ok) break;
  }
  return 0;
}
