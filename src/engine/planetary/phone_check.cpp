#include "engine/planetary/phone_check.hpp"

namespace nightloom::planetary {

// Not finished yet: refuses every answer.
std::expected<PhoneCheck, std::string> check_phone_restoration(const ImageBuf&, ImageBuf&, float,
                                                               const EnvLookup&) {
  return std::unexpected(std::string(phone_check_region_message));
}

}  // namespace nightloom::planetary
