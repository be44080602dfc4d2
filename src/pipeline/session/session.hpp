// The session model: the frames of one capture with everything the
// application learned and made from them, and the frame selection.
//
// A session lives in the session table of the AppState behind the mutex of
// its entry; every member is read and written only while that mutex is held.
// Commands that answer with the analysis copy it under the lock
// (`clone_session_analysis`) and write the JSON after unlocking.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pixels/adjustments.hpp"
#include "enhance/region_paste.hpp"
#include "engine/stacking/calibration_set.hpp"
#include "engine/analysis/capture_class.hpp"
#include "engine/narrowband/dualband.hpp"
#include "engine/starmgmt/star_selection.hpp"
#include "engine/finishing/finishing_records.hpp"
#include "engine/analysis/marks.hpp"
#include "engine/platesolve/plate_solution.hpp"
#include "engine/planetary/planetary_options.hpp"
#include "engine/planetary/planetary_records.hpp"
#include "engine/finishing/render_cache.hpp"
#include "engine/stacking/stack_report.hpp"
#include "engine/stars/stars.hpp"
#include "engine/analysis/target.hpp"
#include "engine/compose/compose.hpp"
#include "imagebuf/frame_meta.hpp"
#include "imagebuf/imagebuf.hpp"
#include "lib/app_state.hpp"
#include "pipeline/session/frame_metrics.hpp"
#include "engine/analysis/palettes.hpp"
#include "pipeline/session/quality.hpp"

namespace nightloom {

/// A frame's grade as the grader gave it; stored and shown unchanged.
using FrameQuality = quality::FrameGrade;

/// One light frame of a session. Invariant: the frame at position i of
/// `SessionAnalysis::frames` has `index` i.
struct SessionFrame {
  std::uint64_t index = 0;
  std::string file_name;
  std::string path;
  FrameMeta meta;
  FrameMetrics metrics;  ///< all zero for a frame that could not be read
  FrameQuality quality;
  bool selected = false;       ///< in the stack: the automatic choice or the user's
  bool user_override = false;  ///< `selected` is the user's choice
  std::optional<std::string> error;  ///< why the frame is not usable; never stacked when set
};

/// What the analysis found out about the dropped files.
struct SessionAnalysis {
  std::string session_id;
  std::string name;
  std::vector<SessionFrame> frames;
  std::optional<Target> target;
  std::uint64_t total_files = 0;
  std::uint64_t usable_files = 0;
  std::uint64_t recommended_frames = 0;
  double total_exposure_sec = 0.0;
  double selected_exposure_sec = 0.0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  bool is_color = false;
  std::int32_t bit_depth = 0;
  std::optional<std::string> telescope;
  std::optional<std::string> camera;
  std::optional<double> exposure_sec;
  std::optional<double> gain;
  std::optional<double> sensor_temp_c;
  std::optional<std::string> filter;
  std::optional<std::string> date_obs;
  std::optional<std::string> site;
  std::optional<double> pixel_scale_arcsec;
  bool is_plate = false;
  std::string quality_label;
  std::string light_pollution;
  std::string calibration;
  std::uint64_t light_count = 0;
  std::uint64_t dark_count = 0;
  std::uint64_t flat_count = 0;
  std::uint64_t bias_count = 0;
  std::uint64_t ignored_count = 0;
  std::vector<std::string> warnings;
  std::uint64_t scope_stacks_excluded = 0;
  std::optional<float> full_scale;
  std::vector<Palette> palettes;
  bool dual_band = false;
  std::optional<DualBandEvidence> dual_band_evidence;
  bool planet_like = false;
  std::optional<ProcessingMarks> already_processed;
  std::vector<std::array<float, 2>> fixed_defects;  ///< pixel x, y
  std::optional<CaptureClass> capture;
};

/// What processing (or opening a finished picture) made of a session.
struct SessionResult {
  std::string session_id;
  std::uint64_t frames_stacked = 0;
  std::uint64_t frames_rejected = 0;
  std::uint64_t registration_failures = 0;
  std::vector<LeftOutFrame> left_out;
  std::vector<LeftOutGroup> left_out_groups;
  std::string stack_method;
  std::string stack_reason;
  float rejected_pixel_fraction = 0.0f;
  std::string background_model;
  float background_gradient_ratio = 0.0f;
  float background_colour_residual = 0.0f;
  float gradient_amplitude = 0.0f;
  std::string color_method;
  std::optional<DitherAssessment> dither;
  bool drizzled = false;
  /// A drizzle the run skipped for memory: its warning (among `warnings`
  /// too). Not written to JSON.
  std::optional<std::string> drizzle_skipped;
  std::optional<PhotometricResult> photometric;
  std::optional<TuningReport> tuning;
  std::optional<FramingReport> framing;
  std::optional<DeconvolutionReport> deconvolution;
  std::string scene;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  double total_exposure_sec = 0.0;
  std::optional<Target> target;
  std::vector<StylePreview> previews;
  std::string before_data_url;
  Style active_style = Style::natural;
  StretchParams stretch;
  std::vector<std::vector<std::uint32_t>> histogram;  ///< per channel, bin counts
  std::vector<std::string> log;
  std::vector<std::string> warnings;
};

/// The pictures kept at the master's geometry, as they were before the
/// first non-neutral frame was applied.
struct UnframedPictures {
  ImageBuf master;
  std::optional<ImageBuf> before;
  std::optional<ImageBuf> second_picture;
  std::vector<float> sky_weight;
};

/// The facts of a planetary session's stack that its processing report
/// states.
struct PlanetaryStackFacts {
  std::uint64_t frames_total = 0;
  std::uint64_t frames_graded = 0;
  std::uint64_t frames_stacked = 0;
  std::uint64_t reference_frame = 0;
  std::uint64_t align_points = 0;
  float best_score = 0.0f;
  float worst_kept_score = 0.0f;
  float clipped_share = 0.0f;
  std::array<std::array<float, 2>, 3> rgb_offsets{};
  std::optional<std::int64_t> capture_mid_utc_ms;  ///< ms since 1970-01-01 00:00 UTC
  std::optional<std::string> solar_filter;  ///< "asRecorded", "whiteLight" or "hydrogenAlpha"
  float grid_scale = 0.0f;
  float keep_fraction = 0.0f;
  bool lunar = false;
};

/// One session. Made by a session builder with `analysis` complete,
/// `calibration_sets` and `frame_stars` filled, no overrides, no result and
/// no products of later steps except the colour adjustments, which start
/// neutral.
struct Session {
  SessionAnalysis analysis;
  CalibrationSet calibration_sets;
  /// One star list per frame, in the order of `analysis.frames`.
  std::vector<std::vector<stars::StarRecord>> frame_stars;
  /// The user's choices: frame index -> selected.
  std::map<std::uint64_t, bool> selection_overrides;
  std::optional<SessionResult> result;

  // Products of later steps.
  std::optional<ImageBuf> master;
  /// The linear stacked master as integrated, before any display stretch;
  /// an export of the stacked source reads it (or `before` when set).
  std::optional<ImageBuf> linear_stack;
  /// What a planetary stack left for the processing report.
  std::optional<PlanetaryStackFacts> planetary_stack;
  DualBandPalette dual_band_palette = DualBandPalette::natural;
  /// Why the dual-band palette could not be made (the last such sentence).
  std::optional<std::string> palette_note;
  /// The catalogued deep-sky objects on the master, in master pixels;
  /// filled on first use by the palette step (an empty list counts).
  std::optional<std::vector<starmgmt::DeepSkyRegion>> deep_sky_regions;
  std::optional<RenderProxy> render_proxy;
  std::optional<QuickPreview> quick_preview;
  RenderTable render_table;
  std::optional<RenderStars> render_stars;
  ColorAdjustments color_adjustments;  ///< neutral when made
  std::optional<std::vector<stars::StarRecord>> master_stars;
  std::optional<VideoSource> video;
  std::optional<PlanetaryAnalysis> planetary;
  /// A planetary stack as the stacking job left it (linear, after its
  /// crops), with the options and facts of that run: what re-sharpening
  /// starts from. `picture_source` holds the master kind it made (4 after a
  /// stack of several frames, 5 after a one-frame source).
  std::optional<ImageBuf> planetary_stack_picture;
  std::optional<PlanetaryOptions> planetary_options;
  std::optional<PlanetaryResult> planetary_result;
  /// A close view of the lunar surface rather than a whole disc.
  bool lunar_surface = false;
  /// The plate solution of the last processing run, with the master size
  /// it was made for; `plate_solution_stale` bars its reuse (the master was
  /// changed since, so the solution may no longer fit it).
  std::optional<StoredPlateSolution> plate_solution;
  bool plate_solution_stale = false;
  /// An accepted enhancement, laid again onto every render of its style.
  std::optional<enhance::RegionEnhance> region_enhance;

  // What a render of a look reads besides the master, as saved with the
  // session by the commands that process and adjust it.
  Adjustments adjustments;                       ///< the user's saved overrides
  std::array<std::uint64_t, 2> colour_source{};  ///< session words of the colour source
  std::optional<SceneMeasurement> measurement;
  /// The fine-detail measure of a Moon or planet stack, kept from the first run that made one.
  std::optional<planetary::FineDetail> planetary_detail;
  std::vector<float> sky_weight;                 ///< per pixel of the master, or empty
  std::uint8_t picture_source = 0;               ///< 4 and above: the planet path
  bool learned = false;                          ///< learned restoration switched on
  /// Looks finished but still waiting for their dual-band palette.
  std::map<Style, ImageBuf> palette_pending;
  /// Looks whose render was put off until they are first asked for.
  std::set<Style> deferred_looks;

  // Finishing state: the finishing driver, the render commands and reframing.
  // `picture_source` is the origin byte (3: linear data opened as a master,
  // 4: an already finished picture); `colour_source` word 0 odd marks the
  // channel-composition indicator.
  std::optional<ImageBuf> before;            ///< the stacked picture shown as "before"
  std::optional<ImageBuf> second_picture;    ///< another full-size picture at the master's geometry
  std::optional<UnframedPictures> unframed;  ///< kept while a non-neutral frame is applied
  Frame frame;                               ///< the current frame, rotate modulo 4
  bool as_is = false;                        ///< shown as it is: the looks are plain copies
  std::optional<float> lens_focal_mm;        ///< the photographic lens of an opened picture
  std::vector<std::string> source_paths;     ///< the files a frameless session was opened from
  bool colour_balanced = false;
  bool narrowband = false;
  bool ha_in_green = false;
  std::optional<std::uint64_t> per_filter_frames;  ///< per-filter indicator: the per-filter record's frames
  std::string stack_method;
  std::string stack_reason;
  std::vector<std::string> notes;
  std::uint64_t frames_stacked = 0;
  Style active_style = Style::enhanced;
  /// The report of the channel composition that made the master, if one did.
  std::optional<compose::CompositionReport> composition;
};

/// A session table entry: the session behind its own mutex. Every entry
/// alive (in the table, or held by a job after it was closed) is known to
/// `some_live_session_reads_below`, and the observer set with
/// `set_session_life_observer` hears of its start and its end.
struct SessionEntry {
  explicit SessionEntry(Session s);
  ~SessionEntry();
  SessionEntry(const SessionEntry&) = delete;
  SessionEntry& operator=(const SessionEntry&) = delete;
  std::mutex mutex;
  Session session;
  /// Who opened it (lib/caller.hpp): the caller of the thread that made the
  /// entry, empty for nobody.
  const std::string caller;
  /// When the command that made it arrived (lib/caller.hpp).
  const std::uint64_t arrival;
};

/// The files a session reads: its frames, calibration frames, video or
/// stills, and the files it was opened from.
[[nodiscard]] std::vector<std::string> session_input_paths(const Session& session);

/// Hears of every session entry made (`ended` false) and ended (true: its
/// last holder let go), with its input paths; called outside every lock, on
/// the thread that made or ended it.
using SessionLifeObserver = std::function<void(bool ended, const std::vector<std::string>& paths)>;
/// Sets the process's one observer (an empty one removes it).
void set_session_life_observer(SessionLifeObserver observer);

/// Whether `path` names something inside `folder` (by their texts).
[[nodiscard]] bool path_is_below(std::string_view path, std::string_view folder) noexcept;

/// Whether a session alive now reads a file below `folder`. A session whose
/// lock is held right now (a job working on it) counts as reading: nothing
/// here waits for it.
[[nodiscard]] bool some_live_session_reads_below(const std::filesystem::path& folder);

/// Stores `session` under the `sessionId` of its analysis, replacing an entry
/// with the same id (whose holders keep using it), and answers the id. A
/// session stored for a caller that has gone away (by a command that arrived
/// before it came back, if it did) is closed again at once.
std::string store_session(AppState& state, Session session);

/// Ends what `caller` left behind when it went away: its jobs are cancelled
/// and its sessions closed, and work of its that starts or is stored later
/// ends at once, until it comes back (`GoneCallers::came_back`); what was
/// ended is noted for it. Nothing for the empty caller.
void end_work_of_gone_caller(AppState& state, const std::string& caller);

/// An independent deep copy of the analysis with all its frames.
[[nodiscard]] SessionAnalysis clone_session_analysis(const SessionAnalysis& analysis);

namespace pipeline {

/// The indices a stack uses, in frame order: frames without an error whose
/// override (when the override map holds their index) or else whose
/// `selected` flag says in.
[[nodiscard]] std::vector<std::uint64_t> selected_frame_indices(const Session& session);

/// The automatic choice: no error and not rejected by the grader.
[[nodiscard]] bool automatic_choice(const SessionFrame& frame) noexcept;

/// Records the user's choice for one frame and answers the new selection.
/// Fails with "Unknown frame." for an index outside the frames and with
/// "That frame could not be read, so it cannot be included." when asked to
/// select a frame that has an error.
[[nodiscard]] std::expected<std::vector<std::uint64_t>, std::string> set_frame_selection(
    Session& session, std::uint64_t index, bool selected);

/// Drops the user's choices, restores the automatic choice and answers the
/// new selection.
std::vector<std::uint64_t> reset_frame_selection(Session& session);

}  // namespace pipeline
}  // namespace nightloom
