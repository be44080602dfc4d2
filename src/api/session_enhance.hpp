// `enhance_session`: the automatic enhancement of a session's finished look.
// Measures the style's render, sends it only when a weakness rule applies,
// vets the answer with the fixed checks (enhance_session/answer_check.hpp),
// posts the whole check record as the verdict (also for an empty call id)
// and, for an accepted answer, replaces the style's render and the
// session's region-enhance record and returns two previews.
//
// Order:       NIGHTLOOM_ENHANCE_OFF exactly "1" answers "off" before
//              anything else; no usable service address fails with the
//              settings' sentence; an unknown session fails with
//              "Unknown session.".
// Outcome:     {called, reason, verdict, used, call, dataUrl, thumbDataUrl};
//              verdicts "off", "not_wanted", "not_weak", "unavailable", the
//              service's decline word, or the check's "fail", "not_better",
//              "pass".
// Locks:       the session's lock only while the render is measured and
//              copied, and while an accepted answer is stored and its
//              previews made; never during the exchange or the check.
// Limits:      the service's acceptance limits header is not stored: the
//              limits kept for `ai_enhance` stay as they were.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "api/enhance_commands.hpp"
#include "enhance/enhance_records.hpp"
#include "lib/app_state.hpp"
#include "lib/dispatcher.hpp"
#include "pipeline/session/session.hpp"
#include "util/json.hpp"

namespace nightloom::api {

/// What the session's look is, measured (under the session's lock).
struct MeasuredPicture {
  ImageBuf render;
  enhance::MeasureKind kind = enhance::MeasureKind::deepsky;
  bool strict = false;
  enhance::BodyMetrics metrics;
  std::optional<ImageBuf> reference;
  std::string capture_class;
  std::string capture_evidence;
};

/// "phone", "camera", "smart telescope", "astro camera", "unidentified camera".
[[nodiscard]] std::string_view capture_class_text(CaptureDevice device);

/// The measured look, nothing when the session is not eligible, or the
/// render's sentence.
[[nodiscard]] std::expected<std::optional<MeasuredPicture>, std::string> render_style_picture(SessionEntry& entry,
                                                                                              Style style);

/// One `enhance_session` run: the outcome object, or the sentence it fails with.
[[nodiscard]] std::expected<Json, std::string> enhance_session(AppState& state, const EnhanceWorld& world,
                                                               const EnhanceArgs& args);

/// Adds the `enhance_session` handler.
void add_session_enhance_command(CommandHandlers& handlers,
                                 std::function<EnhanceWorld()> world = EnhanceWorld::from_process);

}  // namespace nightloom::api
