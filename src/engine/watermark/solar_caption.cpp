/*
 * Returns a copy of the caption, or none when it is absent, blank or without facts behind it.
 */
#include "engine/watermark/solar_caption.hpp"

#include "engine/watermark/text.hpp"

namespace nightloom::watermark {

std::optional<Mark> solar_caption_mark(bool has_facts, const std::optional<Mark>& caption) {
  if (!caption || trim_space(caption->text).empty()) return std::nullopt;
  if (!has_facts) return std::nullopt;
  return *caption;
}

}  // namespace nightloom::watermark
