// The deep-sky stacking driver: one session's selected light frames to a
// linear master, finished into the three looks, with the run's report and
// the SessionResult stored on the session.
//
// Order: the linear half (`stack_linear`), the finishing half
// (`finish_stack`), then the scene note, the looks (deferred on small
// computers), the previews, the stacked-frames and timing notes, the
// left-out report and the result.
//
// Session writes: the target choice of the options stays whatever happens.
// Everything else the run writes into the session (the fisheye target, the
// sky weights, the scene measurement, the learned choice, the dual-band
// palette, the deferred looks, the renders and the render caches, the
// master) is put back as it was when the run ends with an error or is
// cancelled, so a failed run never leaves pieces of a new stack beside the
// old master. A successful run replaces the master, the linear master, the
// before picture and the render caches and stores its result.
//
// Errors:       the user's sentence, or "cancelled" when the job's flag was
//               seen; no cache folder is left on any way out.
// Threads:      the caller holds the session's lock for the whole run; the
//               previews use two scoped threads per look beside the caller.
// Determinism:  the master, the looks and the notes (but the timing note)
//               are the same for any thread count.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "leftout/left_out.hpp"
#include "lib/jobs.hpp"
#include "pipeline/finish/finish_style.hpp"
#include "pipeline/stack/process_options.hpp"
#include "pipeline/session/session.hpp"
#include "pipeline/stack/stack_run.hpp"

namespace nightloom::pipeline {

/// The looks in render order with their display names and descriptions.
struct LookInfo {
  Style style;
  const char* label;
  const char* description;
};
inline constexpr std::array<LookInfo, 3> kLooks = {
    LookInfo{Style::natural, "Natural", "Scientifically conservative. What the data actually holds."},
    LookInfo{Style::enhanced, "Enhanced", "More detail and contrast, still faithful to the frames."},
    LookInfo{Style::dramatic, "Dramatic", "Bold and shareable, without inventing anything."}};

inline constexpr const char* defer_note =
    "This computer is small for this picture, so only the look on screen is finished now; the other looks are "
    "finished when you pick them.";
inline constexpr const char* preview_failed_error = "the preview could not be made";

/// The scene sentence of a measurement: "{subject}, {noise} ({density:.0}
/// stars per megapixel).".
[[nodiscard]] std::string scene_sentence(const SceneMeasurement& measurement);

/// What the deferral rule reads of the machine.
struct DeferFacts {
  std::optional<std::string> env_value;  ///< NIGHTLOOM_DEFER_STYLES
  std::uint64_t pool_threads = 1;
  std::optional<std::uint64_t> memory_bytes;  ///< the machine's memory, when known
  std::uint8_t finishing_kind = 0;            ///< the session's picture source byte
};

/// The deferral facts of a run on `machine` for a session whose finishing
/// kind is `finishing_kind`, with the pool's threads `machine` gives: the
/// stack reads these, and so does the estimate of what a stack will hold.
[[nodiscard]] DeferFacts defer_facts(const StackMachine& machine, std::uint8_t finishing_kind);

/// Whether the looks other than the active one wait until they are picked.
/// The variable, when set, decides alone ("0": no); else a pool of at most 4
/// threads, more than 12,000,000 pixels, at most 8 GiB of memory, or a third
/// of the memory below w x h x max(c, 1) x 80 bytes defer. A finishing kind
/// of 4 or more always defers.
[[nodiscard]] bool defer_other_looks(std::size_t width, std::size_t height, std::size_t channels,
                                     const DeferFacts& facts) noexcept;

/// The sum of the exposures of `frames` (frames without one add nothing).
[[nodiscard]] double total_exposure(const Session& session, std::span<const std::uint64_t> frames);

/// The registration failures of a run as (frame index, reason) pairs: the
/// book's texts with their "{file name}: " prefix taken off by the frame's
/// own name, never by splitting the text.
[[nodiscard]] std::vector<leftout::RegistrationFailure> registration_failures(const Session& session,
                                                                            const FrameBook& book);

/// A finished look ready for its previews.
struct LookRender {
  Style style;
  const ImageBuf* picture = nullptr;
};

/// The previews of the looks (3840 and 800 px) and of the before picture
/// (3840 px): two scoped threads per look and the calling thread for the
/// before picture. Any failure gives "the preview could not be made".
[[nodiscard]] std::expected<std::pair<std::vector<StylePreview>, std::string>, std::string> encode_look_previews(
    std::span<const LookRender> looks, const ImageBuf& before);

/// The session's fields a run writes before it has succeeded, taken aside
/// so that a failed run can put them back.
struct SessionKeep {
  std::optional<Target> target;
  std::vector<float> sky_weight;
  std::optional<SceneMeasurement> measurement;
  std::optional<planetary::FineDetail> planetary_detail;
  bool learned = false;
  DualBandPalette dual_band_palette = DualBandPalette::natural;
  std::optional<std::string> palette_note;
  std::optional<std::vector<starmgmt::DeepSkyRegion>> deep_sky_regions;
  std::set<Style> deferred_looks;
  RenderTable render_table;
  std::map<Style, ImageBuf> palette_pending;
  std::optional<RenderProxy> render_proxy;
  std::optional<QuickPreview> quick_preview;
  std::optional<RenderStars> render_stars;
  std::optional<ImageBuf> master;
};

/// Takes the fields aside (the big pictures move, the small records copy).
[[nodiscard]] SessionKeep keep_session_state(Session& session);
/// Puts them back.
void restore_session_state(Session& session, SessionKeep keep);

/// The driver. `job` may be null (tests); `machine` gives the environment,
/// the memory and the free space.
[[nodiscard]] std::expected<SessionResult, std::string> stack_session(Session& session,
                                                                      const ProcessOptions& options,
                                                                      const std::shared_ptr<Job>& job,
                                                                      const StackMachine& machine);
[[nodiscard]] std::expected<SessionResult, std::string> stack_session(Session& session,
                                                                      const ProcessOptions& options,
                                                                      const std::shared_ptr<Job>& job);

}  // namespace nightloom::pipeline
