// The two job commands that open one finished picture or stacked master as
// a session: `open_as_is` (the page's drop of one ordinary picture) and
// `open_master` (a master finished as a stack). Both build the session with
// `open_finished_image`, finish it into the three looks and store it; the
// answer is {analysis, result}, the job id reaching the page through the
// job's progress events.
//
// `open_as_is` also turns the master upright from the header's EXIF
// orientation (the analysis width and height follow the turned master),
// keeps the lens focal length, sets the subject the page asks for
// (nightscape wins over the page: Milky Way; "planets": Solar system;
// "sun": Sun) and shows an already finished picture as it is.
// `open_master` reads no header again, turns nothing, sets no subject and
// always finishes as a master.
//
// Failures: the opening's and the finishing's sentences unchanged;
// "Cancelled." once the job's cancel flag is set. A failed or cancelled
// opening stores nothing. A worker that throws is answered by the
// dispatcher with "Reopening the stack" and its job leaves the table.
// Locking: the session is private to the worker until it is stored; the
// session table and the job table are changed one after the other.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "lib/dispatcher.hpp"
#include "pipeline/session/session.hpp"

namespace nightloom::api {

/// A finished session and what its finishing answered.
struct OpenedSession {
  Session session;
  SessionResult result;
};

/// The subject `open_as_is` sets (confidence 0.6), none for other pages.
[[nodiscard]] std::optional<Target> page_target(bool nightscape,
                                                const std::optional<std::string>& page);

/// Turns the session's master by an EXIF orientation; when it turned, the
/// reduced copies and the before picture are dropped and the analysis takes
/// the turned size. Answers whether it turned.
bool turn_opened_master(Session& session, std::uint16_t orientation);

[[nodiscard]] std::expected<OpenedSession, std::string> open_as_is_job(
    const std::string& path, bool nightscape, const std::optional<std::string>& page, Job& job);
[[nodiscard]] std::expected<OpenedSession, std::string> open_master_job(const std::string& path,
                                                                        Job& job);

/// One worker of an open command over its arguments.
using OpenWorker =
    std::function<std::expected<OpenedSession, std::string>(const CommandArgs&, Job&)>;

/// The handler around a worker: the job, storing, the answer.
[[nodiscard]] CommandHandler open_command(OpenWorker worker);

/// Called by both workers once the picture is open, before the finishing;
/// empty in ordinary runs. The shell's test commands put one in.
using OpenWorkerHook = std::function<void(Job&)>;
void set_open_worker_hook(OpenWorkerHook hook);

/// Adds `open_as_is` and `open_master`.
void add_open_commands(CommandHandlers& handlers);

}  // namespace nightloom::api
