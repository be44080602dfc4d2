// The page's commands that send things out on their own: the automatic
// enhancement offer (`enhance_wanted`), donations (`donation_preview`,
// `donate_session`) and telemetry pictures (`telemetry_opted_out`,
// `telemetry_picture`, `telemetry_picture_upload`,
// `telemetry_picture_discard`, `telemetry_preview`).
//
// Addresses:   with no usable enhancement address, donation_preview and
//              donate_session fail with the settings' sentence before
//              anything else (the page then hides its give button);
//              enhance_wanted answers null. Telemetry uploads go only to the
//              configured storage host (http::storage_upload_allowed).
// Locks:       a session's lock is taken on the blocking pool (every command
//              here except the store commands is a task), held for the
//              render and the reads of the session, and never during a
//              network exchange.
// Donations:   the preview is made from the look's render and the stack is
//              reduced, both read in place under the lock; the preview's
//              buffers are gone before the reduction starts. The FITS file
//              lives in a mkdtemp folder of the private temporary folder
//              only until it is read back.
// Telemetry:   the picture file is written to the private temporary folder
//              and removed once read back; the store in AppState keeps at
//              most two pictures. Failures answer null or false.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "api/enhance_commands.hpp"
#include "enhance/enhance_records.hpp"
#include "enhance_session/donation.hpp"
#include "lib/app_state.hpp"
#include "lib/dispatcher.hpp"
#include "pipeline/session/session.hpp"
#include "util/json.hpp"

namespace nightloom::api {

/// Which weakness measures apply to a session: none for a Sun target.
[[nodiscard]] std::optional<enhance::MeasureKind> measure_kind_of(const Session& session);

/// The automatic offer's label for a session's look, or none; the lock is
/// taken here. Fails with the render's sentence or "That style has not been
/// rendered yet.".
[[nodiscard]] std::expected<std::optional<std::string>, std::string> decide_auto_boost(
    SessionEntry& entry, Style style, const std::optional<std::filesystem::path>& data_dir);

[[nodiscard]] std::expected<std::optional<std::string>, std::string> enhance_wanted(AppState& state,
                                                                                  const EnhanceWorld& world,
                                                                                  const std::string& session_id,
                                                                                  Style style);

/// {width, height, channels, scaleDivisor, stackMb, frames, exposureSec}.
[[nodiscard]] std::expected<Json, std::string> donation_preview(AppState& state, const EnhanceWorld& world,
                                                                const std::string& session_id);

/// The blocking part of a donation, under the session's lock.
[[nodiscard]] std::expected<donation::DonationData, std::string> donate_session_job(
    SessionEntry& entry, Style style, const std::filesystem::path& temp_root);

[[nodiscard]] std::expected<void, std::string> donate_session(AppState& state, const EnhanceWorld& world,
                                                              const std::string& session_id, Style style,
                                                              const std::optional<std::string>& kind);

[[nodiscard]] bool telemetry_opted_out(const EnhanceWorld& world);

/// {id, mime, bytes}, or null.
[[nodiscard]] Json telemetry_picture(AppState& state, const EnhanceWorld& world, const std::string& session_id,
                                     Style style, std::optional<std::uint32_t> max_edge);

[[nodiscard]] bool telemetry_picture_upload(AppState& state, const EnhanceWorld& world, const std::string& id,
                                            const std::string& url);

/// Base64 of the JPEG, or null.
[[nodiscard]] Json telemetry_preview(const std::string& data_url, std::uint32_t max_edge, std::uint32_t quality);

/// Adds the handlers of the eight commands above.
void add_upload_commands(CommandHandlers& handlers, std::function<EnhanceWorld()> world = EnhanceWorld::from_process);

}  // namespace nightloom::api
