// The preparation of an enhancement request: the style render copied under
// the session lock, the subject described, planets, the Moon and the Sun
// cut to a square round their disc, the crop brought to its working size,
// framed in its canvas and encoded as the PNG that is uploaded.
//
// Lock:        held only while the render (and a deep-sky session's stacked
//              master) is copied and the session facts are read; every
//              measure, resampling and the encoding run on the copies.
// Crop:        disc classes whose disc square covers less than half of the
//              render; the whole render otherwise.
// Brief:       class and faults from the whole render (measured once), the
//              geometry from the sent picture without its margins.
// Failure:     the render's own sentence, "That style has not been rendered
//              yet." or the PNG encoder's message.
#pragma once

#include <expected>
#include <string>

#include "enhance_brief/brief_builder.hpp"
#include "enhance_request/prepared_picture.hpp"
#include "pipeline/session/session.hpp"

namespace nightloom::enhance_request {

/// "That style has not been rendered yet."
inline constexpr const char* kStyleNotRendered = "That style has not been rendered yet.";

/// The session facts of the brief; `nightscape` is the page's flag. The
/// caller holds the session's lock.
[[nodiscard]] enhance_brief::BriefInputs brief_inputs(const Session& session, bool nightscape);

/// The picture and brief sent for `style` of the session. A planet's band
/// angle is kept when its belts' coherence reaches `band_coherence_min`
/// (the current acceptance limits).
[[nodiscard]] std::expected<PreparedPicture, std::string> prepare_picture(SessionEntry& entry, Style style,
                                                                         bool nightscape, float band_coherence_min);

}  // namespace nightloom::enhance_request
