/*
 * Turns the JSON body of a page's call into checked, typed arguments, driven by a table built at
 * compile time. The dispatcher looks the name up with `find_command` and passes the entry to
 * `read_arguments`, which sends each value through `read_value` and stops at the first refusal.
 * The resulting `CommandArgs` holds one value per declared argument, in table order, and handlers
 * fetch them by key. Bad input from the page comes back as an error text, while a handler asking
 * for an undeclared key or a wrong type gets an exception. Table entries are shared by pointer and
 * never change.
 */
#include "lib/commands.hpp"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "util/json_describe.hpp"

namespace nightloom {

namespace {

using enum CommandMode;

// These helpers fill `ArgInfo` by position, so the order of its fields matters: key, type,
// optional, record name, record kind. Each one declares a required argument; `opt` turns it into
// an optional one.
constexpr ArgInfo text(std::string_view key) { return {key, ArgType::text, false, {}}; }
constexpr ArgInfo paths(std::string_view key) { return {key, ArgType::paths, false, {}}; }
constexpr ArgInfo u64(std::string_view key) { return {key, ArgType::u64, false, {}}; }
constexpr ArgInfo u32(std::string_view key) { return {key, ArgType::u32, false, {}}; }
constexpr ArgInfo u8(std::string_view key) { return {key, ArgType::u8, false, {}}; }
constexpr ArgInfo boolean(std::string_view key) { return {key, ArgType::boolean, false, {}}; }
constexpr ArgInfo style(std::string_view key = "style") { return {key, ArgType::style, false, {}}; }
// `name` reaches the page when a required record is null: for "Frame" the refusal expects "struct
// Frame".
constexpr ArgInfo record(std::string_view key, std::string_view name) {
  return {key, ArgType::record, false, name, RecordKind::structure};
}
// Shares `ArgType::record` with `record`, so handlers fetch both through `value`. The kind only
// changes how null is refused; whether the word is a known one is not checked during argument
// reading.
constexpr ArgInfo choice(std::string_view key, std::string_view name) {
  return {key, ArgType::record, false, name, RecordKind::enumeration};
}
// Argument reading checks only that the value is an array, and does not use `name`.
constexpr ArgInfo records(std::string_view key, std::string_view name) {
  return {key, ArgType::record_list, false, name};
}
constexpr ArgInfo channel(std::string_view key) { return {key, ArgType::channel, false, {}}; }
// Works on its own copy, so it can wrap any of the helpers, as in `opt(boolean("quick"))`.
constexpr ArgInfo opt(ArgInfo a) {
  a.optional = true;
  return a;
}
constexpr ArgInfo session() { return text("sessionId"); }

// Runs during compilation because `kCommands` is constexpr. An entry with more than
// `kMaxCommandArgs` arguments would write past `arg_storage`, which a constant expression may not
// do, so it fails to build. `ai_enhance` fills all six places; a seventh argument needs the limit
// raised first.
constexpr CommandInfo cmd(std::string_view name, CommandMode mode, std::string_view kind,
                          std::initializer_list<ArgInfo> args) {
  CommandInfo c{name, mode, kind, {}, 0};
  // The order given here is the order in which arguments are read, and so decides which of several
  // bad ones is reported.
  for (const ArgInfo& a : args) c.arg_storage[c.arg_count++] = a;
  return c;
}

// A record "that may be null" is read like an optional one: null and a
// missing key both mean "not given".
constexpr std::array kCommands = {
    cmd("analyze_paths", job, "Analysis", {paths("paths")}),
    cmd("close_session", sync, "", {session()}),
    // These three and disk_estimate wait for the session lock, which a job
    // holds for minutes: on the pool, so that status and cancel still answer.
    cmd("set_frame_selection", task, "", {session(), u64("index"), boolean("selected")}),
    cmd("reset_frame_selection", task, "", {session()}),
    cmd("remove_calibration_frames", task, "", {session(), choice("role", "CalibrationRole")}),
    cmd("add_calibration_frames", task, "Adding calibration frames",
        {session(), choice("role", "CalibrationRole"), paths("paths"), opt(boolean("replace"))}),
    cmd("disk_estimate", task, "", {session()}),
    // A walk of the file system below the root: on the pool.
    cmd("discover_sessions", task, "", {text("root")}),
    cmd("system_info", sync, "", {}),
    cmd("unsupported_types", task, "", {paths("paths")}),
    cmd("folder_access_refused", sync, "", {paths("paths")}),
    cmd("frame_preview", task, "Decode", {session(), u64("index"), u32("maxEdge")}),
    cmd("open_as_is", job, "Reopening the stack",
        {text("path"), opt(boolean("nightscape")), opt(text("page"))}),
    cmd("open_master", job, "Reopening the stack", {text("path")}),
    cmd("analyze_stills", job, "Analysis", {paths("paths")}),
    cmd("still_is_star_field", task, "", {text("path")}),
    cmd("still_is_solar_system", task, "", {text("path")}),
    cmd("take_crash_report", sync, "", {}),
    cmd("open_feedback_page", sync, "", {u8("rating")}),
    cmd("open_uninstall_page", sync, "", {}),
    cmd("open_channel", sync, "", {}),
    cmd("uninstall_key_hash", sync, "", {}),
    cmd("page_settings", sync, "", {}),
    cmd("update_launch_failure", sync, "", {}),
    cmd("check_update", task, "", {}),
    cmd("download_update", task, "", {channel("onEvent")}),
    cmd("install_update", task, "", {channel("onEvent")}),
    cmd("install_downloaded_update", task, "", {}),
    cmd("set_menu_labels", sync, "", {record("labels", "MenuLabels")}),
    cmd("pick_session_folder", task, "", {text("title")}),
    cmd("choose_open", task, "", {record("options", "ChooserOptions")}),
    cmd("choose_save", task, "", {record("options", "ChooserOptions")}),
    cmd("update_render", task, "Render",
        {session(), style(), opt(record("adjustments", "Adjustments")),
         opt(record("color", "ColorAdjustments")), opt(boolean("quick"))}),
    cmd("get_render", task, "Render", {session(), style(), u32("maxEdge")}),
    cmd("get_before", task, "Render", {session(), u32("maxEdge")}),
    cmd("suggest_subject_frame", task, "Framing", {session()}),
    cmd("set_frame", task, "Frame", {session(), style(), record("frame", "Frame")}),
    cmd("cancel_job", sync, "", {text("jobId")}),
    cmd("job_status", sync, "", {text("jobId")}),
    cmd("create_image", job, "Processing", {session(), opt(record("options", "ProcessOptions"))}),
    cmd("assess_dither", task, "Assessment", {session()}),
    cmd("generate_starless", task, "Render", {session(), style()}),
    cmd("analyze_video", job, "Analysis", {text("path")}),
    cmd("stack_video", job, "Processing", {session(), opt(record("options", "PlanetaryOptions"))}),
    cmd("stack_videos_derotated", job, "Processing",
        {session(), paths("paths"), record("options", "PlanetaryOptions")}),
    cmd("resharpen_video", job, "Render", {session(), record("options", "PlanetaryOptions")}),
    cmd("video_frame", task, "Decode", {session(), u64("index"), u32("maxEdge")}),
    cmd("export_aligned_video", job, "Export", {record("request", "VideoExportRequest")}),
    cmd("export_rotation_video", job, "Export", {record("request", "VideoExportRequest")}),
    cmd("winjupos_name", task, "", {session(), text("initials")}),
    cmd("solar_caption_facts", task, "", {session()}),
    // jobId: an id of the page's choosing under which `cancel_job` stops
    // the inspection (its walk and its reads); the answer stays the list.
    cmd("inspect_channels", task, "Inspection",
        {paths("paths"), choice("palette", "Palette"), opt(text("jobId"))}),
    cmd("compose_channels", job, "Composition",
        {records("inputs", "ChannelInput"), opt(choice("align", "alignment choice"))}),
    cmd("stitch_mosaic", job, "Mosaic", {paths("paths"), opt(record("options", "MosaicOptions"))}),
    cmd("annotate_image", task, "Annotation",
        {session(), opt(record("options", "AnnotationOptions"))}),
    cmd("export_image", task, "Export", {record("request", "ExportRequest")}),
    cmd("export_everything", task, "Export", {session(), style(), text("dir"), text("stem")}),
    cmd("export_starless_layer", task, "Export",
        {session(), style(), choice("layer", "starless layer choice"), text("path"),
         opt(choice("format", "format"))}),
    // Waits for the session lock, which a job may hold for minutes: on the pool.
    cmd("save_data_url", task, "Export", {session(), text("path"), text("dataUrl")}),
    cmd("telemetry_opted_out", sync, "", {}),
    cmd("telemetry_preview", task, "", {text("dataUrl"), u32("maxEdge"), u8("quality")}),
    cmd("telemetry_picture", task, "Picture", {session(), style(), opt(u32("maxEdge"))}),
    cmd("telemetry_picture_upload", task, "", {text("id"), text("url")}),
    cmd("telemetry_picture_discard", sync, "", {text("id")}),
    // Waits for the session lock, which a job may hold for minutes: on the pool.
    cmd("donation_preview", task, "", {session()}),
    cmd("donate_session", task, "Donation", {session(), style(), opt(text("kind"))}),
    cmd("enhance_wanted", task, "", {session(), style()}),
    cmd("ai_enhance", task, "",
        {session(), style(), opt(text("runRef")), opt(boolean("keepPictures")), opt(text("auto")),
         opt(boolean("nightscape"))}),
    cmd("ai_enhance_select", task, "", {session(), text("picture")}),
    cmd("ai_enhance_report", task, "", {session(), text("choice")}),
    cmd("ai_enhance_forget", sync, "", {session()}),
    cmd("ai_enhance_undo", task, "", {session()}),
    cmd("ai_enhance_full", task, "", {session(), u32("maxEdge")}),
    cmd("export_ai_enhance", task, "", {record("request", "ExportRequest")}),
    cmd("enhance_session", task, "",
        {session(), style(), opt(text("runRef")), opt(boolean("keepPictures"))}),
    // Served only by `--serve`, where the page runs in a browser: its own
    // folder browser stands in for the file dialogs, and dropped files are
    // copied in (shell/serve_commands.hpp).
    cmd("list_folder", task, "", {text("path"), opt(paths("extensions")), opt(boolean("hidden"))}),
    cmd("answer_file_dialog", sync, "", {u64("id"), opt(paths("paths"))}),
    cmd("pending_file_dialog", sync, "", {}),
    cmd("drop_begin", sync, "", {u64("totalBytes")}),
    cmd("drop_discard", task, "", {text("dropId")}),
};
// The array takes its size from its entries, so this number has to change along with each command
// added or removed.
static_assert(kCommands.size() == 80);

// Matched exactly, including case: "Natural" is refused. The whole list also goes to the refusal
// of an unknown word.
constexpr std::array<std::string_view, 3> kStyles = {"natural", "enhanced", "dramatic"};

// Argument refusals write a positive exponent with its sign ("1e+20").
std::string invalid_type(const Json& v, std::string_view expected) {
  return json::invalid_type(v, expected, json::ExponentSign::always);
}

// The default stands for `u64`; `read_value` passes only the three integer types.
std::string_view integer_name(ArgType t) {
  switch (t) {
    case ArgType::u8: return "u8";
    case ArgType::u32: return "u32";
    default: return "u64";
  }
}

// The largest value still accepted: 255 for `u8`, 4294967295 for `u32`.
std::uint64_t integer_max(ArgType t) {
  switch (t) {
    case ArgType::u8: return std::numeric_limits<std::uint8_t>::max();
    case ArgType::u32: return std::numeric_limits<std::uint32_t>::max();
    default: return std::numeric_limits<std::uint64_t>::max();
  }
}

// Tells two refusals apart: an integer outside the range is an invalid value, anything else an
// invalid type. For `u8`, 255 is read, 300 and -1 are invalid values, and 1.5 or "7" is an invalid
// type.
std::expected<std::uint64_t, std::string> read_integer(const Json& v, ArgType t) {
  const std::string_view name = integer_name(t);
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > integer_max(t)) return std::unexpected(json::invalid_value(v, name));
    return n;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    // The sign has to be tested before the cast: -1 becomes 18446744073709551615, which is not
    // above the `u64` maximum and would pass as a valid number.
    if (n < 0 || static_cast<std::uint64_t>(n) > integer_max(t)) {
      return std::unexpected(json::invalid_value(v, name));
    }
    return static_cast<std::uint64_t>(n);
  }
  return std::unexpected(invalid_type(v, name));
}

// Expects a value that is present. `read_arguments` has already taken out missing keys and null
// for optional arguments, so a null seen here belongs to a required one and is refused by its
// type.
std::expected<ArgValue, std::string> read_value(const ArgInfo& a, const Json& v) {
  switch (a.type) {
    case ArgType::text:
      if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
      return ArgValue(v.get<std::string>());
    case ArgType::paths: {
      if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
      std::vector<std::string> out;
      out.reserve(v.size());
      for (const Json& e : v) {
        // One bad element refuses the whole list, and the refusal describes that element, not the
        // array. An empty array is accepted and gives an empty list.
        if (!e.is_string()) return std::unexpected(invalid_type(e, "path string"));
        out.push_back(e.get<std::string>());
      }
      return ArgValue(std::move(out));
    }
    case ArgType::u64:
    case ArgType::u32:
    case ArgType::u8: {
      // All three widths are stored as `std::uint64_t`, so `CommandArgs::integer` serves them all.
      // The range is checked here, so a handler may narrow a `u32` or `u8` argument without losing
      // bits.
      auto n = read_integer(v, a.type);
      if (!n) return std::unexpected(std::move(n.error()));
      return ArgValue(*n);
    }
    case ArgType::boolean:
      if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
      return ArgValue(v.get<bool>());
    case ArgType::style: {
      if (!v.is_string()) return std::unexpected(invalid_type(v, "enum Style"));
      const auto& s = v.get_ref<const std::string&>();
      if (std::find(kStyles.begin(), kStyles.end(), s) == kStyles.end()) {
        return std::unexpected(json::unknown_variant(s, kStyles));
      }
      // Stored as a plain string, so handlers read a style with `text`.
      return ArgValue(s);
    }
    case ArgType::record:
      if (v.is_null()) {
        // The JSON reader's names: "struct Name" for a record of fields,
        // "string or map" for an enumeration's word.
        return std::unexpected(a.record_kind == RecordKind::structure
                                   ? invalid_type(v, fmt::format("struct {}", a.record))
                                   : invalid_type(v, "string or map"));
      }
      // Keeps the address of the value inside the body, so the body must neither move nor change
      // while the arguments are in use.
      return ArgValue(&v);
    case ArgType::record_list:
      // The elements are left unchecked for the handler to read.
      if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
      return ArgValue(&v);
    case ArgType::channel:
      if (v.is_null()) return std::unexpected(invalid_type(v, "a channel"));
      return ArgValue(&v);
  }
  // Reached only by a type that has no case above. The switch has no default, so compilers that
  // warn about unhandled enumerators can point out a newly added type.
  return std::unexpected(std::string("unknown argument type"));
}

}  // namespace

std::string invalid_args_message(std::string_view key, std::string_view command, std::string_view why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}

// The table has static storage, so this span and the pointers from `find_command` stay valid in
// tasks that run long after the call.
std::span<const CommandInfo> command_table() { return kCommands; }

// Scans from the front and answers the first match, so a second entry with the same name would
// never be found.
const CommandInfo* find_command(std::string_view name) {
  for (const CommandInfo& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Adds exactly one value for each declared argument, an empty one where nothing was given.
// `CommandArgs::at` relies on this, since it finds a value by the position of its key.
std::expected<CommandArgs, std::string> read_arguments(const CommandInfo& entry,
                                                       const InvokeBody& body) {
  std::vector<ArgValue> values;
  values.reserve(entry.arg_count);
  for (const ArgInfo& a : entry.args()) {
    // Tested inside the loop, so a command that declares no arguments accepts raw bytes, and
    // likewise JSON that is not an object.
    if (std::holds_alternative<RawBytes>(body)) {
      return std::unexpected(fmt::format(
          "command {} expected a value for key {} but the IPC call used a bytes payload", entry.name,
          a.key));
    }
    const Json& object = std::get<Json>(body);
    const Json* v = nullptr;
    // With an array, a number or null as the body, `v` stays null and the first required key is
    // reported missing.
    if (object.is_object()) {
      auto it = object.find(a.key);
      if (it != object.end()) v = &*it;
    }
    // Null counts as absent only for optional arguments. A required `index` sent as null goes on
    // to `read_value` and is refused as a wrong type, not as a missing key.
    if (v == nullptr || (a.optional && v->is_null())) {
      if (!a.optional) {
        return std::unexpected(
            fmt::format("command {} missing required key {}", entry.name, a.key));
      }
      values.emplace_back(std::monostate{});
      continue;
    }
    auto value = read_value(a, *v);
    if (!value) {
      // A `rating` of 300 for `open_feedback_page` gives "invalid args `rating` for command
      // `open_feedback_page`: " followed by the reader's description.
      return std::unexpected(invalid_args_message(a.key, entry.name, value.error()));
    }
    values.push_back(std::move(*value));
  }
  return CommandArgs(&entry, std::move(values));
}

// Pairs the keys of the entry with the values by index. A default-constructed object has no entry,
// so every key throws; the second bound covers an object built with fewer values than its entry
// declares.
const ArgValue& CommandArgs::at(std::string_view key) const {
  if (entry_ != nullptr) {
    const auto args = entry_->args();
    for (std::size_t i = 0; i < args.size() && i < values_.size(); ++i) {
      if (args[i].key == key) return values_[i];
    }
  }
  throw std::logic_error(fmt::format("no argument {} for this command", key));
}

// Throws for a key the command does not declare, so a misspelled key is not mistaken for an
// argument left out.
bool CommandArgs::has(std::string_view key) const {
  return !std::holds_alternative<std::monostate>(at(key));
}

namespace {
// An optional argument that was not given holds `std::monostate` and so throws here too; handlers
// check `has` or use an `opt_` reader first. The reference points into the stored value and lasts
// as long as the `CommandArgs`.
template <class T>
const T& typed(const ArgValue& v, std::string_view key) {
  if (const T* p = std::get_if<T>(&v)) return *p;
  throw std::logic_error(fmt::format("argument {} read with the wrong type", key));
}
}  // namespace

const std::string& CommandArgs::text(std::string_view key) const {
  return typed<std::string>(at(key), key);
}
// There is no `opt_` form for lists or for `value`, so an optional one needs a `has` check before
// the call.
const std::vector<std::string>& CommandArgs::paths(std::string_view key) const {
  return typed<std::vector<std::string>>(at(key), key);
}
std::uint64_t CommandArgs::integer(std::string_view key) const {
  return typed<std::uint64_t>(at(key), key);
}
bool CommandArgs::boolean(std::string_view key) const { return typed<bool>(at(key), key); }
// Serves records, choices, record lists and channels. The reference leads into the invoke's body,
// not into this object.
const Json& CommandArgs::value(std::string_view key) const {
  return *typed<const Json*>(at(key), key);
}

// Answers a copy, unlike `text`. Only absence gives an empty result: an undeclared key or another
// type still throws.
std::optional<std::string> CommandArgs::opt_text(std::string_view key) const {
  if (!has(key)) return std::nullopt;
  return text(key);
}
std::optional<std::uint64_t> CommandArgs::opt_integer(std::string_view key) const {
  if (!has(key)) return std::nullopt;
  return integer(key);
}
std::optional<bool> CommandArgs::opt_boolean(std::string_view key) const {
  if (!has(key)) return std::nullopt;
  return boolean(key);
}

}  // namespace nightloom
