// Fuzz target: the XISF header parser, entity decoding and the attribute
// readers run over whatever tree the parser builds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "xisf/container.hpp"
#include "xisf/meta.hpp"
#include "xisf/xml.hpp"

// Runs the small text parsers on the raw input first, then builds a tree from the same text and
// reads the attributes of its image element. Input without a tree or an image element ends early
// and counts as a pass.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nightloom;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)xisf::decode_entities(text);
  (void)xisf::parse_bounds(text);
  (void)XisfSampleFormat::parse(text);
  auto root = xisf::parse_xml(text);
  if (!root) return 0;
  const XmlElement* image = xisf::find_image_element(*root);
  if (!image) return 0;
  const auto geometry = xisf::parse_geometry(*image);
  (void)xisf::parse_location(*image);
  (void)xisf::parse_compression(*image);
  (void)xisf::is_interleaved(*image);
  if (geometry) {
    const FitsHeader h = xisf::meta_from_xisf(*image, geometry->width, geometry->height,
                                              geometry->channels, {XisfSampleFormat::Float32});
    // Whatever the element holds, a header built from a parsed geometry must carry these two
    // cards.
    if (!h.has("SIMPLE") || !h.has("NAXIS1")) __builtin_trap();
  }
  return 0;
}
