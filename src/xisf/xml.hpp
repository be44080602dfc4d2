// The small XML parser of the XISF header.
//
// It understands exactly what an XISF header needs: elements, attributes,
// character data, CDATA sections and the five named plus numeric entities;
// comments, processing instructions and declarations are skipped. It checks
// nothing else: closing-tag names are not compared, duplicates are kept,
// stray text outside the root is dropped and elements left open at the end
// are discarded. Nesting is limited to 64 open elements, which bounds both
// the parser's stack and every recursive walk over the tree.
//
// Reasons returned by parse_xml (the caller wraps them as malformed):
//   "no root element"  "element with no name"  "tag <{}> is truncated"
//   "unterminated comment"  "unterminated CDATA section"
//   "unterminated processing instruction"  "unterminated declaration"
//   "unterminated closing tag"  "closing tag with nothing open"
//   "XML nested more deeply than any XISF header is"
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nightloom {

/// One element of the parsed header; owns its children.
struct XmlElement {
  std::string name;  ///< as written between "<" and the first space, "/" or ">"
  /// (name, value) in the order written; values entity-decoded; duplicates kept.
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<XmlElement> children;  ///< document order
  /// Character data directly inside this element (entity-decoded) and its
  /// CDATA sections (verbatim), concatenated in document order.
  std::string text;
};

namespace xisf {

/// Open elements allowed at once.
inline constexpr std::size_t max_xml_depth = 64;

/// The root element (the last top-level element closed), or the reason the
/// text is not a usable header.
[[nodiscard]] std::expected<XmlElement, std::string> parse_xml(std::string_view text);

/// lt, gt, amp, quot, apos and numeric references (&#65; &#x42;) decoded;
/// anything unrecognised is kept as written.
[[nodiscard]] std::string decode_entities(std::string_view text);

/// Value of the first attribute whose name equals `name` ignoring ASCII
/// letter case, as stored (not trimmed).
[[nodiscard]] std::optional<std::string_view> attribute(const XmlElement& element,
                                                        std::string_view name);

/// The first element named exactly `name` in pre-order, `element` itself first.
[[nodiscard]] const XmlElement* find_descendant(const XmlElement& element, std::string_view name);

}  // namespace xisf
}  // namespace nightloom
