/*
 * Turns the kind and detail of a failed update into a sentence for the user and a coarse code, and
 * packs the two into the reply object; the overload taking an UpdateError calls both methods and
 * hands their results on.
 */
#include "update/errors.hpp"

#include <fmt/format.h>

namespace nightloom::update {

std::string UpdateError::message() const {
  switch (kind) {
    case Kind::read_only: return fmt::format("Nightloom is running from a read-only place: {}", detail);
    case Kind::system_install:
      return fmt::format(
          "Nightloom was installed by the system, not as a portable folder, so it cannot update itself: {}.",
          detail);
    case Kind::no_permission: return fmt::format("no permission to write beside {}", detail);
    case Kind::unsafe_path: return fmt::format("the update archive holds an unsafe path: {}", detail);
    case Kind::not_nightloom: return fmt::format("The update package does not hold Nightloom {}.", detail);
    // Here detail is already the whole sentence, so it leaves the switch and is returned unchanged
    // below.
    case Kind::not_started:
    case Kind::io: break;
  }
  return detail;
}

std::string UpdateError::code() const {
  return kind == Kind::read_only || kind == Kind::system_install ? "read_only" : "other";
}

Json error_reply(const std::string& code, const std::string& message) {
  Json o = Json::object();
  o["code"] = code;
  o["message"] = message;
  return o;
}

Json error_reply(const UpdateError& e) { return error_reply(e.code(), e.message()); }

}  // namespace nightloom::update
