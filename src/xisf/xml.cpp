/*
 * Builds a tree of `XmlElement` from the header text in one forward pass. `Parser::run` hops from
 * one "<" to the next, gives the text between them to the innermost open element and lets `markup`
 * consume the construct found. Opening tags go onto a stack, and closing tags pop it and hand the
 * finished element to its parent through `complete`. All steps share the read position `p_`. The
 * tree owns its strings, so the input may be freed after parsing; `attribute` and
 * `find_descendant` then return views and pointers into that tree.
 */
#include "xisf/xml.hpp"

#include <cstdint>

#include "xisf/text.hpp"

namespace nightloom::xisf {

namespace {

bool is_xml_space(char c) noexcept { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// Does not check `cp`: the caller has to pass a scalar value up to 0x10FFFF that is no surrogate,
// which `numeric_reference` ensures. Example: 0xE9 becomes C3 A9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

int digit_value(char c, unsigned base) noexcept {
  int d = -1;
  if (c >= '0' && c <= '9') d = c - '0';
  if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
  if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
  // The base check is what refuses letters in decimal references: "b" yields 11, which is not
  // below 10.
  return d >= 0 && static_cast<unsigned>(d) < base ? d : -1;
}

// The scalar value of a numeric reference body ("#65", "#x42"), or none.
std::optional<std::uint32_t> numeric_reference(std::string_view name) {
  // At least two characters are required so that `digits[0]` exists below.
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  std::string_view digits = name.substr(1);
  unsigned base = 10;
  if (digits[0] == 'x' || digits[0] == 'X') {
    base = 16;
    digits.remove_prefix(1);
  }
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  // Checked again because the prefixes may have used up everything, as in "#x" or "#+".
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : digits) {
    const int d = digit_value(c, base);
    if (d < 0) return std::nullopt;
    v = v * base + static_cast<unsigned>(d);
    // Checked after each digit, so `v` is below 2^32 before the next multiplication and a long run
    // of digits cannot wrap the 64-bit value.
    if (v >= (std::uint64_t{1} << 32)) return std::nullopt;
  }
  // A refused value makes `decode_entities` keep the reference as written.
  if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// Serves one parse only: `run` moves the root out at the end, and the text is viewed, not copied,
// so it has to outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view text) : t_(text) {}

  std::expected<XmlElement, std::string> run() {
    while (true) {
      const std::size_t lt = t_.find('<', p_);
      // Without an open element the text belongs to nobody and is dropped. The piece after the
      // last "<" construct is handled here too, before the loop ends.
      if (!stack_.empty()) {
        const std::size_t end = lt == std::string_view::npos ? t_.size() : lt;
        stack_.back().text += decode_entities(t_.substr(p_, end - p_));
      }
      if (lt == std::string_view::npos) break;
      p_ = lt;
      // Every successful branch of `markup` has to move `p_` past this "<"; otherwise the loop
      // would find the same one again and never end.
      if (auto r = markup(); !r) return std::unexpected(std::move(r.error()));
    }
    if (!root_) return std::unexpected(std::string("no root element"));
    return std::move(*root_);
  }

 private:
  // Near the end of the text `substr` returns a shorter piece, which simply compares unequal.
  bool starts(std::string_view s) const noexcept { return t_.substr(p_, s.size()) == s; }

  // Skips from p_ past the terminator searched after `skip` bytes.
  bool skip_to(std::size_t skip, std::string_view terminator, std::string_view* inner = nullptr) {
    // Searching after the opening bytes keeps them from serving as part of the terminator: "<!-->"
    // does not close itself. On failure `p_` is unchanged.
    const std::size_t e = t_.find(terminator, p_ + skip);
    if (e == std::string_view::npos) return false;
    if (inner) *inner = t_.substr(p_ + skip, e - (p_ + skip));
    p_ = e + terminator.size();
    return true;
  }

  void complete(XmlElement&& element) {
    if (stack_.empty()) {
      root_ = std::move(element);
    } else {
      stack_.back().children.push_back(std::move(element));
    }
  }

  std::expected<void, std::string> markup() {
    // The longer openings have to be tested before "<!", which matches them too and would end a
    // comment or CDATA section at its first ">".
    if (starts("<!--")) {
      if (!skip_to(4, "-->")) return std::unexpected(std::string("unterminated comment"));
      return {};
    }
    if (starts("<![CDATA[")) {
      std::string_view inner;
      if (!skip_to(9, "]]>", &inner))
        return std::unexpected(std::string("unterminated CDATA section"));
      if (!stack_.empty()) stack_.back().text += inner;
      return {};
    }
    if (starts("<?")) {
      if (!skip_to(2, "?>"))
        return std::unexpected(std::string("unterminated processing instruction"));
      return {};
    }
    if (starts("<!")) {
      if (!skip_to(2, ">")) return std::unexpected(std::string("unterminated declaration"));
      return {};
    }
    if (starts("</")) {
      if (!skip_to(2, ">")) return std::unexpected(std::string("unterminated closing tag"));
      if (stack_.empty()) return std::unexpected(std::string("closing tag with nothing open"));
      // Popped before `complete` is called, because `complete` attaches to the top of the stack,
      // which must by then be the parent.
      XmlElement done = std::move(stack_.back());
      stack_.pop_back();
      complete(std::move(done));
      return {};
    }
    return start_tag();
  }

  std::size_t run_until(std::size_t from, std::string_view stops) const noexcept {
    const std::size_t e = t_.find_first_of(stops, from);
    // Returning the text size instead of npos lets callers subtract positions without a special
    // case.
    return e == std::string_view::npos ? t_.size() : e;
  }

  std::expected<void, std::string> start_tag() {
    const std::size_t name_end = run_until(p_ + 1, std::string_view("\t\n\r />", 6));
    // Also reached when "<" is followed by white space or is the last character of the text.
    if (name_end == p_ + 1) return std::unexpected(std::string("element with no name"));
    XmlElement element;
    element.name = std::string(t_.substr(p_ + 1, name_end - p_ - 1));
    auto truncated = [&] { return std::unexpected("tag <" + element.name + "> is truncated"); };
    std::size_t q = name_end;
    const std::size_t n = t_.size();
    while (true) {
      while (q < n && is_xml_space(t_[q])) ++q;
      if (q >= n) return truncated();
      if (t_[q] == '/') {
        const std::size_t gt = t_.find('>', q);
        // Anything between the slash and the next ">" is skipped. An element closed here never
        // enters the stack, so it cannot take children.
        p_ = gt == std::string_view::npos ? n : gt + 1;
        complete(std::move(element));
        break;
      }
      if (t_[q] == '>') {
        p_ = q + 1;
        stack_.push_back(std::move(element));
        break;
      }
      // "/" and ">" were handled above and spaces skipped, so the name is empty only when the text
      // stands at "=", which is consumed below. Each pass therefore advances.
      const std::size_t attr_end = run_until(q, std::string_view("\t\n\r /=>", 7));
      std::string attr_name(t_.substr(q, attr_end - q));
      q = attr_end;
      while (q < n && is_xml_space(t_[q])) ++q;
      if (q >= n) return truncated();
      // No value follows, so an empty one is stored and the current character is left for the next
      // pass: `<a b c="1">` gives b = "" and c = "1".
      if (t_[q] != '=') {
        element.attributes.emplace_back(std::move(attr_name), std::string());
        continue;
      }
      ++q;
      while (q < n && is_xml_space(t_[q])) ++q;
      if (q >= n) return truncated();
      std::string_view raw;
      if (t_[q] == '"' || t_[q] == '\'') {
        const std::size_t close = t_.find(t_[q], q + 1);
        // Without a closing quote the value takes the rest of the text, and the next pass reports
        // the tag as truncated.
        const std::size_t end = close == std::string_view::npos ? n : close;
        raw = t_.substr(q + 1, end - q - 1);
        q = close == std::string_view::npos ? n : close + 1;
      } else {
        const std::size_t end = run_until(q, std::string_view("\t\n\r />", 6));
        raw = t_.substr(q, end - q);
        q = end;
      }
      element.attributes.emplace_back(std::move(attr_name), decode_entities(raw));
    }
    // Tested after the push, so 64 open elements pass and the 65th is refused.
    if (stack_.size() > max_xml_depth) {
      return std::unexpected(std::string("XML nested more deeply than any XISF header is"));
    }
    return {};
  }

  std::string_view t_;
  std::size_t p_ = 0;
  // Open elements, innermost last; each already holds its finished children.
  std::vector<XmlElement> stack_;
  std::optional<XmlElement> root_;
};

}  // namespace

std::expected<XmlElement, std::string> parse_xml(std::string_view text) {
  return Parser(text).run();
}

std::string decode_entities(std::string_view text) {
  std::size_t amp = text.find('&');
  if (amp == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  // The next ";" only moves forward, so it is searched again only once the
  // scan has passed it: decoding stays linear in the text length.
  std::size_t semi = 0;
  // Needed because 0 in `semi` is a real position. Once a search has returned npos, no later "&"
  // can have a ";" either, so that result is kept.
  bool semi_known = false;
  while (amp != std::string_view::npos) {
    out.append(text.substr(from, amp - from));
    if (!semi_known || (semi != std::string_view::npos && semi <= amp)) {
      semi = text.find(';', amp + 1);
      semi_known = true;
    }
    bool decoded = false;
    if (semi != std::string_view::npos) {
      // The name may run across another "&". In "a & b &lt;" the first one sees " b &lt", is kept
      // as a plain "&", and the second is then decoded with the same ";", giving "a & b <".
      const std::string_view name = text.substr(amp + 1, semi - amp - 1);
      decoded = true;
      if (name == "lt") {
        out.push_back('<');
      } else if (name == "gt") {
        out.push_back('>');
      } else if (name == "amp") {
        out.push_back('&');
      } else if (name == "quot") {
        out.push_back('"');
      } else if (name == "apos") {
        out.push_back('\'');
      } else if (const auto cp = numeric_reference(name)) {
        append_utf8(out, *cp);
      } else {
        decoded = false;
      }
    }
    if (decoded) {
      // Decoded output is not scanned again, so "&amp;lt;" becomes "&lt;" and not "<".
      from = semi + 1;
    } else {
      out.push_back('&');
      from = amp + 1;
    }
    amp = text.find('&', from);
  }
  out.append(text.substr(from));
  return out;
}

std::optional<std::string_view> attribute(const XmlElement& element, std::string_view name) {
  for (const auto& [k, v] : element.attributes) {
    // The returned view points into the element's own string and is valid only while that element
    // stays in place unchanged.
    if (iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

const XmlElement* find_descendant(const XmlElement& element, std::string_view name) {
  // The recursion goes no deeper than the tree, whose depth the parser limits.
  if (element.name == name) return &element;
  for (const XmlElement& child : element.children) {
    if (const XmlElement* found = find_descendant(child, name)) return found;
  }
  return nullptr;
}

}  // namespace nightloom::xisf
