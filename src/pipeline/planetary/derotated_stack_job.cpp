/*
 * Turns a list of video paths into one finished session. The loop fills two lists in step, one
 * with each video's session and outcome and one with its stack, moment and sharpness, so a single
 * index finds both after the combination. Work happens on these private sessions; only the chosen
 * one, given the combined stack and the caller's session id and finished again, is moved into the
 * shared entry. The small functions before the job supply its planet, its undated-video sentence
 * and its noise scaling.
 */
#include "pipeline/planetary/derotated_stack_job.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/derotate/combine.hpp"
#include "engine/derotate/stack_measures.hpp"
#include "util/numeric.hpp"

namespace nightloom::pipeline {

namespace {

struct StackedVideo {
  Session state;
  VideoStackOutcome outcome;
};

}  // namespace

std::string undated_video_message(std::string_view path) {
  const std::string name = std::filesystem::path(path).filename().string();
  return fmt::format(
      "{} does not say when it was recorded (no SER timestamps, capture notes or time in its name), so it cannot "
      "be derotated.",
      name);
}

// The name is tried first and wins; the shape is measured only when the session has no target or
// its name matches no model.
std::optional<derotate::PlanetRotation> settle_planet(const Session& stacked, const ImageBuf& stack) {
  if (stacked.analysis.target) {
    if (auto named = derotate::planet_rotation(stacked.analysis.target->name)) return named;
  }
  const std::optional<double> elongation = derotate::bright_elongation(stack);
  if (elongation && *elongation >= derotate::ringed_elongation) return derotate::planet_rotation("saturn");
  return std::nullopt;
}

// A combined noise of 0.02 against 0.04 gives 0.5; 0.05 against 0.04 would be 1.25 and is held to
// 1, so the noise picture is not scaled up.
float noise_factor(std::optional<float> combined, std::optional<float> sharpest) {
  if (!combined || !sharpest || !(*sharpest > 0.0f)) return 1.0f;
  return std::clamp(*combined / *sharpest, 0.2f, 1.0f);
}

std::expected<VideoStackOutcome, std::string> stack_videos_derotated_job(SessionEntry& shared, Job& job,
                                                                         std::span<const std::string> paths,
                                                                         const std::string& session_id,
                                                                         std::optional<PlanetaryOptions> given,
                                                                         const VideoBegins& begins) {
  PlanetaryOptions options;
  // The session's options are copied under the lock, so later changes to them do not affect this
  // run.
  if (given) {
    options = std::move(*given);
  } else {
    std::lock_guard lock(shared.mutex);
    if (shared.session.planetary_options) options = *shared.session.planetary_options;
  }
  if (paths.size() < 2) return std::unexpected(std::string(kTooFewVideos));

  const std::size_t n = paths.size();
  std::vector<StackedVideo> videos;
  std::vector<derotate::CaptureStack> stacks;
  std::optional<derotate::PlanetRotation> planet;
  std::uint64_t frames_total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (job.is_cancelled()) return std::unexpected(std::string("cancelled"));
    // Dividing by n + 1 leaves a last share for the combining: three videos start at 0, 0.25 and
    // 0.5.
    set_job_progress(job, std::min(static_cast<float>(i) / static_cast<float>(n + 1), 1.0f));
    set_job_message_prefix(job, fmt::format("Video {} of {}: ", i + 1, n));
    set_job_message(job, "starting");
    if (begins) begins(i + 1);
    auto opened = open_video_session(paths[i], job);
    if (!opened) return std::unexpected(std::move(opened.error()));
    Session state = std::move(*opened);
    auto stacked = stack_video_job(state, options, job);
    if (!stacked) return std::unexpected(std::move(stacked.error()));
    if (!state.planetary_stack_picture) return std::unexpected(std::string(kNoStack));
    const std::optional<std::int64_t> moment = stacked->planetary.capture_mid_utc_ms;
    if (!moment) return std::unexpected(undated_video_message(paths[i]));
    const ImageBuf& picture = *state.planetary_stack_picture;
    stacks.push_back({picture, *moment, derotate::stack_sharpness(picture)});
    // Settled after the first stack, so an unknown planet ends the job before the other videos are
    // stacked. Past the loop `planet` is set, since there are at least two paths.
    if (i == 0) {
      planet = settle_planet(state, picture);
      if (!planet) return std::unexpected(std::string(kWhichPlanet));
    }
    frames_total += stacked->planetary.frames_stacked;
    {
      std::lock_guard lock(job.status_mutex);
      job.status.total_files = frames_total;
    }
    videos.push_back({std::move(state), std::move(*stacked)});
  }

  set_job_message_prefix(job, std::nullopt);
  set_job_message(job, fmt::format("Derotating the {} stacks to one moment and combining them", stacks.size()));
  auto combined = derotate::combine_stacks(stacks, *planet);
  if (!combined) return std::unexpected(std::move(combined.error()));

  // The sharpest by the total order, the later video on a tie.
  std::size_t best = 0;
  for (std::size_t i = 1; i < stacks.size(); ++i) {
    if (num::total_order_key(stacks[i].sharpness) >= num::total_order_key(stacks[best].sharpness)) best = i;
  }
  StackedVideo chosen = std::move(videos[best]);
  videos.clear();
  Session& state = chosen.state;

  // Both noise values must be read here: the next lines clear the stacks and move the combined
  // picture away.
  const float factor = noise_factor(derotate::stack_noise(combined->picture), derotate::stack_noise(stacks[best].picture));
  stacks.clear();
  state.planetary_stack_picture = std::move(combined->picture);
  if (state.planetary_result) {
    state.planetary_result->frames_stacked = frames_total;
    // The companion belongs to the chosen video's own stack, so it is scaled to the combined one
    // before resharpen_job runs on the session.
    if (state.planetary_result->companion && factor != 1.0f) {
      ImageBuf& extra = *state.planetary_result->companion;
      for (std::size_t c = 0; c < extra.channels; ++c) {
        for (float& v : extra.plane_mut(c)) v *= factor;
      }
    }
  }
  // The id is the shared session's before the finishing, so that the result
  // it writes names the session the page holds.
  state.analysis.session_id = session_id;
  if (state.planetary) state.planetary->session_id = session_id;
  auto refinished = resharpen_job(state, options, job);
  if (!refinished) return std::unexpected(std::move(refinished.error()));
  refinished->session_id = session_id;

  PlanetaryResult answer = std::move(chosen.outcome.planetary);
  answer.capture_mid_utc_ms = combined->moment_ms;
  answer.frames_stacked = frames_total;
  answer.log.insert(answer.log.begin(), combined->note);
  // The answer carries no companion, so assigning it to the kept result would drop that one's too;
  // it is taken out first and put back afterwards.
  answer.companion.reset();
  if (state.planetary_result) {
    // The scaled noise picture stays with the kept result for later
    // re-sharpening; everything the page sees is the answer's.
    std::optional<ImageBuf> companion = std::move(state.planetary_result->companion);
    state.planetary_result = answer;
    state.planetary_result->companion = std::move(companion);
  } else {
    state.planetary_result = answer;
  }
  // The stack record and the session must give the total over the videos, as the answer does, not
  // the chosen video's own count.
  if (state.planetary_stack) {
    state.planetary_stack->frames_stacked = frames_total;
    state.planetary_stack->capture_mid_utc_ms = combined->moment_ms;
  }
  state.frames_stacked = frames_total;
  if (state.result) state.result->session_id = session_id;
  {
    std::lock_guard lock(shared.mutex);
    shared.session = std::move(state);
  }
  return VideoStackOutcome{std::move(*refinished), std::move(answer)};
}

}  // namespace nightloom::pipeline
