// The command table against the command list as the page knows it: every
// command's mode, kind word and argument keys with their types, optionality
// and record names, in order. Each row below is the list's own wording.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "lib/commands.hpp"

namespace nightloom {
namespace {

// One line of the list in its own wording, kept as text so that it can be read next to the list;
// parse_arguments turns the arguments part into Expected values. The views point at string
// literals, which live as long as the program.
struct Row {
  std::string_view name;
  std::string_view mode;
  std::string_view arguments;  ///< "key: type; key: type", or "none"
  std::string_view kind;
};

// The order is part of the test, since rows are compared with the table by position: a new command
// needs its row at the same place. An empty kind has to be empty in the table too. Arguments are
// written with exactly "; " between them and ": " after each key, which the parser relies on.
constexpr Row kCommandList[] = {
    {"analyze_paths", "job", "paths: list of paths", "Analysis"},
    {"close_session", "sync", "sessionId: text", ""},
    {"set_frame_selection", "task", "sessionId: text; index: unsigned integer; selected: boolean", ""},
    {"reset_frame_selection", "task", "sessionId: text", ""},
    {"remove_calibration_frames", "task", "sessionId: text; role: CalibrationRole", ""},
    {"add_calibration_frames", "task", "sessionId: text; role: CalibrationRole; paths: list of paths; replace: optional boolean", "Adding calibration frames"},
    {"disk_estimate", "task", "sessionId: text", ""},
    {"discover_sessions", "task", "root: text", ""},
    {"system_info", "sync", "none", ""},
    {"unsupported_types", "task", "paths: list of paths", ""},
    {"folder_access_refused", "sync", "paths: list of paths", ""},
    {"frame_preview", "task", "sessionId: text; index: unsigned integer; maxEdge: unsigned 32-bit integer", "Decode"},
    {"open_as_is", "job", "path: text; nightscape: optional boolean; page: optional text", "Reopening the stack"},
    {"open_master", "job", "path: text", "Reopening the stack"},
    {"analyze_stills", "job", "paths: list of paths", "Analysis"},
    {"still_is_star_field", "task", "path: text", ""},
    {"still_is_solar_system", "task", "path: text", ""},
    {"take_crash_report", "sync", "none", ""},
    {"open_feedback_page", "sync", "rating: unsigned 8-bit integer", ""},
    {"open_uninstall_page", "sync", "none", ""},
    {"open_channel", "sync", "none", ""},
    {"uninstall_key_hash", "sync", "none", ""},
    {"page_settings", "sync", "none", ""},
    {"update_launch_failure", "sync", "none", ""},
    {"check_update", "task", "none", ""},
    {"download_update", "task", "onEvent: the page's progress channel", ""},
    {"install_update", "task", "onEvent: the page's progress channel", ""},
    {"install_downloaded_update", "task", "none", ""},
    {"set_menu_labels", "sync", "labels: MenuLabels", ""},
    {"pick_session_folder", "task", "title: text", ""},
    {"choose_open", "task", "options: ChooserOptions", ""},
    {"choose_save", "task", "options: ChooserOptions", ""},
    {"update_render", "task", "sessionId: text; style: Style; adjustments: optional Adjustments; color: optional ColorAdjustments; quick: optional boolean", "Render"},
    {"get_render", "task", "sessionId: text; style: Style; maxEdge: unsigned 32-bit integer", "Render"},
    {"get_before", "task", "sessionId: text; maxEdge: unsigned 32-bit integer", "Render"},
    {"suggest_subject_frame", "task", "sessionId: text", "Framing"},
    {"set_frame", "task", "sessionId: text; style: Style; frame: Frame", "Frame"},
    {"cancel_job", "sync", "jobId: text", ""},
    {"job_status", "sync", "jobId: text", ""},
    {"create_image", "job", "sessionId: text; options: ProcessOptions (may be null)", "Processing"},
    {"assess_dither", "task", "sessionId: text", "Assessment"},
    {"generate_starless", "task", "sessionId: text; style: Style", "Render"},
    {"analyze_video", "job", "path: text", "Analysis"},
    {"stack_video", "job", "sessionId: text; options: PlanetaryOptions (may be null)", "Processing"},
    {"stack_videos_derotated", "job", "sessionId: text; paths: list of paths; options: PlanetaryOptions", "Processing"},
    {"resharpen_video", "job", "sessionId: text; options: PlanetaryOptions", "Render"},
    {"video_frame", "task", "sessionId: text; index: unsigned integer; maxEdge: unsigned 32-bit integer", "Decode"},
    {"export_aligned_video", "job", "request: VideoExportRequest", "Export"},
    {"export_rotation_video", "job", "request: VideoExportRequest", "Export"},
    {"winjupos_name", "task", "sessionId: text; initials: text", ""},
    {"solar_caption_facts", "task", "sessionId: text", ""},
    {"inspect_channels", "task", "paths: list of paths; palette: Palette; jobId: optional text", "Inspection"},
    {"compose_channels", "job", "inputs: list of ChannelInput; align: optional alignment choice", "Composition"},
    {"stitch_mosaic", "job", "paths: list of paths; options: MosaicOptions (may be null)", "Mosaic"},
    {"annotate_image", "task", "sessionId: text; options: AnnotationOptions (may be null)", "Annotation"},
    {"export_image", "task", "request: ExportRequest", "Export"},
    {"export_everything", "task", "sessionId: text; style: Style; dir: text; stem: text", "Export"},
    {"export_starless_layer", "task", "sessionId: text; style: Style; layer: starless layer choice; path: text; format: optional format", "Export"},
    {"save_data_url", "task", "sessionId: text; path: text; dataUrl: text", "Export"},
    {"telemetry_opted_out", "sync", "none", ""},
    {"telemetry_preview", "task", "dataUrl: text; maxEdge: unsigned 32-bit integer; quality: unsigned 8-bit integer", ""},
    {"telemetry_picture", "task", "sessionId: text; style: Style; maxEdge: optional unsigned 32-bit integer", "Picture"},
    {"telemetry_picture_upload", "task", "id: text; url: text", ""},
    {"telemetry_picture_discard", "sync", "id: text", ""},
    {"donation_preview", "task", "sessionId: text", ""},
    {"donate_session", "task", "sessionId: text; style: Style; kind: optional text", "Donation"},
    {"enhance_wanted", "task", "sessionId: text; style: Style", ""},
    {"ai_enhance", "task", "sessionId: text; style: Style; runRef: optional text; keepPictures: optional boolean; auto: optional text; nightscape: optional boolean", ""},
    {"ai_enhance_select", "task", "sessionId: text; picture: text", ""},
    {"ai_enhance_report", "task", "sessionId: text; choice: text", ""},
    {"ai_enhance_forget", "sync", "sessionId: text", ""},
    {"ai_enhance_undo", "task", "sessionId: text", ""},
    {"ai_enhance_full", "task", "sessionId: text; maxEdge: unsigned 32-bit integer", ""},
    {"export_ai_enhance", "task", "request: ExportRequest", ""},
    {"enhance_session", "task", "sessionId: text; style: Style; runRef: optional text; keepPictures: optional boolean", ""},
    {"list_folder", "task", "path: text; extensions: optional list of paths; hidden: optional boolean", ""},
    {"answer_file_dialog", "sync", "id: unsigned integer; paths: optional list of paths", ""},
    {"pending_file_dialog", "sync", "none", ""},
    {"drop_begin", "sync", "totalBytes: unsigned integer", ""},
    {"drop_discard", "task", "dropId: text", ""},
};

// Enumerations: their words arrive as texts; every other named record is a
// record of fields.
const std::set<std::string_view> kEnumerations = {"CalibrationRole", "Palette", "alignment choice",
                                                  "starless layer choice", "format"};

// What the text of one argument means in the table's terms. The defaults describe a required plain
// text; record stays empty unless the type is a record or a list of records, and record_kind
// changes just for names in kEnumerations.
struct Expected {
  std::string key;
  ArgType type = ArgType::text;
  bool optional = false;
  std::string record;
  RecordKind record_kind = RecordKind::structure;
};

// Splits at the first ": ", takes off the marks for optional, then matches what is left of the
// type. For example, "options: ProcessOptions (may be null)" gives key options, optional true,
// type record and record ProcessOptions. The spec must contain ": ", since the type is read from
// two characters after it.
Expected parse_argument(std::string_view spec) {
  Expected e;
  const std::size_t colon = spec.find(": ");
  e.key = std::string(spec.substr(0, colon));
  std::string_view type = spec.substr(colon + 2);
  if (type.starts_with("optional ")) {
    e.optional = true;
    // Nine characters are "optional " with its space, so "optional text" leaves "text" for the
    // exact matches below.
    type.remove_prefix(9);
  }
  if (type.ends_with(" (may be null)")) {
    e.optional = true;
    // Fourteen characters are the suffix with its leading space; both markings set the same flag.
    type.remove_suffix(14);
  }
  if (type == "text") {
    e.type = ArgType::text;
  } else if (type == "list of paths") {
    // This exact match comes before the one for "list of ", which would otherwise take paths as
    // the name of a record.
    e.type = ArgType::paths;
  } else if (type == "unsigned integer") {
    e.type = ArgType::u64;
  } else if (type == "unsigned 32-bit integer") {
    e.type = ArgType::u32;
  } else if (type == "unsigned 8-bit integer") {
    e.type = ArgType::u8;
  } else if (type == "boolean") {
    e.type = ArgType::boolean;
  } else if (type == "Style") {
    e.type = ArgType::style;
  } else if (type == "the page's progress channel") {
    e.type = ArgType::channel;
  } else if (type.starts_with("list of ")) {
    e.type = ArgType::record_list;
    // Eight characters are "list of ", so "list of ChannelInput" leaves ChannelInput.
    e.record = std::string(type.substr(8));
  } else {
    // Whatever matched no wording above is taken as a record's name, so a misspelt type in a row
    // ends here and shows up as a mismatch with the table.
    e.type = ArgType::record;
    e.record = std::string(type);
    // Looked up after the markings are gone: "optional format" is found as "format".
    if (kEnumerations.contains(type)) e.record_kind = RecordKind::enumeration;
  }
  return e;
}

// Cuts the list at each "; " and keeps the order, as arguments are compared by position. The word
// "none" gives an empty list, and so does an empty text.
std::vector<Expected> parse_arguments(std::string_view list) {
  std::vector<Expected> out;
  if (list == "none") return out;
  while (!list.empty()) {
    const std::size_t end = list.find("; ");
    // For the last argument end is npos, and substr then takes all that is left.
    out.push_back(parse_argument(list.substr(0, end)));
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 2);
  }
  return out;
}

// Gives the word used in the rows. A value outside the three modes gives "?", which equals no
// row's mode, so the comparison fails instead of passing unseen.
std::string_view mode_name(CommandMode m) {
  switch (m) {
    case CommandMode::sync: return "sync";
    case CommandMode::task: return "task";
    case CommandMode::job: return "job";
  }
  return "?";
}

TEST(CommandTable, MatchesTheCommandListRowByRow) {
  const auto table = command_table();
  // Equal sizes are needed before the loop, which uses one index for both lists.
  ASSERT_EQ(table.size(), std::size(kCommandList));
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Row& row = kCommandList[i];
    const CommandInfo& c = table[i];
    // The trace adds the command's name to each failure in this round, and the inner one adds the
    // argument's key.
    SCOPED_TRACE(std::string(row.name));
    EXPECT_EQ(c.name, row.name);
    EXPECT_EQ(mode_name(c.mode), row.mode);
    EXPECT_EQ(c.kind, row.kind);
    const std::vector<Expected> expected = parse_arguments(row.arguments);
    // Stops before args()[k] could run past the end when the table has fewer arguments than the
    // row.
    ASSERT_EQ(c.args().size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
      const ArgInfo& a = c.args()[k];
      const Expected& e = expected[k];
      SCOPED_TRACE(e.key);
      EXPECT_EQ(a.key, e.key);
      EXPECT_EQ(a.type, e.type);
      EXPECT_EQ(a.optional, e.optional);
      if (e.type == ArgType::record || e.type == ArgType::record_list) {
        EXPECT_EQ(a.record, e.record);
        EXPECT_EQ(a.record_kind, e.record_kind);
      } else {
        // Types that aren't records must carry no record name, Style included, which has a type of
        // its own.
        EXPECT_EQ(a.record, "");
      }
    }
  }
}

// The table's rows parse into what they say (a wrong parser would let the
// comparison above pass for the wrong reason).
TEST(CommandTable, RowParserReadsEveryTypeWording) {
  // One text with a sample of the wordings, split over three literals that the compiler joins, so
  // "ProcessOptions " and "(may be null)" meet in one argument.
  const auto args = parse_arguments(
      "sessionId: text; style: Style; adjustments: optional Adjustments; options: ProcessOptions "
      "(may be null); inputs: list of ChannelInput; role: CalibrationRole; maxEdge: optional "
      "unsigned 32-bit integer");
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(args[0].type, ArgType::text);
  EXPECT_EQ(args[1].type, ArgType::style);
  EXPECT_TRUE(args[2].optional);
  EXPECT_EQ(args[2].record, "Adjustments");
  // Optional through the suffix here and through the prefix in args[2]; the record name comes out
  // without either.
  EXPECT_TRUE(args[3].optional);
  EXPECT_EQ(args[3].record, "ProcessOptions");
  EXPECT_EQ(args[4].type, ArgType::record_list);
  EXPECT_EQ(args[4].record, "ChannelInput");
  // CalibrationRole is in kEnumerations, so it differs from the structure default.
  EXPECT_EQ(args[5].record_kind, RecordKind::enumeration);
  // The prefix is gone before the type is matched, so an optional number is still u32.
  EXPECT_EQ(args[6].type, ArgType::u32);
  EXPECT_TRUE(args[6].optional);
  EXPECT_TRUE(parse_arguments("none").empty());
}

}  // namespace
}  // namespace nightloom
