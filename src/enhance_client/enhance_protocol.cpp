/*
 * Builds the enhancement form and the verdict notice, posts them, and turns replies into outcomes.
 * The caller makes the parts with enhancement_form and passes them to send_enhancement, which
 * reads the reply through read_enhance_reply. Both senders resolve the base address first and stop
 * before any network use when that fails. Enhancement problems come back as values, while the
 * verdict path ends silently on failure.
 */
#include "enhance_client/enhance_protocol.hpp"

#include <fmt/format.h>

#include "lib/outside_pages.hpp"

namespace nightloom::enhance_request {
namespace {

using enhance::SubjectClass;

http::FormPart text_part(std::string name, std::string value) {
  return http::FormPart{std::move(name), std::move(value), std::nullopt, std::nullopt};
}

/// A copy of a JSON value with every object's keys in ascending byte order.
Json sorted(const Json& value) {
  if (value.is_object()) {
    // Pointers are sorted instead of values, so no subtree is copied before the recursion rebuilds
    // it. Members then enter the new object in ascending order, which a Json type that keeps
    // insertion order will also write out.
    std::vector<std::pair<std::string, const Json*>> members;
    for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    Json out = Json::object();
    for (const auto& [key, member] : members) out[key] = sorted(*member);
    return out;
  }
  if (value.is_array()) {
    // Elements keep their places, since order carries meaning in an array; only objects inside
    // them are rearranged.
    Json out = Json::array();
    for (const auto& element : value) out.push_back(sorted(element));
    return out;
  }
  return value;
}

}  // namespace

std::string_view form_kind_word(SubjectClass cls) {
  switch (cls) {
    case SubjectClass::deepsky:
      return "deepsky";
    case SubjectClass::nightscape:
      return "nightscape";
    // Planet, moon and sun share this word, and so would a class added to the enum without a case
    // of its own.
    default:
      return "planet";
  }
}

std::optional<SubjectClass> subject_class_from_word(std::string_view word) {
  for (auto c : {SubjectClass::planet, SubjectClass::moon, SubjectClass::sun, SubjectClass::deepsky,
                 SubjectClass::nightscape}) {
    // Comparing against subject_class_word keeps the spelling in one place, so reading and writing
    // a class cannot drift apart.
    if (enhance::subject_class_word(c) == word) return c;
  }
  return std::nullopt;
}

std::expected<std::vector<http::FormPart>, std::string> enhancement_form(
    const enhance_brief::EnhanceBrief& brief, const std::vector<std::uint8_t>& png, bool keep,
    std::string_view install, const std::optional<std::string>& run,
    const std::optional<std::string>& auto_label) {
  std::string brief_text;
  // Both building and dumping the brief may throw; catching here lets callers deal with one error
  // type and no exception.
  try {
    brief_text = json::dump(enhance_brief::brief_json(brief));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("the brief could not be written: {}", e.what()));
  }
  std::vector<http::FormPart> parts;
  parts.push_back(text_part("kind", std::string(form_kind_word(brief.cls))));
  parts.push_back(text_part("trigger", "on_request"));
  parts.push_back(text_part("brief", std::move(brief_text)));
  parts.push_back(text_part("install", std::string(install)));
  parts.push_back(text_part("version", NIGHTLOOM_VERSION));
  parts.push_back(text_part("platform", std::string(kPlatformName)));
  parts.push_back(text_part("keep", keep ? "1" : "0"));
  // The picture's bytes travel in a std::string, which holds zero bytes as well because its length
  // is stored apart from the content.
  parts.push_back(http::FormPart{"image", std::string(png.begin(), png.end()), "picture.png", "image/png"});
  if (run) parts.push_back(text_part("run", *run));
  if (auto_label) parts.push_back(text_part("auto", *auto_label));
  return parts;
}

EnhanceOutcome read_enhance_reply(const http::Reply& reply, SubjectClass sent_class) {
  // Read before the branch because answers and declines both carry it; a missing header becomes an
  // empty id.
  const std::string call_id = reply.headers.get("x-enhance-call").value_or("");
  const auto type = reply.headers.get("content-type");
  const auto free_value = reply.headers.get("x-enhance-free");
  const auto correct_value = reply.headers.get("x-enhance-correct");
  const auto class_value = reply.headers.get("x-enhance-class");
  // Only the start of the type is compared, so "image/png; x=1" also counts as an answer. A 200
  // with another type, or with none, falls through to the decline.
  if (reply.status >= 200 && reply.status <= 299 && type && type->starts_with("image/png")) {
    EnhanceAnswer answer;
    answer.png.assign(reply.body.begin(), reply.body.end());
    answer.call_id = call_id;
    // The two flags have opposite defaults: free needs an exact "1", while correct is lost only by
    // an exact "0". With both headers absent the answer reads free = false, correct = true.
    answer.free = free_value && *free_value == "1";
    answer.correct = !(correct_value && *correct_value == "0");
    // An absent or unknown class word falls back to the class that was sent.
    answer.cls = (class_value ? subject_class_from_word(*class_value) : std::nullopt).value_or(sent_class);
    return answer;
  }
  EnhanceDecline decline{fmt::format("http {}", reply.status), call_id};
  // The status text stays unless the body is an object with a string reason: a 503 with an HTML
  // body gives "http 503".
  if (auto parsed = json::parse_strict(reply.body);
      parsed && parsed->is_object() && parsed->contains("reason") && (*parsed)["reason"].is_string()) {
    decline.outcome = (*parsed)["reason"].get<std::string>();
  }
  return decline;
}

std::expected<EnhanceOutcome, std::string> send_enhancement(const http::ServiceSettings& settings,
                                                            const std::vector<http::FormPart>& form,
                                                            SubjectClass sent_class, LimitsStore& limits,
                                                            const ExchangeLimits& exchange) {
  auto base = http::enhance_base(settings);
  if (!base) return std::unexpected(std::move(base.error()));
  http::Request request;
  request.url = http::endpoint_url(*base, "/api/enhance");
  request.form = form;
  request.timeout = exchange.enhance;
  request.ca_file = settings.ca_file;
  request.answer_cap = http::kAnswerBodyCap;
  request.other_cap = http::kOtherBodyCap;
  // The limits are kept as soon as the headers are in, whatever the body does.
  request.on_headers = [&limits](long, const http::Headers& headers) {
    remember_limits(limits, headers.get("x-enhance-check"));
  };
  // on_headers runs inside this call, so the reference to limits that it captured is still valid.
  auto reply = http::post(request);
  // A transport failure is a normal outcome here; the error side of the result is kept for an
  // unusable base address.
  if (!reply) return EnhanceOutcome{EnhanceOffline{std::move(reply.error().description)}};
  return read_enhance_reply(*reply, sent_class);
}

Json verdict_notice(std::string_view call, std::string_view install, const Json& verdict) {
  Json notice = Json::object();
  notice["call"] = std::string(call);
  notice["install"] = std::string(install);
  notice["verdict"] = verdict;
  // Sorting the whole notice also reaches the objects nested inside the verdict.
  return sorted(notice);
}

void post_verdict_always(const http::ServiceSettings& settings, std::string_view install,
                         const Json& verdict, std::string_view call, const ExchangeLimits& exchange) {
  auto base = http::enhance_base(settings);
  if (!base) return;
  http::Request request;
  request.url = http::endpoint_url(*base, "/api/enhance/verdict");
  try {
    request.json_body = json::dump(verdict_notice(call, install, verdict));
  } catch (const std::exception&) {
    // A verdict that cannot be written as JSON is dropped before anything is sent.
    return;
  }
  request.timeout = exchange.verdict;
  request.ca_file = settings.ca_file;
  (void)http::post(request);  // the reply, and any failure, is dropped unread
}

void post_verdict(const http::ServiceSettings& settings, std::string_view install, const Json& verdict,
                  std::string_view call, const ExchangeLimits& exchange) {
  if (call.empty()) return;
  post_verdict_always(settings, install, verdict, call, exchange);
}

}  // namespace nightloom::enhance_request
