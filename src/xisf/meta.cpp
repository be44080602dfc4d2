/*
 * Builds a FITS-style header from an XISF Image element. read_header_only runs the whole path from
 * file to header, stopping at the first error, while meta_from_xisf starts from an element and
 * values already parsed. Cards are appended in a fixed order: structural cards, colour filter
 * pattern, frame type, the file's own FITS keywords, then XISF properties. The helpers add nothing
 * when their source is absent or unusable, so such metadata never makes the read fail.
 */
#include "xisf/meta.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

#include "engine/raw/bayer.hpp"
#include "xisf/text.hpp"

namespace nightloom::xisf {

namespace {

// One mapping from an XISF property id to a FITS keyword. The flag marks lengths given in metres
// that the card must hold in millimetres.
struct PropertyRow {
  std::string_view id;
  std::string_view keyword;
  bool metres_to_mm;
};

// Row order is also the order of the cards. Two rows lead to EXPTIME, so an image with both
// exposure properties gets two such cards, the frame exposure first.
constexpr std::array<PropertyRow, 18> property_table = {{
    {"Instrument:FrameExposureTime", "EXPTIME", false},
    {"Instrument:ExposureTime", "EXPTIME", false},
    {"Instrument:Camera:Gain", "GAIN", false},
    {"Instrument:Camera:ISOSpeed", "ISOSPEED", false},
    {"Instrument:Camera:Name", "INSTRUME", false},
    {"Instrument:Camera:XBinning", "XBINNING", false},
    {"Instrument:Sensor:Temperature", "CCD-TEMP", false},
    {"Instrument:Sensor:XPixelSize", "XPIXSZ", false},
    {"Instrument:Telescope:Name", "TELESCOP", false},
    {"Instrument:Telescope:FocalLength", "FOCALLEN", true},
    {"Instrument:Telescope:Aperture", "APTDIA", true},
    {"Instrument:Filter:Name", "FILTER", false},
    {"Observation:Object:Name", "OBJECT", false},
    {"Observation:Time:Start", "DATE-OBS", false},
    {"Observation:Center:RA", "CRVAL1", false},
    {"Observation:Center:Dec", "CRVAL2", false},
    {"Observation:Location:Latitude", "SITELAT", false},
    {"Observation:Location:Longitude", "SITELONG", false},
}};

// Indexed by XisfSampleFormat::Value, so it must follow the enum order; the floating formats are
// the negative entries.
constexpr std::array<std::string_view, 6> bitpix_of_format = {"8", "16", "32", "64", "-32", "-64"};

std::string trimmed(std::optional<std::string_view> v) {
  return v ? std::string(trim(*v)) : std::string();
}

// Metres to millimetres, as the shortest decimal that reads back the same,
// never with an exponent or a trailing ".0"; none for text that is not a
// finite number.
std::optional<std::string> metres_to_mm_text(std::string_view text) {
  const auto metres = parse_f64(text);
  if (!metres || !std::isfinite(*metres)) return std::nullopt;
  const double mm = *metres * 1000.0;
  // Checked again because the multiplication can overflow: 1e306 is finite, but a thousand times
  // that is not.
  if (!std::isfinite(mm)) return std::nullopt;
  // Fixed notation can run to more than 300 characters for extreme doubles, hence the large
  // buffer. An input of 0.5 gives 500.
  std::array<char, 512> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), mm, std::chars_format::fixed);
  if (r.ec != std::errc{}) return std::nullopt;
  return std::string(buf.data(), r.ptr);
}

void add_cfa_cards(const XmlElement& image, std::vector<HeaderCard>& cards) {
  const XmlElement* cfa = find_descendant(image, "ColorFilterArray");
  if (!cfa) return;
  // A stated side other than 2 rules the pattern out, whereas a missing or unreadable side is let
  // through and the pattern text decides.
  for (const std::string_view side : {"width", "height"}) {
    if (const auto v = attribute(*cfa, side)) {
      if (const auto n = parse_unsigned(*v); n && *n != 2) return;
    }
  }
  const auto pattern_text = attribute(*cfa, "pattern");
  if (!pattern_text) return;
  const auto pattern = CfaPattern::parse(*pattern_text);
  if (!pattern) return;
  // Both cards are added together or not at all, as the pattern is only meaningful with a known
  // row order.
  cards.push_back({"BAYERPAT", std::string(pattern->name()), "from the XISF ColorFilterArray"});
  cards.push_back({"ROWORDER", "TOP-DOWN", "XISF CFA patterns are top-down"});
}

// The imageType attribute wins if it is not blank; otherwise the first direct child property with
// the matching id decides, even when its value is empty.
std::string frame_type(const XmlElement& image) {
  std::string type = trimmed(attribute(image, "imageType"));
  if (!type.empty()) return type;
  for (const XmlElement& child : image.children) {
    if (child.name != "Property") continue;
    const auto id = attribute(child, "id");
    if (id && iequals(*id, "XISF:ImageType")) return trimmed(attribute(child, "value"));
  }
  return {};
}

void add_keyword_cards(const XmlElement& image, std::vector<HeaderCard>& cards) {
  for (const XmlElement& child : image.children) {
    if (child.name != "FITSKeyword") continue;
    std::string name = trimmed(attribute(child, "name"));
    // Only a nameless keyword is dropped; one with an empty value or comment still gives a card.
    if (name.empty()) continue;
    for (char& c : name) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    cards.push_back({std::move(name), trimmed(attribute(child, "value")),
                     trimmed(attribute(child, "comment"))});
  }
}

void add_property_cards(const XmlElement& image, std::vector<HeaderCard>& cards) {
  struct Collected {
    // Views the element's own text, which outlives this local list; the value is an owned, trimmed
    // copy.
    std::string_view id;
    std::string value;
  };
  std::vector<Collected> props;
  for (const XmlElement& child : image.children) {
    if (child.name != "Property") continue;
    const auto id = attribute(child, "id");
    if (!id) continue;
    std::string value = trimmed(attribute(child, "value"));
    // Skipping blank values here lets a later property with the same id supply the card.
    if (value.empty()) continue;
    props.push_back({*id, std::move(value)});
  }
  for (const PropertyRow& row : property_table) {
    for (const Collected& p : props) {
      if (!iequals(p.id, row.id)) continue;
      if (row.metres_to_mm) {
        if (auto mm = metres_to_mm_text(p.value)) {
          cards.push_back({std::string(row.keyword), std::move(*mm), "from an XISF property"});
        }
      } else {
        cards.push_back({std::string(row.keyword), p.value, "from an XISF property"});
      }
      // Only the first property matching a row counts, even if its conversion to millimetres
      // failed and no card was added.
      break;
    }
  }
}

}  // namespace

FitsHeader meta_from_xisf(const XmlElement& image, std::uint64_t width, std::uint64_t height,
                          std::uint64_t channels, XisfSampleFormat format) {
  std::vector<HeaderCard> cards;
  cards.push_back({"SIMPLE", "T", "conforming, as far as this reader is concerned"});
  cards.push_back(
      {"BITPIX", std::string(bitpix_of_format[format.value]), "from the XISF sample format"});
  // A single-channel image is described as two-dimensional, with no third axis card.
  cards.push_back({"NAXIS", channels >= 2 ? "3" : "2", ""});
  cards.push_back({"NAXIS1", std::to_string(width), ""});
  cards.push_back({"NAXIS2", std::to_string(height), ""});
  if (channels >= 2) {
    cards.push_back({"NAXIS3", std::to_string(channels), ""});
  } else {
    // Filter pattern cards are considered only for one channel, where each pixel can hold a single
    // filter's sample.
    add_cfa_cards(image, cards);
  }
  if (std::string type = frame_type(image); !type.empty()) {
    cards.push_back({"IMAGETYP", std::move(type), "from the XISF imageType"});
  }
  add_keyword_cards(image, cards);
  add_property_cards(image, cards);
  return FitsHeader::from_cards(std::move(cards));
}

std::expected<FitsHeader, XisfError> read_header_only(const std::filesystem::path& path) {
  auto text = read_signature(path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto root = parse_xml(*text);
  if (!root) return std::unexpected(XisfError::malformed(std::move(root.error())));
  // The pointer leads into root, so root has to stay alive until the header has been built.
  const XmlElement* image = find_image_element(*root);
  if (!image) return std::unexpected(XisfError::no_image());
  auto geometry = parse_geometry(*image);
  if (!geometry) return std::unexpected(std::move(geometry.error()));
  auto format = parse_sample_format(*image);
  if (!format) return std::unexpected(std::move(format.error()));
  return meta_from_xisf(*image, geometry->width, geometry->height, geometry->channels, *format);
}

}  // namespace nightloom::xisf
