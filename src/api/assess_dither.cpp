/*
 * Looks up a session, has its dither assessed and answers with the assessment and the drizzle
 * decision drawn from it as JSON.
 */
#include "api/assess_dither.hpp"

#include <mutex>

#include "pipeline/session/dither_check.hpp"
#include "pipeline/session/session.hpp"
#include "pipeline/session/session_json.hpp"

namespace nightloom::api {

Json serialize_drizzle_decision(const DrizzleDecision& decision) {
  Json o = Json::object();
  o["scale"] = json::f32(decision.scale);
  o["reason"] = decision.reason;
  return o;
}

CommandResult assess_dither(const CommandServices& services, const CommandArgs& args) {
  const std::shared_ptr<SessionEntry> entry = find_session(*services.state, args.text("sessionId"));
  if (!entry) return std::unexpected(Json("Unknown session."));
  // Declared outside the block so that the lock covers only the assessment; the answer is built
  // after the session is free again.
  pipeline::DitherCheck check;
  {
    std::lock_guard lock(entry->mutex);
    check = pipeline::assess_session_dither(entry->session);
  }
  Json out = Json::object();
  out["assessment"] = serialize_dither_assessment(check.assessment);
  out["decision"] = serialize_drizzle_decision(check.decision);
  return out;
}

}  // namespace nightloom::api
