#include "engine/planetary/phone_restoration.hpp"

#include <fmt/format.h>

namespace nightloom::planetary {

thread_local std::optional<std::string> PHONE_MODEL_REFUSED;

std::optional<std::string> take_phone_model_refused() {
  std::optional<std::string> out = std::move(PHONE_MODEL_REFUSED);
  PHONE_MODEL_REFUSED.reset();
  return out;
}

std::string phone_set_aside_note(std::string_view reason) {
  return fmt::format("The learned restoration for a phone video was set aside, and the plain stack kept: {}.",
                     reason);
}

// Not finished yet: the stage does nothing.
PhoneGeometry phone_geometry(std::size_t, std::size_t, float) { return {}; }
PhoneModelChoice choose_phone_model(const EnvLookup&) { return {}; }
PhoneRestoration restore_phone_planet(ImageBuf&, float, const EnvLookup&) { return {}; }
PhoneRestoration restore_phone_planet(ImageBuf&, float, const learned::Model&, const EnvLookup&) { return {}; }
learned::Evaluated phone_network_tiled(const learned::Model&, const learned::Planes&, std::size_t, std::size_t) {
  return std::unexpected(std::string(learned::evaluation_misuse_message));
}

}  // namespace nightloom::planetary
