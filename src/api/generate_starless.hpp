// The `generate_starless` command: a finished look split into its starless
// layer and its stars alone, answered as two PNG data URLs
// {starless, starsOnly}, each at most 3840 pixels on its longer side.
//
// The look is rendered first when the session's render table lacks it
// (a deferred look included). The catalogued objects of the master are
// kept out of the removal, their circles scaled by look width / master
// width. The session's lock is held from the render to the end of the
// encoding. Errors: "Unknown session.", the render table's sentence
// ("This session has not been processed yet."), "That style has not been
// rendered yet.", the encoder's sentence.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "engine/starmgmt/star_selection.hpp"
#include "lib/dispatcher.hpp"
#include "pipeline/session/session.hpp"

namespace nightloom::api {

struct StarlessUrls {
  std::string starless;
  std::string stars_only;
};

/// Longest side of the two pictures.
inline constexpr std::uint32_t starless_max_edge = 3840;

/// The two layers of the session's look, with the given regions measured on
/// the master. The caller holds the session's lock.
[[nodiscard]] std::expected<StarlessUrls, std::string> starless_layers(Session& session, Style style,
                                                                       std::span<const starmgmt::DeepSkyRegion> regions);

/// The same with the session's catalogued objects.
[[nodiscard]] std::expected<StarlessUrls, std::string> starless_layers(Session& session, Style style);

[[nodiscard]] CommandResult generate_starless(const CommandServices& services, const CommandArgs& args);

}  // namespace nightloom::api
