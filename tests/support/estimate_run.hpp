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
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/dispatcher.hpp"

namespace nightloom::testsupport {

/// A command and its arguments, ready to be sent.
struct PreparedCommand {
  std::string command;
  Json args;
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
};

struct EstimateFigures {
  double rise_mib = 0;      ///< the resident size's rise over the command, at its peak
  double reserved_mib = 0;  ///< what the command reserved for its work
  double before_mib = 0;    ///< the resident size before the command
  bool ok = false;          ///< the command resolved and the child ended well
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

}  // namespace nightloom::testsupport
