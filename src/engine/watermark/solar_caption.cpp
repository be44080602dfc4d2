#include "engine/watermark/solar_caption.hpp"

#include "engine/watermark/text.hpp"

namespace nightloom::watermark {

bool has_solar_caption_facts(const Session& /*session*/) {
  // WAITING: solar caption facts come from the solar session commands,
  // which are not part of this build. Until they are, no session has such
  // facts and every requested caption is dropped here.
  return false;
}

std::optional<Mark> solar_caption_mark(const Session& session, const std::optional<Mark>& caption) {
  if (!caption || trim_space(caption->text).empty()) return std::nullopt;
  if (!has_solar_caption_facts(session)) return std::nullopt;
  return *caption;
}

}  // namespace nightloom::watermark
