/*
 * Answers the page's update commands: looking for a release, fetching it, putting it in place of
 * the running install, and reporting a launch that failed. The commands that need a release ask
 * the feed themselves, so nothing the page sends picks the version. download_update stages the
 * archive on disk and notes its release in the shared DownloadedUpdate; install_downloaded_update
 * reads the staged archive back, and may ask for an administrator's approval only when the two
 * versions agree. install_update does the whole way in one call and leaves the restart out. Call
 * set_process_arguments before any restart, which passes on the arguments saved there.
 */
#include "update/update_commands.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "update/records.hpp"
#include "update/verify.hpp"

namespace nightloom::update {
namespace {

// Held for every access to saved_arguments, so that a restart on one thread cannot read the vector
// while another replaces it.
std::mutex arguments_mutex;
std::vector<std::string> saved_arguments;

using Env = std::shared_ptr<const UpdateEnvironment>;

CommandResult fail(const std::string& code, const std::string& message) {
  return std::unexpected(error_reply(code, message));
}

CommandResult fail(const UpdateError& e) { return std::unexpected(error_reply(e)); }

/// Sends one message on the page's channel; a sink that is missing or fails
/// drops it.
void send(const CommandServices& services, const Json& channel, std::string_view event,
          std::optional<Json> data = std::nullopt) {
  if (!services.events) return;
  Json message = Json::object();
  message["event"] = event;
  // Without data the key is left out, not set to null: "Downloaded" and "Installed" reach the page
  // as {event} alone.
  if (data) message["data"] = std::move(*data);
  Json payload = Json::object();
  payload["channelId"] = channel;
  payload["message"] = std::move(message);
  try {
    services.events->emit("nightloom://channel", payload);
  } catch (...) {
    // An undeliverable message does not change the command.
  }
}

// The callbacks keep references to `services` and `channel`, so they must not outlive the handler
// that made them. Both callers use them up inside one download_release call, while the handler's
// arguments still exist.
DownloadCallbacks channel_callbacks(const CommandServices& services, const Json& channel) {
  DownloadCallbacks c;
  c.started = [&services, &channel](std::optional<std::uint64_t> length) {
    Json data = Json::object();
    // An unknown length is sent as null, which keeps it apart from a real length of 0.
    data["contentLength"] = length ? Json(*length) : Json(nullptr);
    send(services, channel, "Started", std::move(data));
  };
  c.progress = [&services, &channel](std::size_t n) {
    Json data = Json::object();
    data["chunkLength"] = n;
    send(services, channel, "Progress", std::move(data));
  };
  c.downloaded = [&services, &channel] { send(services, channel, "Downloaded"); };
  return c;
}

/// The install folder that can be replaced, or the refusal: a system
/// install or a read-only place. An unreadable program path goes on (none).
std::expected<std::optional<std::filesystem::path>, UpdateError> replaceable_install(const UpdateEnvironment& env) {
  // Callers have two things to test: the expected for a refusal, then the optional for a folder.
  // download_update goes on without a folder, since staging does not need one; install_update
  // stops there.
  if (!env.program) return std::optional<std::filesystem::path>();
  auto install = install_folder_of(*env.program);
  if (!install) return std::unexpected(UpdateError{UpdateError::Kind::system_install, env.program->string()});
  if (is_read_only_location(*install, env.probe))
    return std::unexpected(UpdateError{UpdateError::Kind::read_only, install->string()});
  return install;
}

Json check_reply(const Release& r) {
  Json o = Json::object();
  o["version"] = r.version;
  o["notes"] = r.notes;
  // A release without a date is answered with an empty string, not with null.
  o["date"] = r.date.value_or("");
  return o;
}

const std::string kNoFolder = "no folder to keep the update in";

std::expected<Swapped, UpdateError> swap_in(const UpdateEnvironment& env, const std::filesystem::path& install,
                                            std::string_view bytes, std::string_view version) {
  if (env.install) return env.install(install, bytes, version, env.probe);
  return install_bundle(install, bytes, version, env.probe);
}

/// The updater facility's own installation: the release goes in with an
/// administrator's approval, or the facility says why not. `install` is the
/// program's install folder, none for a system install.
std::expected<void, std::string> facility_install(const UpdateEnvironment& env,
                                                  const std::optional<std::filesystem::path>& install,
                                                  const std::string& version, const std::string& signature,
                                                  std::string_view bytes) {
  // Checked before the approval agent, so a system install gets the package manager's answer even
  // on a machine that has no way to ask for approval.
  if (!install) return std::unexpected(std::string(kPackageManagerInstall));
  if (!env.elevate || !env.program) return std::unexpected(std::string(kNoApprovalAgent));
  ApprovalRequest request;
  request.program = *env.program;
  request.install = install;
  // Without an update folder the system's temporary folder serves as scratch space.
  request.scratch = env.update_dir.value_or(std::filesystem::temp_directory_path());
  request.version = version;
  request.signature = signature;
  request.owners = env.owners;
  return install_with_approval(request, bytes, env.elevate);
}

}  // namespace

void set_process_arguments(std::vector<std::string> arguments) {
  std::lock_guard lock(arguments_mutex);
  saved_arguments = std::move(arguments);
}

// Returns a copy made under the lock, so the caller can use it after the lock is gone.
std::vector<std::string> process_arguments() {
  std::lock_guard lock(arguments_mutex);
  return saved_arguments;
}

UpdateEnvironment UpdateEnvironment::for_process() {
  UpdateEnvironment e;
  e.settings = UpdateSettings::from_environment(process_environment());
  e.update_dir = update::update_dir();
  e.key = std::string(builtin_update_key());
  e.running_version = NIGHTLOOM_VERSION;
  e.program = running_program();
  e.probe = MachineProbe::system();
  // The arguments are read when the restart happens, not when the environment is built, so
  // set_process_arguments may also be called after for_process.
  e.restart = [](const Swapped& s) { return relaunch(s.install, process_arguments(), s.temp); };
  e.elevate = [](const std::vector<std::string>& argv) { return run_with_pkexec(argv); };
  e.owners = system_owners();
  e.restart_in_place = [](const std::filesystem::path& install) {
    // No Swapped exists after an installation with approval, so there is no temporary path to hand
    // over.
    return relaunch(install, process_arguments(), std::nullopt);
  };
  return e;
}

void add_update_commands(CommandHandlers& h, Env env, std::shared_ptr<DownloadedUpdate> downloaded) {
  h["update_launch_failure"] = [env](const CommandServices&, const CommandArgs&) -> CommandResult {
    // No update folder and no record give the same null: the page has nothing to show in either
    // case.
    if (!env->update_dir) return Json(nullptr);
    auto record = read_launch_failure(*env->update_dir);
    if (!record) return Json(nullptr);
    Json o = Json::object();
    o["version"] = record->version;
    o["code"] = record->code;
    o["message"] = record->message;
    return o;
  };

  h["check_update"] = [env](const CommandServices&, const CommandArgs&) -> CommandResult {
    // The result has two levels: the outer one holds a feed failure, the inner one is empty when
    // there is no release to offer, which is answered with null and is not an error.
    auto release = check_feed(env->settings, env->running_version);
    if (!release) return std::unexpected(Json(release.error()));
    if (!*release) return Json(nullptr);
    return check_reply(**release);
  };

  h["download_update"] = [env, downloaded](const CommandServices& s, const CommandArgs& a) -> CommandResult {
    const Json& channel = a.value("onEvent");
    auto found = check_feed(env->settings, env->running_version);
    if (!found) return fail("other", found.error());
    if (!*found) return Json(nullptr);
    const Release& release = **found;
    // Refused before anything is fetched or staged, so no download is spent on an install that
    // cannot be replaced.
    if (auto install = replaceable_install(*env); !install) return fail(install.error());
    if (!env->update_dir) return fail("other", kNoFolder);
    const auto& dir = *env->update_dir;
    // A staged archive of the offered version is used again. With 1.4.0 staged and 1.4.0 in the
    // feed, the page gets "Downloaded" at once, without "Started" or "Progress"; with 1.4.1 in the
    // feed, the new archive is downloaded and staged.
    const auto staged = read_pending_update(dir, env->key, env->running_version);
    if (staged && staged->pending.version == release.version) {
      send(s, channel, "Downloaded");
    } else {
      auto bytes = download_release(env->settings, release, env->key, channel_callbacks(s, channel));
      if (!bytes) return fail("other", bytes.error());
      // The signature is stored beside the bytes because install_downloaded_update does not ask
      // the feed again and has to pass it on with an approval request.
      if (auto stored = stage_update(dir, Pending{release.version, release.signature, release.date}, *bytes); !stored)
        return fail("other", stored.error().message());
    }
    {
      // Reached after a reused archive as well as a new one, and only once staging has succeeded.
      // The lock covers the assignment alone, so a long download does not block the other command.
      std::lock_guard lock(downloaded->mutex);
      downloaded->release = release;
    }
    return Json(release.version);
  };

  h["install_update"] = [env](const CommandServices& s, const CommandArgs& a) -> CommandResult {
    const Json& channel = a.value("onEvent");
    auto found = check_feed(env->settings, env->running_version);
    if (!found) return fail("other", found.error());
    if (!*found) return Json(nullptr);
    const Release& release = **found;
    // A read-only place or a system install is refused as download_update
    // refuses it; with no install folder known at all, the facility answers
    // that the package manager updates this install. Nothing is fetched.
    auto install = replaceable_install(*env);
    if (!install) return fail(install.error());
    if (!*install) return fail("other", std::string(kPackageManagerInstall));
    auto bytes = download_release(env->settings, release, env->key, channel_callbacks(s, channel));
    if (!bytes) return fail("other", bytes.error());
    auto swapped = swap_in(*env, **install, *bytes, release.version);
    if (swapped) {
      // Nothing is started here, so no failed start could call for a rollback and the previous
      // install can be given up at once. install_downloaded_update has to keep it until the
      // restart.
      discard_previous(*swapped);
    } else if (swapped.error().kind == UpdateError::Kind::no_permission) {
      if (auto approved = facility_install(*env, *install, release.version, release.signature, *bytes); !approved)
        return fail("other", approved.error());
    } else {
      return fail(swapped.error());
    }
    send(s, channel, "Installed");
    return Json(release.version);
  };

  h["install_downloaded_update"] = [env, downloaded](const CommandServices&, const CommandArgs&) -> CommandResult {
    if (!env->update_dir) return fail("other", kNoFolder);
    const auto& dir = *env->update_dir;
    auto staged = read_pending_update(dir, env->key, env->running_version);
    if (!staged) return fail("missing", "The downloaded update is no longer there.");
    // The release download_update holds, when it is the one staged: only
    // then may the facility install it.
    bool held = false;
    {
      std::lock_guard lock(downloaded->mutex);
      // False when download_update has not run in this process. If 1.5.0 was staged by an earlier
      // run, it can still be swapped in directly, but a lack of permission is then reported
      // instead of asking for approval.
      held = downloaded->release && downloaded->release->version == staged->pending.version;
    }
    // Done before the first attempt, so an archive that fails to install is not found again at the
    // next try; another download_update is needed then. The bytes live on in `staged`.
    remove_pending_files(dir);
    if (!env->program) return fail("other", env->program.error().message());
    const auto install = install_folder_of(*env->program);
    if (!install) {
      if (held) {
        // Without an install folder facility_install stops at its first check, so this call only
        // supplies the refusal text and asks for no approval.
        const auto approved = facility_install(*env, std::nullopt, staged->pending.version,
                                               staged->pending.signature, staged->bytes);
        return fail("other", approved ? std::string() : approved.error());
      }
      return fail(UpdateError{UpdateError::Kind::system_install, env->program->string()});
    }
    auto swapped = swap_in(*env, *install, staged->bytes, staged->pending.version);
    if (!swapped && swapped.error().kind == UpdateError::Kind::no_permission && held) {
      if (auto approved = facility_install(*env, *install, staged->pending.version, staged->pending.signature,
                                           staged->bytes);
          !approved) {
        return fail("other", approved.error());
      }
      // The archive is in place by now, so its memory is let go before the restart.
      staged->bytes = std::string();
      // The installer with approval has removed the previous install: if
      // the new program cannot start there is nothing to put back.
      const SystemError why = env->restart_in_place ? env->restart_in_place(*install) : SystemError{ENOSYS};
      return fail("other", not_started_message(staged->pending.version, why));
    }
    if (!swapped) return fail(swapped.error());
    staged->bytes = std::string();
    const SystemError why = env->restart(*swapped);
    // Still here: the new program could not start; the previous one goes back.
    std::string message = not_started_message(staged->pending.version, why);
    // `old` must stay on disk until this point. If putting it back fails too, both reasons go into
    // one message, with the folder where the user can find the previous version.
    if (auto back = roll_back(*swapped); !back) {
      message += fmt::format(" (the previous version could not be put back: {}; it is kept in {})",
                             back.error().message(), swapped->old.string());
    }
    return fail("other", message);
  };
}

}  // namespace nightloom::update
