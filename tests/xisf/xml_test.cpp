/*
 * Feeds short strings to the XML parser and its helpers and checks the decoded text, the element
 * tree and the exact refusal messages. The parser is lenient about attribute syntax, closing names
 * and several top-level elements, but refuses constructs that are cut off and nesting beyond a
 * fixed depth. Most tests assert that parsing succeeded before they look into the tree, since the
 * root may only be dereferenced then.
 */
#include "xisf/xml.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nightloom::xisf {
namespace {

using namespace std::string_literals;

TEST(XisfEntities, DecodesNamedAndNumericReferences) {
  struct Case {
    std::string in;
    std::string out;
  };
  // References are decoded to UTF-8, so U+1F600 becomes four bytes. The "x" may be in either case
  // and one "+" may precede the digits. 4294967361 is 2^32 + 65: arithmetic that wrapped at 32
  // bits would turn it into "A".
  const std::vector<Case> cases = {
      {"&lt;&#65;&#x42;&amp;", "<AB&"},
      {"&gt;&quot;&apos;", ">\"'"},
      {"&#X43;&#+68;&#x+45;", "CDE"},
      {"&#233;&#x20AC;&#x1F600;", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"plain text", "plain text"},
      // Unknown names, surrogates, values beyond Unicode or 32 bits, signs
      // other than one "+", empty digits and a missing ";" stay as written.
      {"&foo;", "&foo;"},
      {"&#xD800;", "&#xD800;"},
      {"&#x110000;", "&#x110000;"},
      {"&#4294967361;", "&#4294967361;"},
      {"&#-65;", "&#-65;"},
      {"&#++65;", "&#++65;"},
      {"&#x;&#;", "&#x;&#;"},
      {"&# 65;", "&# 65;"},
      {"a & b", "a & b"},
      // A stray "&" is kept and decoding resumes right after it.
      {"& &lt;", "& <"},
      {"&&amp;", "&&"},
      {"&amp", "&amp"},
      {"&LT;", "&LT;"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_entities(c.in), c.out) << c.in;
}

TEST(XisfXml, BuildsElementsAttributesAndText) {
  // The s suffix keeps the zero bytes inside the string; a plain literal would end at the first
  // one. Zero bytes and white space after the root must be ignored.
  const auto root = parse_xml(
      "<?xml version=\"1.0\"?><!DOCTYPE xisf><!-- a <comment> -->"
      "<xisf a=\"1\" A='two' flag b=c&amp;d c = \"&lt;x&gt;\">"
      "lead<Image geometry=\"4:3:1\"/>mid&amp;<![CDATA[&amp;<raw>]]>tail<Data>abc</Data></xisf>\0\0 \n"s);
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(root->name, "xisf");
  // Attributes keep their order, and names that differ only in case stay separate entries. A bare
  // name gets an empty value, and unquoted values have their entities decoded too.
  const std::vector<std::pair<std::string, std::string>> attrs = {
      {"a", "1"}, {"A", "two"}, {"flag", ""}, {"b", "c&d"}, {"c", "<x>"}};
  EXPECT_EQ(root->attributes, attrs);
  // The element's own text pieces are joined around its children, whose text stays with them.
  // Entities are decoded outside CDATA only: "mid&amp;" gives "mid&", while "&amp;<raw>" is copied
  // as it stands.
  EXPECT_EQ(root->text, "leadmid&&amp;<raw>tail");
  ASSERT_EQ(root->children.size(), 2u);
  EXPECT_EQ(root->children[0].name, "Image");
  EXPECT_EQ(root->children[1].text, "abc");
  EXPECT_EQ(attribute(*root, "A"), "1");  // the first of either case
  EXPECT_EQ(attribute(root->children[0], "GEOMETRY"), "4:3:1");
  // Lookup ignores case but needs the whole name; a prefix does not match.
  EXPECT_FALSE(attribute(root->children[0], "geometr"));
}

TEST(XisfXml, KeepsWhiteSpaceAndUnterminatedQuotesRunToTheEnd) {
  const auto root = parse_xml("<a>  x \n y  </a>");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->text, "  x \n y  ");
  // A value whose quote never closes swallows the rest: the tag is truncated.
  const auto open = parse_xml("<a b=\"x></a>");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error(), "tag <a> is truncated");
}

TEST(XisfXml, SelfClosingTagsIgnoreWhatFollowsTheSlash) {
  const auto root = parse_xml("<r><a x=\"1\" / y=\"2\"><b/></r>");
  ASSERT_TRUE(root);
  ASSERT_EQ(root->children.size(), 2u);
  // Only x is kept, y is skipped, and b becomes a sibling of a rather than its child.
  EXPECT_EQ(root->children[0].attributes.size(), 1u);
  EXPECT_EQ(root->children[1].name, "b");
}

TEST(XisfXml, LastClosedTopLevelElementIsTheRootAndClosingNamesAreNotCompared) {
  // A closing tag ends the innermost open element whatever name it carries, so </y> closes x and
  // </second> still closes second.
  const auto two = parse_xml("<first/><second><x></y></second>");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->name, "second");
  ASSERT_EQ(two->children.size(), 1u);
  EXPECT_EQ(two->children[0].name, "x");

  // The root xisf is never closed: the complete Image inside it is not a root.
  const auto open = parse_xml("<xisf><Image geometry=\"4:3:1\"></Image>");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error(), "no root element");
}

TEST(XisfXml, RefusesWithTheExactReason) {
  struct Case {
    std::string in;
    std::string reason;
  };
  // A name must follow "<" directly, so "< b" has none. A self-closing element is never left open,
  // which is why "<a/></a>" has nothing to close.
  const std::vector<Case> cases = {
      {"", "no root element"},
      {"   text only ", "no root element"},
      {"<", "element with no name"},
      {"<a>< b/></a>", "element with no name"},
      {"<a", "tag <a> is truncated"},
      {"<a b", "tag <a> is truncated"},
      {"<a b=", "tag <a> is truncated"},
      {"<a b='1'", "tag <a> is truncated"},
      {"<a><!-- x --", "unterminated comment"},
      {"<a><![CDATA[x]]", "unterminated CDATA section"},
      {"<?xml version", "unterminated processing instruction"},
      {"<!DOCTYPE x", "unterminated declaration"},
      {"<a></a", "unterminated closing tag"},
      {"</a>", "closing tag with nothing open"},
      {"<a/></a>", "closing tag with nothing open"},
  };
  for (const auto& c : cases) {
    const auto r = parse_xml(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error(), c.reason) << c.in;
  }
}

// Builds depth nested elements, optionally with a self-closing leaf inside the innermost one.
std::string nested(std::size_t depth, bool self_closing_leaf) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += "<e>";
  if (self_closing_leaf) s += "<leaf/>";
  for (std::size_t i = 0; i < depth; ++i) s += "</e>";
  return s;
}

TEST(XisfXml, NestingIsLimitedTo64OpenElements) {
  const auto deep = parse_xml(nested(64, true));
  ASSERT_TRUE(deep);
  const XmlElement* e = &*deep;
  std::size_t levels = 1;
  while (!e->children.empty()) {
    e = &e->children.front();
    ++levels;
  }
  // The 64 open elements plus the leaf make 65 levels: a self-closing element does not count
  // towards the limit.
  EXPECT_EQ(levels, 65u);
  EXPECT_EQ(e->name, "leaf");

  const auto too_deep = parse_xml(nested(65, false));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error(), "XML nested more deeply than any XISF header is");

  // Far deeper input stops at the limit instead of exhausting the stack.
  const auto hostile = parse_xml(nested(100000, false));
  ASSERT_FALSE(hostile);
}

TEST(XisfXml, FindDescendantIsPreOrderWithExactNames) {
  const auto root = parse_xml(
      "<Data id=\"root\"><a><Data id=\"deep\"/></a><Data id=\"second\"/><data "
      "id=\"lower\"/></Data>");
  ASSERT_TRUE(root);
  // The search starts with the given element itself and returns a pointer into the tree, not a
  // copy, so root must outlive the result.
  EXPECT_EQ(find_descendant(*root, "Data"), &*root);
  const XmlElement* first = find_descendant(root->children[0], "Data");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(attribute(*first, "id"), "deep");
  // Element names are matched with case, unlike the attribute names looked up by attribute.
  EXPECT_EQ(find_descendant(root->children[0], "DATA"), nullptr);
  EXPECT_EQ(find_descendant(*root, "Missing"), nullptr);
}

}  // namespace
}  // namespace nightloom::xisf
