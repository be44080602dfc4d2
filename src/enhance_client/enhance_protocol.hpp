// What crosses the wire between the program and the enhancement service:
// the ten-part enhancement form, the reading of a reply into an answer or a
// decline, and the verdict notice.
//
// Sending:     nothing leaves the program unless NIGHTLOOM_ENHANCE_URL holds
//              a usable base (http_client.hpp); otherwise the caller gets the
//              settings' sentence. Endpoints "{base}/api/enhance" and
//              "{base}/api/enhance/verdict".
// Replies:     x-enhance-check reaches the limits store as soon as the final
//              headers are in (answers, declines and failing bodies alike).
//              An answer is a 2xx reply whose content type begins with
//              "image/png" (body ≤ 64 MiB); anything else is a decline whose
//              outcome word is the JSON body's string `reason`, else
//              "http {status}" (body ≤ 64 KiB). Anything else, a reset, a
//              time-out, a refused or unverified connection, an oversized
//              body, is offline: no answer, no retry.
// Verdicts:    {"call","install","verdict"} with every object's keys sorted;
//              nothing is sent for an empty call id; its reply is never read
//              and its failures are never reported.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "enhance/enhance_records.hpp"
#include "enhance_brief/brief_record.hpp"
#include "enhance_client/http_client.hpp"
#include "enhance_request/limits.hpp"
#include "util/json.hpp"

namespace nightloom::enhance_request {

/// The overall time-outs of the exchanges (tests pass shorter ones).
struct ExchangeLimits {
  std::chrono::milliseconds enhance{240000};  ///< the enhancement request of ai_enhance
  std::chrono::milliseconds verdict{20000};   ///< a verdict notice
};

/// "planet" for planet, moon and sun; "deepsky"; "nightscape".
[[nodiscard]] std::string_view form_kind_word(enhance::SubjectClass cls);

/// A class word matched exactly (lower case), or none.
[[nodiscard]] std::optional<enhance::SubjectClass> subject_class_from_word(std::string_view word);

/// The ten-part form, in order: kind, trigger, brief, install, version,
/// platform, keep, image (picture.png, image/png), then run and auto when
/// given. Fails only when the brief cannot be written.
[[nodiscard]] std::expected<std::vector<http::FormPart>, std::string> enhancement_form(
    const enhance_brief::EnhanceBrief& brief, const std::vector<std::uint8_t>& png, bool keep,
    std::string_view install, const std::optional<std::string>& run,
    const std::optional<std::string>& auto_label);

struct EnhanceAnswer {
  std::vector<std::uint8_t> png;
  std::string call_id;  ///< possibly empty
  bool free = false;
  bool correct = true;
  enhance::SubjectClass cls = enhance::SubjectClass::deepsky;
};

struct EnhanceDecline {
  std::string outcome;  ///< the service's reason word, or "http {status}"
  std::string call_id;
};

struct EnhanceOffline {
  std::string description;  ///< the transport's own words, for diagnostics
};

using EnhanceOutcome = std::variant<EnhanceOffline, EnhanceAnswer, EnhanceDecline>;

/// Reads a reply whose headers have already been handed to the limits store.
[[nodiscard]] EnhanceOutcome read_enhance_reply(const http::Reply& reply,
                                                enhance::SubjectClass sent_class);

/// Posts the form to "{base}/api/enhance". Fails with the settings' sentence
/// when no usable base is configured (then nothing is sent).
[[nodiscard]] std::expected<EnhanceOutcome, std::string> send_enhancement(
    const http::ServiceSettings& settings, const std::vector<http::FormPart>& form,
    enhance::SubjectClass sent_class, LimitsStore& limits, const ExchangeLimits& exchange = {});

/// {"call": call, "install": install, "verdict": verdict}, every object's
/// keys in ascending byte order.
[[nodiscard]] Json verdict_notice(std::string_view call, std::string_view install,
                                  const Json& verdict);

/// Posts the notice to "{base}/api/enhance/verdict" when the call id is not
/// empty and a base is configured; waits for the exchange, reports nothing.
void post_verdict(const http::ServiceSettings& settings, std::string_view install,
                  const Json& verdict, std::string_view call, const ExchangeLimits& exchange = {});

/// The same post also for an empty call id (the session flow's own notice).
void post_verdict_always(const http::ServiceSettings& settings, std::string_view install,
                         const Json& verdict, std::string_view call,
                         const ExchangeLimits& exchange = {});

}  // namespace nightloom::enhance_request
