// The `generate_starless` command: a finished look split into its starless
// layer and its stars alone, answered as two PNG data URLs
// {starless, starsOnly}, each at most 3840 pixels on its longer side.
//
// The look is rendered first when the session's render table lacks it
// (a deferred look included). Before any of the work the job takes on
// what splitting the look holds (`take_on_star_layers`), and is refused
// with the memory rule's sentence when that does not fit. The catalogued
// objects of the master are kept out of the removal, their circles scaled
// by look width / master width. The session's lock is held from the
// render to the end of the encoding. Errors: "Unknown session.", the
// memory rule's sentence, the render table's sentence ("This session has
// not been processed yet."), "That style has not been rendered yet.", the
// encoder's sentence.
#pragma once

#include <cstdint>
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

/// What splitting a look of width x height with `planes` float planes into
/// its two layers holds at its peak beyond the look, the encoding of a layer
/// included: the second removal pass holds the first one's picture and its
/// own beside the weight, owner and star maps and the texture and fill
/// planes, and the two layers and a layer's encoding hold less. About
/// 6.5 + 2 x planes float planes and 32 MiB, as measured on grey and colour
/// looks.
[[nodiscard]] std::uint64_t star_layers_cost_bytes(std::uint64_t width, std::uint64_t height, std::uint64_t planes);

/// Takes on, under the account of the job on this thread, what splitting
/// the session's look of `style` holds, and the look itself when it is
/// still to be rendered (it is held beside the layers); the memory rule's
/// sentence when that does not fit. Nothing to take on for a session
/// without a master or the look (the render answers for it).
[[nodiscard]] std::expected<void, std::string> take_on_star_layers(const Session& session, Style style);

/// The two layers of the session's look, with the given regions measured on
/// the master. The caller holds the session's lock.
[[nodiscard]] std::expected<StarlessUrls, std::string> starless_layers(Session& session, Style style,
                                                                       std::span<const starmgmt::DeepSkyRegion> regions);

/// The same with the session's catalogued objects.
[[nodiscard]] std::expected<StarlessUrls, std::string> starless_layers(Session& session, Style style);

[[nodiscard]] CommandResult generate_starless(const CommandServices& services, const CommandArgs& args);

}  // namespace nightloom::api
