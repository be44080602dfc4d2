/*
 * Supplies the update key text set by the build definition.
 */
#include "update/verify.hpp"

namespace nightloom::update {

std::string_view builtin_update_key() { return NIGHTLOOM_UPDATE_PUBKEY; }

}  // namespace nightloom::update
