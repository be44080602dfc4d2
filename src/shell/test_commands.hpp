// Commands that exist only for the browser and shell tests, enabled with
// NIGHTLOOM_TEST_COMMANDS=1 and unknown in every other run.
//
// `test_job` {steps?: 1..50 (default 5), stepMs?: 0..2000 (default 150),
// holdAtEnd?: bool (default false)}: a job at stage "stacking" whose
// progress rises by 100/steps every stepMs, so that its watcher emits
// "nightloom://job-progress" events; it stops early when cancelled. With
// holdAtEnd, a job that went through all its steps stays at 100 % until it
// is cancelled (two minutes at most), so a test sees its last event whatever
// the timing; it still counts as completed. Resolves with {"jobId", "completed"}.
//
// `test_open_hook` {mode}: what the workers of `open_as_is` and
// `open_master` do once the picture is open, before the finishing. "hold"
// waits until the job is cancelled; "gate" waits until the next call with
// "release" (or a cancel); "throw" waits like "gate" and then throws, as a
// failing worker would; "release" opens the gate; any other mode restores
// the ordinary run. Every wait gives up after two minutes, so a test that
// lost track of it still ends. Resolves null.
//
// `test_script_dialogs` {answers: [[paths…] | null, …]}: queues scripted
// answers for the file chooser of `--serve`, which otherwise cannot show a
// dialog; each chooser request takes the next answer (an array of paths, or
// null for a cancelled dialog) and records what it asked. Resolves null.
//
// `test_dialog_log`: the chooser requests answered from the script, oldest
// first, each {title, action, filters}; resolves the list.
//
// `test_drop` {paths, x?, y?}: emits "nightloom://drag-drop" {kind "drop",
// position {x, y}, paths} as the window does for a real drop.
//
// `test_menu` {id}: emits "nightloom://menu" with the id, as choosing that
// menu item does (ids of the standard menus are not forwarded).
//
// `test_stack_overflow`: overflows the stack of the thread that hands the
// invoke over (in `--serve`, a request thread of the server), so that tests
// can see the crash note written from a thread the program created.
#pragma once

#include <optional>

#include "chooser/chooser.hpp"
#include "lib/blocking_pool.hpp"
#include "lib/dispatcher.hpp"

namespace nightloom::shell {

/// Takes charge of `invoke` when it names a test command (answers true).
bool invoke_test_command(Invoke& invoke, const CommandServices& services, BlockingPool& pool);

/// The next scripted chooser answer, recording `plan`; none when the script
/// is empty (or the test commands are off).
[[nodiscard]] std::optional<chooser::DialogAnswer> take_scripted_dialog(const chooser::DialogPlan& plan);

}  // namespace nightloom::shell
