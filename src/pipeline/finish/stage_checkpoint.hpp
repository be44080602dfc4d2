// The checkpoints of the finishing chain. At the end of each named stage
// the chain calls `stage_checkpoint` with the working picture and the
// stage's label: the checkpoint tells the job the user watches which step
// the render is in (as the job's message; its stage label is left alone)
// and, when NIGHTLOOM_DIAG_* variables ask for it, prints statistics of the
// picture, dumps it to disk or prints one probed pixel. `stage_skipped`
// lets a developer leave named stages out of every render.
//
// Environment (read at every checkpoint; a value that is not UTF-8 counts
// as absent):
//   NIGHTLOOM_DIAG_STATS         present: a statistics line per checkpoint
//                                (colour pictures only), on stderr
//   NIGHTLOOM_DIAG_DUMP          folder: dump every checkpoint's samples
//   NIGHTLOOM_DIAG_DUMP_STAGES   comma list: dump only these labels
//   NIGHTLOOM_DIAG_PROBE         "x,y": print that pixel (colour pictures)
//   NIGHTLOOM_DIAG_PROBE_W       the probe applies only at this width
//   NIGHTLOOM_DIAG_SKIP          comma list of labels to skip
// List entries are trimmed of Unicode white space and compared exactly.
//
// Per thread:   the stage reporter (the job a render posts to). A per-thread
//               slot because the chain's stages are reached through many
//               callers that know nothing of jobs; install it with
//               StageReporterScope on the thread that runs the render.
// Concurrency:  the job's status mutex is held only while the message is
//               replaced. Dump names carry a process-wide atomic counter,
//               so concurrent renders never write the same file.
// Failures:     none; a dump that cannot be written is dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "imagebuf/imagebuf.hpp"
#include "lib/jobs.hpp"

namespace nightloom::pipeline {

/// The user-facing name of a checkpoint label; "finishing" for any label
/// outside the table ("end", "desat_hi", "pre_unet", ...).
[[nodiscard]] std::string_view stage_name(std::string_view label) noexcept;

/// The job this thread's renders post their stage names to, if any.
[[nodiscard]] std::shared_ptr<Job> stage_reporter() noexcept;

/// Installs `job` as this thread's stage reporter while the object lives;
/// the previous reporter comes back afterwards.
class StageReporterScope {
 public:
  explicit StageReporterScope(std::shared_ptr<Job> job) noexcept;
  ~StageReporterScope();
  StageReporterScope(const StageReporterScope&) = delete;
  StageReporterScope& operator=(const StageReporterScope&) = delete;

 private:
  std::shared_ptr<Job> previous_;
};

/// True when NIGHTLOOM_DIAG_SKIP is present, UTF-8 and one of its entries
/// equals `label` (case-sensitive).
[[nodiscard]] bool stage_skipped(std::string_view label);

/// Posts the stage name of `label` to this thread's reporter and moves this
/// thread's render progress (render_progress.hpp) to the label's place, then
/// runs the diagnostics the environment asks for. Never changes the picture.
void stage_checkpoint(const ImageBuf& picture, std::string_view label);

// Pieces of the checkpoint, exposed for their own tests.

/// True when a comma list (entries trimmed of Unicode white space) holds `label`.
[[nodiscard]] bool list_holds(std::string_view list, std::string_view label);

/// "x,y" with each part trimmed, an optional leading '+', then decimal
/// digits only; none for anything else.
[[nodiscard]] std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_probe(std::string_view text);

/// The statistics line of a colour picture (with its newline); none for a
/// picture of fewer than three planes.
[[nodiscard]] std::optional<std::string> stats_line(const ImageBuf& picture, std::string_view label);

/// The dump file name: "{:03}_{label}_{W}x{H}x{C}.f32".
[[nodiscard]] std::string dump_file_name(std::uint64_t counter, std::string_view label, const ImageBuf& picture);

}  // namespace nightloom::pipeline
