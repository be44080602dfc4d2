#include "util/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/json_describe.hpp"

namespace nightloom::json {

Json f32(float v) {
  if (!std::isfinite(v)) return nullptr;
  // The shortest decimal that reads back as the same float, stored as the
  // double nearest to that decimal so the writer prints the same digits.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc{}) return static_cast<double>(v);
  double d = static_cast<double>(v);
  std::from_chars(buf, end, d);  // locale-independent, unlike strtod
  return d;
}

Json f64(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

Json opt_f32(const std::optional<float>& v) { return v ? f32(*v) : Json(nullptr); }
Json opt_f64(const std::optional<double>& v) { return v ? f64(*v) : Json(nullptr); }
Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

namespace {

// SAX handler that builds the document like nlohmann's own DOM parser, but
// refuses an object that names the same key twice.
class StrictBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(number_integer_t v) { return put(v); }
  bool number_unsigned(number_unsigned_t v) { return put(v); }
  bool number_float(number_float_t v, const string_t&) { return put(v); }
  bool string(string_t& v) { return put(v); }
  bool binary(binary_t& v) { return put(Json::binary(v)); }

  bool start_object(std::size_t) {
    if (!open(Json::object())) return false;
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) {
    if (!keys_.back().insert(k).second) {
      error_ = duplicate_field(k);
      return false;
    }
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() {
    keys_.pop_back();
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  Json root;
  std::string error_;

 private:
  // Appends to the open container and answers the new element. An object's
  // member is appended at its end without the ordered map's linear key
  // search: `key` has already refused a repeated name.
  Json& append(Json v) {
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return top.back();
    }
    auto& members = static_cast<Json::object_t::Container&>(top.get_ref<Json::object_t&>());
    members.emplace_back(std::move(pending_key_), std::move(v));
    return members.back().second;
  }
  bool put(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    append(std::move(v));
    return true;
  }
  bool open(Json v) {
    if (stack_.size() >= kMaxNestingDepth) {
      error_ = fmt::format("the value nests deeper than {} levels", kMaxNestingDepth);
      return false;
    }
    if (stack_.empty()) {
      root = std::move(v);
      stack_.push_back(&root);
      return true;
    }
    stack_.push_back(&append(std::move(v)));
    return true;
  }

  // The open containers, innermost last. Only the innermost one grows, so
  // the pointers to the others stay valid.
  std::vector<Json*> stack_;
  std::vector<std::unordered_set<std::string>> keys_;
  std::string pending_key_;
};

}  // namespace

std::expected<Json, std::string> parse_strict(std::string_view text) {
  StrictBuilder builder;
  bool ok = false;
  try {
    ok = Json::sax_parse(text, &builder);
  } catch (const std::exception& ex) {
    return std::unexpected(std::string(ex.what()));
  }
  if (!ok) {
    if (builder.error_.empty()) builder.error_ = "invalid JSON";
    return std::unexpected(builder.error_);
  }
  return std::move(builder.root);
}

namespace {

// The digits of std::to_chars' shortest round-trip text of `v` (which
// nlohmann's own Grisu2 digits miss for about one value in a thousand), laid
// out as the library lays out its numbers: fixed notation from 1e-4 up to
// 1e15 with a ".0" on whole values, "d.ddde+XX" otherwise.
void append_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (std::signbit(v)) {
    out += '-';
    v = -v;
  }
  if (v == 0.0) {
    out += "0.0";
    return;
  }
  char text[64];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, v);
  if (ec != std::errc{}) {
    out += "null";
    return;
  }
  // "ddd", "ddd.ddd" or "d[.ddd]e[+-]XX": the digits without leading zeros,
  // and the power of ten of the last one.
  char digits[64];
  int len = 0;
  int point_shift = 0;  // digits seen after the point
  bool after_point = false;
  const char* p = text;
  for (; p != end && *p != 'e'; ++p) {
    if (*p == '.') {
      after_point = true;
      continue;
    }
    if (len == 0 && *p == '0') {
      if (after_point) ++point_shift;
      continue;
    }
    digits[len++] = *p;
    if (after_point) ++point_shift;
  }
  int exponent = 0;
  if (p != end) std::from_chars(p + (p[1] == '+' ? 2 : 1), end, exponent);
  exponent -= point_shift;
  while (len > 1 && digits[len - 1] == '0') {
    --len;
    ++exponent;
  }
  char buf[96];
  std::memcpy(buf, digits, static_cast<std::size_t>(len));
  constexpr int kMinExp = -4;
  constexpr int kMaxExp = std::numeric_limits<double>::digits10;
  char* last = nlohmann::detail::dtoa_impl::format_buffer(buf, len, exponent, kMinExp, kMaxExp);
  out.append(buf, last);
}

// One container being written: the value and the next member to write.
struct Open {
  const Json* value;
  std::size_t next = 0;
};

}  // namespace

std::string dump(const Json& value) {
  std::string out;
  // Texts, integers and booleans are written by the library's serializer,
  // made only when the value holds one of them.
  using Serializer = nlohmann::detail::serializer<Json>;
  std::optional<Serializer> serializer;
  auto text = [&]() -> Serializer& {
    if (!serializer) {
      serializer.emplace(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                         Json::error_handler_t::replace);
    }
    return *serializer;
  };
  // Iterative, so that no depth of nesting can exhaust the stack.
  std::vector<Open> stack;
  auto write_leaf_or_open = [&](const Json& v) {
    switch (v.type()) {
      case Json::value_t::object:
        out += '{';
        stack.push_back({&v});
        break;
      case Json::value_t::array:
        out += '[';
        stack.push_back({&v});
        break;
      case Json::value_t::number_float:
        append_double(out, v.get<double>());
        break;
      default:
        text().dump(v, false, false, 0);
        break;
    }
  };
  write_leaf_or_open(value);
  while (!stack.empty()) {
    Open& top = stack.back();
    const Json& v = *top.value;
    if (top.next == v.size()) {
      out += v.is_object() ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (top.next > 0) out += ',';
    const std::size_t i = top.next++;
    if (v.is_object()) {
      const auto& member = *(v.get_ref<const Json::object_t&>().begin() +
                             static_cast<std::ptrdiff_t>(i));
      text().dump(Json(member.first), false, false, 0);
      out += ':';
      write_leaf_or_open(member.second);
    } else {
      write_leaf_or_open(v[i]);
    }
  }
  return out;
}

}  // namespace nightloom::json
