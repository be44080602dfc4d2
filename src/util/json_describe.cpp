/*
 * Builds the texts that say why a JSON value was refused: wrong type, value or length, and
 * missing, repeated or unknown names. The type and value messages go through
 * `describe_unexpected`, which names the kind of value found and hands floats to `float_text` and
 * strings to `quoted_text`. The remaining messages put the given names or counts straight into a
 * fixed sentence. Nothing here keeps state, so calls may come in any order.
 */
#include "util/json_describe.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

namespace nightloom::json {

// Takes the shortest round-trip digits from `to_chars` in scientific form and lays them out again,
// with `kk` choosing between fixed and exponent notation. Negative zero keeps its sign and gives
// "-0.0".
std::string float_text(double v, ExponentSign sign) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc{}) return "0.0";
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // `from_chars` accepts a minus sign but no plus, so "+03" would leave `exp10` at 0.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // position of the decimal point after the first digit
  if (digits == "0") return out + "0.0";
  // Whole numbers below 1e16: 1500 has digits "15" and `kk` 4, so two zeros are added, giving
  // "1500.0".
  if (length <= kk && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    const int shown = kk - 1;
    // `sign` matters only here: 1e16 gives "1e+16" with `always`, otherwise "1e16". Negative
    // exponents bring their own minus.
    out += (shown >= 0 && sign == ExponentSign::always) ? fmt::format("e+{}", shown)
                                                        : fmt::format("e{}", shown);
  }
  return out;
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    // As a signed char, a UTF-8 byte from 0x80 up would compare below 0x20 and be escaped;
    // unsigned, it passes through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        else
          out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

std::string describe_unexpected(const Json& value, ExponentSign sign) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    // Read as unsigned, since values above the signed 64-bit maximum would come out wrong through
    // `int64_t`.
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(value.get<double>(), sign));
    case Json::value_t::string:
      return "string " + quoted_text(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "bytes";
  }
}

std::string invalid_type(const Json& found, std::string_view expected, ExponentSign sign) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(found, sign), expected);
}

std::string invalid_value(const Json& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_unexpected(found), expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

// `StrictBuilder::key` stores this text as its error, and `parse_strict` returns it to the caller.
std::string duplicate_field(std::string_view key) {
  return fmt::format("duplicate field `{}`", key);
}

// The wording follows the number of choices, with two joined by "or" and three or more listed
// after "one of".
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  std::string out = fmt::format("unknown variant `{}`, ", name);
  switch (expected.size()) {
    case 0:
      return out + "there are no variants";
    case 1:
      return out + fmt::format("expected `{}`", expected[0]);
    case 2:
      return out + fmt::format("expected `{}` or `{}`", expected[0], expected[1]);
    default:
      out += "expected one of ";
      for (std::size_t i = 0; i < expected.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", expected[i]);
      }
      return out;
  }
}

}  // namespace nightloom::json
