// Measures what a command holds against what it takes on before it starts.
//
// A prepared command runs in a child process of its own, so that nothing the
// calling process did before counts: the child makes its inputs (writes its
// pictures, runs the commands the measured one needs first), then measures
// how far its resident size rises above that level over the command, at its
// peak, against the reservation the command made (the memory ledger's peak
// over the command, which is the job's largest reservation). Used by the
// estimate tests and by the estimate benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lib/dispatcher.hpp"
#include "support/synth.hpp"

namespace nightloom::testsupport {

/// What a command's answer must show for its run to count: nothing when
/// it shows it, otherwise why not.
using AnswerCheck = std::function<std::optional<std::string>(const Json& answer)>;

/// A command and its arguments, ready to be sent.
struct PreparedCommand {
  PreparedCommand() = default;
  PreparedCommand(std::string command, Json args, AnswerCheck check = {})
      : command(std::move(command)), args(std::move(args)), check(std::move(check)) {}

  std::string command;
  Json args;
  /// Read on the answer of a command that resolved: a run whose answer
  /// fails it is not ok (the reason said on stderr), so that a row cannot
  /// go on measuring a road its fixture no longer takes.
  AnswerCheck check;
};

/// Makes the inputs of a run in `dir` (sending through `d` any command the
/// measured one needs first) and answers the command to measure, or nothing
/// when the inputs could not be made.
using PrepareCommand = std::function<std::optional<PreparedCommand>(const std::filesystem::path& dir, Dispatcher& d)>;

struct EstimateRunOptions {
  /// The data-parallel pool's threads in the child: the working memory
  /// beside the pictures grows with them.
  int threads = 8;
  /// Variables set in the child before it prepares anything.
  std::vector<std::pair<std::string, std::string>> environment;
  /// Holds the lock that runs of several gigabytes share on this machine
  /// (/tmp/nightloom-bigmem.lock) while the child runs, unless this process
  /// already holds an open file of that path (it runs under flock(1)).
  bool big = false;
  /// Reads, every 20 ms or so while the command runs, the ledger's total
  /// reservation and the resident size beside it (a thread of its own in
  /// the child), for the sampled figures below. A sample that cannot be
  /// taken is left out; sampling never fails a run.
  bool sample = false;
};

struct EstimateFigures {
  double rise_mib = 0;      ///< the resident size's rise over the command, at its peak
  double reserved_mib = 0;  ///< what the command reserved for its work
  double before_mib = 0;    ///< the resident size before the command
  bool ok = false;          ///< the command resolved and the child ended well
  /// The child's resident size at its peak over the command (not the rise;
  /// filled whether sampled or not).
  double peak_resident_mib = 0;

  // Sampled figures (`EstimateRunOptions::sample`), all 0 otherwise. Only
  // samples taken while the ledger holds a reservation count: before the
  // command reserves and after its job gives the reservation back, what
  // the process holds is not the command's to reserve.
  /// The first reservation seen above 0: the command's own estimate, before
  /// any later take-on raised it.
  double first_reserved_mib = 0;
  /// The largest of (the resident size's rise over `before_mib`) minus (the
  /// reservation at the same moment) over the samples: above 0 when the
  /// rise once went past what was reserved, below 0 when it always stayed
  /// under.
  double worst_excess_mib = 0;
  double worst_rise_mib = 0;      ///< the rise at the moment of `worst_excess_mib`
  double worst_reserved_mib = 0;  ///< the reservation at that moment
  std::size_t samples = 0;        ///< the samples taken while a reservation was held
};

/// Runs what `prepare` makes in a fresh child process and answers the
/// child's figures; `ok` is false when anything failed (said on stderr).
[[nodiscard]] EstimateFigures measure_command(const PrepareCommand& prepare, const EstimateRunOptions& options = {});

/// A session's id from an analysis command's answer (`analysis.sessionId`),
/// or nothing (said on stderr).
[[nodiscard]] std::optional<Json> analysed_session(Dispatcher& d, const std::string& command, const Json& args);

/// A light of a star field on a sky with noise, as a FITS file.
struct StarLight {
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t channels = 1;  ///< float planes (1 for a mosaic)
  bool mosaic = false;       ///< a 16-bit one-plane RGGB mosaic
  bool sixteen_bit = false;  ///< 16-bit samples rather than floats (always for a mosaic)
  unsigned seed = 7;         ///< the noise's seed: lights of one field differ by it
};

bool write_star_light(const std::filesystem::path& path, const StarLight& light);

/// A star field on a sky with noise as a 16-bit FITS of `channels` planes,
/// its stars drawn without a whole-picture render so that a 61 MP colour
/// picture is written in seconds.
bool write_sixteen_bit_field(const std::filesystem::path& path, std::size_t width, std::size_t height,
                             std::size_t channels);

// ----------------------------------------------------- deep-sky sessions
//
// The files of a deep-sky session as the analysis of a dropped folder sorts
// them: lights in "lights", calibration frames in "darks", "flats" and
// "bias" beside it, each also saying what it is in its IMAGETYP card. All
// are 16-bit FITS drawn without a whole-picture render (a 61 MP file is
// written in a few seconds). Colour sessions are RGGB mosaics (BAYERPAT),
// lights and calibration frames alike, so both are debayered on reading
// and the masters hold three planes as the lights do.

enum class CalibrationKind : std::uint8_t { dark, flat, bias };

struct CalibrationFrame {
  CalibrationKind kind = CalibrationKind::dark;
  std::size_t width = 0;
  std::size_t height = 0;
  bool mosaic = false;  ///< an RGGB mosaic as the colour lights are; grey otherwise
  unsigned seed = 1;    ///< the noise's seed: frames of one set differ by it
};

/// A dark (a low level with noise), a flat (a smooth level about 0.5 that
/// falls off by 30 % to the corners, with noise) or a bias frame (an offset
/// with noise), exposed as the frames of its kind are.
bool write_calibration_frame(const std::filesystem::path& path, const CalibrationFrame& frame);

/// A light of the faint star field of `sparse_star_field` (one field, so the
/// lights register on one another without a shift), grey or an RGGB mosaic.
struct FieldLight {
  std::size_t width = 0;
  std::size_t height = 0;
  bool mosaic = false;
  std::string filter;  ///< written as the FILTER card when not empty
  unsigned seed = 1;   ///< the lights of one field differ by their noise
};

bool write_field_light(const std::filesystem::path& path, const FieldLight& light);

/// The stars of a field to dither, `fwhm_px` wide (1.2 px by default, below
/// the 1.8 px under which the stack drizzles at 2x on its own), one star
/// per 8000 pixels and at least 150, faint enough that none saturates.
[[nodiscard]] std::vector<Star> dithered_field(std::size_t width, std::size_t height, double fwhm_px = 1.2);

/// Light `index` of a dithered series of a field (`dithered_light`: the
/// field shifted by a different sub-pixel step light to light), grey or an
/// RGGB mosaic, through `filter` (written as the FILTER card when not
/// empty).
bool write_dithered_light(const std::filesystem::path& path, std::span<const Star> field, std::size_t index,
                          std::size_t width, std::size_t height, bool mosaic = false,
                          const std::string& filter = {});

/// A deep-sky session's files. A drizzle needs dithered lights (15 at
/// least); thirty or more of stars of 1.2 px make the stack drizzle at 2x
/// without being asked.
struct SessionFiles {
  std::size_t width = 0;
  std::size_t height = 0;
  bool mosaic = false;               ///< colour: lights and calibration frames RGGB mosaics
  std::size_t lights = 0;            ///< lights of each filter
  std::vector<std::string> filters;  ///< the lights' filters; none: one set with no FILTER card
  /// When not empty, the lights of each filter in the order of `filters`
  /// (one count when there are no filters), in place of `lights`; a list
  /// of another length writes nothing.
  std::vector<std::size_t> lights_per_filter;
  /// Lights of a `dithered_field` of stars this wide, shifted light to
  /// light, rather than of the sparse field in one place (0). The dither's
  /// index runs on across the filters, so that no two lights of the session
  /// are the same light of the one series; each carries its filter's FILTER
  /// card.
  double dithered_star_fwhm_px = 0;
  std::size_t darks = 0;
  std::size_t flats = 0;
  std::size_t bias = 0;
};

/// Writes the session's files into `folder` (its "lights", "darks", "flats"
/// and "bias"); false when a file could not be written.
bool write_session_files(const std::filesystem::path& folder, const SessionFiles& files);

/// Writes `files` into the run's folder, analyses it (analyze_paths of the
/// folder, checking that the analysis counted the calibration frames
/// written and, with several filters, named palettes for them) and answers
/// create_image of the session with `options`, its answer read by `check`.
[[nodiscard]] PrepareCommand create_image_of(SessionFiles files, Json options = nullptr, AnswerCheck check = {});

/// Checks of create_image's answer (its "result"):
/// the log holds an entry containing `text`;
[[nodiscard]] AnswerCheck result_logged(std::string text);
/// a warning contains `text`;
[[nodiscard]] AnswerCheck result_warned(std::string text);
/// the stack was drizzled and the master is at least `factor` times as wide
/// as the lights (`light_width`).
[[nodiscard]] AnswerCheck result_drizzled(double factor, std::size_t light_width);
/// the picture is at least `factor` times as wide as the lights
/// (`light_width`), whether drizzled itself or composed from a drizzled
/// channel;
[[nodiscard]] AnswerCheck result_wider(double factor, std::size_t light_width);
/// every check holds;
[[nodiscard]] AnswerCheck all_of(std::vector<AnswerCheck> checks);
/// some check holds.
[[nodiscard]] AnswerCheck any_of(std::vector<AnswerCheck> checks);

}  // namespace nightloom::testsupport
