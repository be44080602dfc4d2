// Stacking several videos of one planet from one night into one picture at
// their middle moment: every video is analysed and stacked on a session of
// its own, each stack's capture moment and sharpness are taken, the planet
// is settled from the first video (its name, else Saturn's rings), the
// stacks are derotated and combined, and the sharpest video's session,
// holding the combined stack, is finished again and replaces the shared
// session's contents.
//
// Locks:        the shared session is locked twice, to read its options at
//               the start and to replace its contents at the end; a failure
//               or a cancel anywhere leaves it as it was.
// Memory:       every video's stacked session until the combination.
// Failures:     "Choose two or more videos of the same planet from one
//               night.", "cancelled", the readers' and stacking's texts, "A
//               video gave no stack.", the undated-video sentence, the
//               unsettled-planet sentence, the combination's and the
//               re-finishing's texts.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/derotate/globe.hpp"
#include "lib/jobs.hpp"
#include "pipeline/planetary/planetary_jobs.hpp"
#include "pipeline/session/session.hpp"

namespace nightloom::pipeline {

inline constexpr std::string_view kTooFewVideos = "Choose two or more videos of the same planet from one night.";
inline constexpr std::string_view kNoStack = "A video gave no stack.";
inline constexpr std::string_view kWhichPlanet =
    "Which planet is this? Derotation works for Jupiter, Saturn and Mars. Include the planet's name in the video "
    "file names (for example Jupiter_02_08_23.ser) and try again.";

/// "{file} does not say when it was recorded (…), so it cannot be derotated."
[[nodiscard]] std::string undated_video_message(std::string_view path);

/// The planet of a stacked video session: the model of the body its name
/// gives, else Saturn's when the stack is elongated by rings, else none.
[[nodiscard]] std::optional<derotate::PlanetRotation> settle_planet(const Session& stacked,
                                                                    const ImageBuf& stack);

/// The factor the stacking's noise picture is scaled by once the stack is
/// the combined one: combined noise over the sharpest stack's, clamped to
/// 0.2 .. 1; 1 when either is unknown or the sharpest stack's is 0.
[[nodiscard]] float noise_factor(std::optional<float> combined, std::optional<float> sharpest);

/// Called with the video's number (from 1) as its stacking begins, after
/// the cancel check of that video.
using VideoBegins = std::function<void(std::size_t video)>;

/// The job (see above). `options` none: the session's planetary options,
/// else the defaults.
[[nodiscard]] std::expected<VideoStackOutcome, std::string> stack_videos_derotated_job(
    SessionEntry& shared, Job& job, std::span<const std::string> paths, const std::string& session_id,
    std::optional<PlanetaryOptions> options, const VideoBegins& begins = {});

}  // namespace nightloom::pipeline
