#include "pipeline/session/session.hpp"

#include <memory>
#include <utility>

namespace nightloom {

std::string store_session(AppState& state, Session session) {
  std::string id = session.analysis.session_id;
  auto entry = std::make_shared<SessionEntry>(std::move(session));
  // A replaced session is released here, after the table mutex.
  auto replaced = state.sessions.insert(id, std::move(entry));
  return id;
}

SessionAnalysis clone_session_analysis(const SessionAnalysis& analysis) {
  // Every member is a value (texts, lists, optionals): the copy shares nothing.
  return analysis;
}

namespace pipeline {

bool automatic_choice(const SessionFrame& frame) noexcept {
  return !frame.error && !frame.quality.auto_rejected;
}

std::vector<std::uint64_t> selected_frame_indices(const Session& session) {
  std::vector<std::uint64_t> out;
  const auto& overrides = session.selection_overrides;
  for (const SessionFrame& f : session.analysis.frames) {
    if (f.error) continue;
    bool in = f.selected;
    if (!overrides.empty()) {
      if (auto it = overrides.find(f.index); it != overrides.end()) in = it->second;
    }
    if (in) out.push_back(f.index);
  }
  return out;
}

std::expected<std::vector<std::uint64_t>, std::string> set_frame_selection(Session& session,
                                                                           std::uint64_t index,
                                                                           bool selected) {
  auto& frames = session.analysis.frames;
  if (index >= frames.size()) return std::unexpected(std::string("Unknown frame."));
  SessionFrame& frame = frames[index];
  if (selected && frame.error) {
    return std::unexpected(std::string("That frame could not be read, so it cannot be included."));
  }
  session.selection_overrides[index] = selected;
  frame.selected = selected;
  frame.user_override = true;
  return selected_frame_indices(session);
}

std::vector<std::uint64_t> reset_frame_selection(Session& session) {
  session.selection_overrides.clear();
  for (SessionFrame& f : session.analysis.frames) {
    f.selected = automatic_choice(f);
    f.user_override = false;
  }
  return selected_frame_indices(session);
}

}  // namespace pipeline
}  // namespace nightloom
