/*
 * Turns dropped paths into a stored session, then lets later commands edit its frame selection and
 * calibration lists. A drop made only of folders is first searched for captures; if there are
 * none, still pictures are gathered from it and analysed instead. Both walks share one WalkGuard,
 * so its limits and cancellation cover them together. Analysis has to come first, because it
 * stores the session that the other commands look up by id. Those commands work under the entry's
 * mutex and take what they need for the reply before releasing it.
 */
#include "api/session_commands.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "crash/crash.hpp"
#include "imagebuf/loader.hpp"
#include "pipeline/session/session_gathering.hpp"
#include "pipeline/session/session_json.hpp"
#include "util/json_describe.hpp"

namespace nightloom::api {

namespace fs = std::filesystem;

namespace {

// Expects an extension already in lower case; a name without one is not a TIFF.
bool is_tiff_extension(const std::optional<std::string>& ext) {
  return ext && (*ext == "tif" || *ext == "tiff");
}

// Whether a path is a folder, links followed; unreadable metadata is not.
bool names_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::status(p, ec));
}

// Links are followed, so a link to a folder is walked like a folder. An entry whose type cannot be
// read is treated as a file and judged by its name.
bool entry_is_folder(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_directory(ec) && !ec;
}

// Lists `dir`, calling `visit` for each entry until it answers false.
// A folder that cannot be listed gives nothing, and so does one the guard
// keeps out (a pseudo file system, or a walk that was cancelled); an error
// while listing ends the listing. Answers false when `visit` stopped it.
template <class Visit>
bool list_folder(const fs::path& dir, WalkGuard& guard, Visit&& visit) {
  // The guard is asked before the folder is opened, and it needs the device number from stat. A
  // skipped folder answers true, just like one listed to its end, so callers cannot tell the two
  // apart.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !guard.enter_folder(dir.native(), st.st_dev)) return true;
  std::error_code ec;
  const fs::directory_iterator end;
  // The error-code forms keep an unreadable folder from throwing in the middle of a walk.
  for (fs::directory_iterator it(dir, ec); !ec && it != end; it.increment(ec)) {
    if (!visit(*it)) return false;
  }
  return true;
}

// Sorting compares paths component by component, so a/x.png comes before a-b/x.png, although plain
// text order would put it after. Duplicates appear when a folder is dropped together with its own
// subfolder; equality is by component too, so a//b and a/b count as one.
std::vector<std::string> sorted_unique_paths(const std::vector<std::string>& paths) {
  std::vector<fs::path> p(paths.begin(), paths.end());
  std::sort(p.begin(), p.end());
  p.erase(std::unique(p.begin(), p.end()), p.end());
  std::vector<std::string> out;
  out.reserve(p.size());
  for (fs::path& x : p) out.push_back(std::move(x).native());
  return out;
}

}  // namespace

bool is_capture_name(const std::string& name) { return pipeline::is_stackable_file(name); }

// TIFF files are left out, so a folder holding nothing but TIFFs yields no pictures and
// choose_analysis_paths passes the drop on as it came.
bool is_still_picture_name(const std::string& name) {
  return frame_format_of(name) == FrameFormat::Image && !is_tiff_extension(lower_extension(name));
}

// A dot name that is not valid UTF-8 does not count as hidden, so the walks still look at it.
bool is_hidden_name(const std::string& name) {
  return name.starts_with('.') && crash::is_valid_utf8(name);
}

bool search_folders_for_captures(const std::vector<std::string>& folders) {
  WalkGuard guard;
  return search_folders_for_captures(folders, guard);
}

// Walks each dropped folder depth first with an explicit stack and stops at the first capture.
// True can also mean that a folder held too many entries to search; the caller then leaves the
// drop unchanged, exactly as if a capture had been found.
bool search_folders_for_captures(const std::vector<std::string>& folders, WalkGuard& guard) {
  for (const std::string& folder : folders) {
    // Counted afresh for each dropped folder, so a large first folder does not use up the
    // allowance of the next.
    std::uint64_t entries = 0;
    std::vector<fs::path> stack{fs::path(folder)};
    bool found = false;
    while (!stack.empty() && !found) {
      const fs::path dir = std::move(stack.back());
      stack.pop_back();
      // The return value can be ignored because `found` already says why the listing stopped.
      list_folder(dir, guard, [&](const fs::directory_entry& e) {
        // Counts hidden names and folders too. The entry one past the limit ends the search.
        if (++entries > kCaptureSearchEntryLimit) {
          found = true;
          return false;
        }
        const std::string name = e.path().filename().native();
        if (is_hidden_name(name)) return true;
        if (entry_is_folder(e)) {
          stack.push_back(e.path());
          return true;
        }
        if (is_capture_name(name)) {
          found = true;
          return false;
        }
        return true;
      });
    }
    if (found) return true;
  }
  return false;
}

std::vector<std::string> collect_dropped_files(const std::vector<std::string>& folders) {
  WalkGuard guard;
  return collect_dropped_files(folders, guard);
}

// Goes down each dropped folder level by level and takes pictures only from the shallowest level
// that has them. With a.png at the top and sub/b.png below, only a.png is taken; without a.png,
// sub/b.png is. The dropped folder is level 0, so pictures three folders down are not reached.
std::vector<std::string> collect_dropped_files(const std::vector<std::string>& folders,
                                               WalkGuard& guard) {
  constexpr int kDeepestLevel = 2;
  std::vector<std::string> out;
  for (const std::string& folder : folders) {
    std::vector<fs::path> level{fs::path(folder)};
    for (int depth = 0; depth <= kDeepestLevel && !level.empty(); ++depth) {
      std::vector<fs::path> next;
      std::vector<std::string> pictures;
      for (const fs::path& dir : level) {
        list_folder(dir, guard, [&](const fs::directory_entry& e) {
          const std::string name = e.path().filename().native();
          if (is_hidden_name(name)) return true;
          if (entry_is_folder(e)) {
            next.push_back(e.path());
          } else if (is_still_picture_name(name)) {
            pictures.push_back((dir / name).native());
          }
          return true;
        });
      }
      // Every folder of the level has been listed by now, so pictures from sibling folders are
      // kept together. The break ends this dropped folder only.
      if (!pictures.empty()) {
        out.insert(out.end(), std::make_move_iterator(pictures.begin()),
                   std::make_move_iterator(pictures.end()));
        break;
      }
      level = std::move(next);
    }
  }
  return out;
}

std::vector<std::string> choose_analysis_paths(const std::vector<std::string>& dropped) {
  WalkGuard guard;
  return choose_analysis_paths(dropped, guard);
}

// Replaces the drop only when it consists entirely of folders, no capture was found and at least
// one still picture was. A single plain file among the paths is enough to pass everything on
// unchanged.
std::vector<std::string> choose_analysis_paths(const std::vector<std::string>& dropped,
                                               WalkGuard& guard) {
  // Without this, an empty drop would pass the folder check below, since the loop would have
  // nothing to reject.
  if (dropped.empty()) return dropped;
  for (const std::string& p : dropped) {
    if (!names_folder(p)) return dropped;
  }
  if (search_folders_for_captures(dropped, guard)) return dropped;
  // Collected in listing order, which the file system decides; sorting gives the analyzer a
  // repeatable order.
  std::vector<std::string> pictures = sorted_unique_paths(collect_dropped_files(dropped, guard));
  if (pictures.empty()) return dropped;
  return pictures;
}

std::optional<SessionAnalysis> analyze_paths_job(const std::vector<std::string>& dropped,
                                                 AppState& state, Job& job,
                                                 const SessionAnalyzer& analyze) {
  // A cancel ends the routing walks too; the analysis then answers it.
  WalkGuard guard(kWalkEntryLimit, [&job] { return job.is_cancelled(); });
  auto session = analyze(choose_analysis_paths(dropped, guard), job);
  // A cancelled analysis stores nothing, so the state keeps no half-made session.
  if (!session) return std::nullopt;
  // Copied before the session is moved into the state. From then on other commands may change it,
  // and the reply can be built from the copy without taking its lock.
  SessionAnalysis copy = clone_session_analysis(session->analysis);
  store_session(state, std::move(*session));
  return copy;
}

// The returned handler owns its analyzer, so the job handling here works with any function of that
// shape; add_session_commands supplies the pipeline's.
CommandHandler analyze_paths_command(SessionAnalyzer analyze) {
  return [analyze = std::move(analyze)](const CommandServices& services,
                                        const CommandArgs& args) -> CommandResult {
    JobRun run(services, 0);
    std::optional<SessionAnalysis> analysis =
        analyze_paths_job(args.paths("paths"), *services.state, run.job(), analyze);
    if (!analysis) {
      run.finish(false);  // cancelled: the flag is set, so the status says so
      return std::unexpected(Json("Cancelled."));
    }
    run.finish(true);
    Json out = Json::object();
    out["jobId"] = run.id();
    serialize_session_analysis(out, *analysis);
    return out;
  };
}

// ---------------------------------------------------------------------------
// Selection.

Json selection_record(const Session& session, const std::vector<std::uint64_t>& selected) {
  // Frames without a recorded exposure count as selected but add no time: three selected frames of
  // 30 s, 60 s and unknown give 3 frames and 90 s. The range check keeps an index past the list
  // from being read.
  double exposure = 0.0;
  const auto& frames = session.analysis.frames;
  for (std::uint64_t i : selected) {
    if (i < frames.size() && frames[i].meta.exposure_s) exposure += *frames[i].meta.exposure_s;
  }
  Json out = Json::object();
  out["selectedFrames"] = selected.size();
  out["selectedExposureSec"] = json::f64(exposure);
  return out;
}

CommandResult set_frame_selection(const CommandServices& services, const CommandArgs& args) {
  const auto entry = find_session(*services.state, args.text("sessionId"));
  if (!entry) return std::unexpected(Json("Unknown session."));
  std::lock_guard lock(entry->mutex);
  // The pipeline decides whether the index is acceptable, and its sentence is passed on. The
  // record is built under the same lock because it reads the frame list.
  auto selected =
      pipeline::set_frame_selection(entry->session, args.integer("index"), args.boolean("selected"));
  if (!selected) return std::unexpected(Json(std::move(selected.error())));
  return selection_record(entry->session, *selected);
}

CommandResult reset_frame_selection(const CommandServices& services, const CommandArgs& args) {
  const auto entry = find_session(*services.state, args.text("sessionId"));
  if (!entry) return std::unexpected(Json("Unknown session."));
  std::lock_guard lock(entry->mutex);
  const auto selected = pipeline::reset_frame_selection(entry->session);
  return selection_record(entry->session, selected);
}

// ---------------------------------------------------------------------------
// Calibration.

namespace {

// Used only to list the choices when a role is refused. role_from_text does the matching, so a new
// role has to be added in both places.
constexpr std::array<std::string_view, 3> kRoleNames = {"darks", "flats", "bias"};

// Returns a reference into the set, so callers can empty or restore the list in place; hold the
// session's lock while using it. The return after the switch serves only a value outside the named
// roles.
std::vector<std::string>& role_list(CalibrationSet& set, calibrate::CalibrationRole role) {
  switch (role) {
    case calibrate::CalibrationRole::darks: return set.darks;
    case calibrate::CalibrationRole::flats: return set.flats;
    case calibrate::CalibrationRole::bias: return set.bias;
  }
  return set.bias;
}

Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

}  // namespace

// Accepts a role as plain text, "darks", or as an object with that single key and a null value,
// {"darks": null}. Other shapes are refused with a sentence naming the command.
std::expected<calibrate::CalibrationRole, std::string> read_calibration_role(
    const Json& value, std::string_view command) {
  auto refuse = [&](std::string reason) {
    return std::unexpected(
        fmt::format("invalid args `role` for command `{}`: {}", command, reason));
  };
  const std::string* name = nullptr;
  if (value.is_string()) {
    // Points into `value` instead of copying, so the name is usable only while that JSON lives.
    name = &value.get_ref<const std::string&>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    name = &value.begin().key();
  } else if (value.is_object()) {
    return refuse(json::invalid_value(value, "map with a single key"));
  } else {
    return refuse(json::invalid_type(value, "enum CalibrationRole", json::ExponentSign::always));
  }
  if (auto role = calibrate::role_from_text(*name)) return *role;
  return refuse(json::unknown_variant(*name, kRoleNames));
}

// Keeps `found` and `expected` in every record, as null when there is nothing to show, so the page
// can rely on the keys.
Json refusals_json(const std::vector<calibrate::CalibrationRefusal>& refused) {
  Json out = Json::array();
  for (const auto& r : refused) {
    Json o = Json::object();
    o["fileName"] = r.file_name;
    o["reason"] = calibrate::refusal_reason_text(r.reason);
    o["found"] = optional_text(r.found);
    o["expected"] = optional_text(r.expected);
    out.push_back(std::move(o));
  }
  return out;
}

CalibrationAddReply add_calibration_frames_job(const std::vector<std::string>& paths,
                                               SessionEntry& entry,
                                               calibrate::CalibrationRole role, bool replace) {
  WalkGuard guard;
  return add_calibration_frames_job(paths, entry, role, replace, guard);
}

CalibrationAddReply add_calibration_frames_job(const std::vector<std::string>& paths,
                                               SessionEntry& entry,
                                               calibrate::CalibrationRole role, bool replace,
                                               WalkGuard& guard) {
  // Held while the paths are gone through, so other commands on this session wait until the lists
  // and the notes agree again.
  std::lock_guard lock(entry.mutex);
  Session& session = entry.session;
  const bool darks = role == calibrate::CalibrationRole::darks;
  CalibrationAddReply reply;
  if (!replace) {
    reply.record = calibrate::add_calibration_paths(session, role, paths, guard);
  } else {
    // The old list is taken out first, so the new paths are added to an empty one. If 20 darks are
    // to be replaced and nothing is added, the 20 return and the total reads 20; if a single new
    // file is added, all 20 are gone.
    std::vector<std::string> old = std::exchange(role_list(session.calibration_sets, role), {});
    reply.record = calibrate::add_calibration_paths(session, role, paths, guard);
    if (reply.record.added == 0) {
      // Nothing could take the old files' place: they stay.
      reply.record.total = old.size();
      role_list(session.calibration_sets, role) = std::move(old);
    }
    // Has to follow the possible restore, so that the notes describe the list that was finally
    // kept.
    calibrate::refresh_calibration_notes(session, darks);
  }
  // Taken after the notes are refreshed and while the lock is held, which lets the caller write
  // the JSON without it.
  reply.analysis = clone_session_analysis(session.analysis);
  reply.walk_bound = guard.bound_sentence();
  return reply;
}

Json calibration_add_json(const CalibrationAddReply& reply) {
  Json out = Json::object();
  serialize_session_analysis(out, reply.analysis);
  out["found"] = reply.record.found;
  out["added"] = reply.record.added;
  out["alreadyInSession"] = reply.record.already_in_session;
  out["refused"] = refusals_json(reply.record.refused);
  out["total"] = reply.record.total;
  // The key is present only when the guard has a sentence to give; otherwise it is left out, not
  // null.
  if (reply.walk_bound) out["warning"] = *reply.walk_bound;
  return out;
}

CommandResult add_calibration_frames(const CommandServices& services, const CommandArgs& args) {
  auto role = read_calibration_role(args.value("role"), "add_calibration_frames");
  if (!role) return std::unexpected(Json(std::move(role.error())));
  const auto entry = find_session(*services.state, args.text("sessionId"));
  if (!entry) return std::unexpected(Json("Unknown session."));
  // No lock is taken here because the job locks the entry itself. Without `replace` in the
  // request, the new files join the existing ones.
  return calibration_add_json(add_calibration_frames_job(
      args.paths("paths"), *entry, *role, args.opt_boolean("replace").value_or(false)));
}

// Empties the whole list of one role; single files cannot be picked. An already empty list is no
// error and answers 0 removed.
CommandResult remove_calibration_frames(const CommandServices& services, const CommandArgs& args) {
  auto role = read_calibration_role(args.value("role"), "remove_calibration_frames");
  if (!role) return std::unexpected(Json(std::move(role.error())));
  const auto entry = find_session(*services.state, args.text("sessionId"));
  if (!entry) return std::unexpected(Json("Unknown session."));
  std::uint64_t removed = 0;
  SessionAnalysis analysis;
  {
    // The inner block releases the session before the reply is serialized from the copied
    // analysis.
    std::lock_guard lock(entry->mutex);
    const std::vector<std::string> taken =
        std::exchange(role_list(entry->session.calibration_sets, *role), {});
    removed = taken.size();
    calibrate::refresh_calibration_notes(entry->session,
                                         *role == calibrate::CalibrationRole::darks);
    analysis = clone_session_analysis(entry->session.analysis);
  }
  Json out = Json::object();
  serialize_session_analysis(out, analysis);
  out["removed"] = removed;
  return out;
}

void add_session_commands(CommandHandlers& handlers) {
  // The only handler made by a factory, because it needs an analyzer; the others are plain
  // functions.
  handlers["analyze_paths"] = analyze_paths_command(
      [](const std::vector<std::string>& paths, Job& job) {
        return pipeline::analyze_session(paths, job);
      });
  handlers["set_frame_selection"] = set_frame_selection;
  handlers["reset_frame_selection"] = reset_frame_selection;
  handlers["add_calibration_frames"] = add_calibration_frames;
  handlers["remove_calibration_frames"] = remove_calibration_frames;
}

}  // namespace nightloom::api
