#include "util/json.hpp"

#include <charconv>
#include <cmath>
#include <set>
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
    pending_key_ = k;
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
  bool put(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Json& top = *stack_.back();
    if (top.is_array()) top.push_back(std::move(v));
    else top[pending_key_] = std::move(v);
    return true;
  }
  bool open(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      stack_.push_back(&root);
      return true;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      stack_.push_back(&top.back());
    } else {
      top[pending_key_] = std::move(v);
      stack_.push_back(&top[pending_key_]);
    }
    return true;
  }

  std::vector<Json*> stack_;
  std::vector<std::set<std::string>> keys_;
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

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace nightloom::json
