#include "engine/watermark/solar_caption.hpp"

#include "engine/solar/caption_facts.hpp"
#include "engine/watermark/text.hpp"
#include "pipeline/session.hpp"

namespace nightloom::watermark {

bool has_solar_caption_facts(const Session& session) {
  return solar::caption_facts(session).has_value();
}

std::optional<Mark> solar_caption_mark(const Session& session, const std::optional<Mark>& caption) {
  if (!caption || trim_space(caption->text).empty()) return std::nullopt;
  if (!has_solar_caption_facts(session)) return std::nullopt;
  return *caption;
}

}  // namespace nightloom::watermark
