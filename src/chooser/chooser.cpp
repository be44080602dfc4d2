/*
 * Carries a file-dialog request from JSON to JSON: arguments are checked field by field, turned
 * into a plan, and handed by the gate to a presenter while the calling thread blocks on a future.
 * The copies of the reply share the promise behind that future, so the wait ends when one of them
 * answers or the last one goes. Failures travel as text in `std::expected`, while cancelling is an
 * ordinary empty answer that becomes null.
 */
#include "chooser/chooser.hpp"

#include <array>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>

#include "lib/record_reader.hpp"
#include "util/json_describe.hpp"

namespace nightloom::chooser {

namespace {

// Positions matter: the readers ask for fields by index, so 1 is `filters` and 4 is `defaultPath`.
// Moving a key means changing its index there too.
constexpr std::array<std::string_view, 5> kOptionKeys = {"title", "filters", "directory",
                                                         "multiple", "defaultPath"};
constexpr std::array<std::string_view, 2> kFilterKeys = {"name", "extensions"};

std::expected<ChooserFilter, std::string> read_filter(const Json& value) {
  auto fields = record::Fields::open(value, "ChooserFilter", kFilterKeys);
  if (!fields) return std::unexpected(std::move(fields.error()));
  ChooserFilter filter;
  const Json* name = fields->get(0);
  if (name == nullptr) return std::unexpected(fields->missing(0));
  if (!name->is_string()) return std::unexpected(json::invalid_type(*name, "a string"));
  filter.name = name->get<std::string>();
  const Json* exts = fields->get(1);
  if (exts == nullptr) return std::unexpected(fields->missing(1));
  if (!exts->is_array()) return std::unexpected(json::invalid_type(*exts, "a sequence"));
  for (const Json& e : *exts) {
    if (!e.is_string()) return std::unexpected(json::invalid_type(e, "a string"));
    filter.extensions.push_back(e.get<std::string>());
  }
  return filter;
}

// The reply channel's shared end: answered once; closed when the last copy
// of the reply goes without answering.
struct Channel {
  // Two layers of optional keep two outcomes apart: an empty outer value means the channel closed
  // unanswered, an outer value with nothing inside means the user cancelled.
  std::promise<std::optional<DialogAnswer>> promise;
  std::once_flag once;

  // A second `set_value` would throw, so the first answer wins and later ones are dropped,
  // including the empty one the destructor sends after a real answer.
  void answer(std::optional<DialogAnswer> a) {
    std::call_once(once, [&] { promise.set_value(std::move(a)); });
  }
  ~Channel() { answer(std::nullopt); }
};

}  // namespace

std::expected<ChooserOptions, std::string> read_chooser_options(const Json& value) {
  auto fields = record::Fields::open(value, "ChooserOptions", kOptionKeys);
  if (!fields) return std::unexpected(std::move(fields.error()));
  ChooserOptions options;
  auto title = fields->opt_text(0);
  if (!title) return std::unexpected(std::move(title.error()));
  options.title = std::move(*title);
  if (const Json* filters = fields->get(1); filters != nullptr) {
    if (!filters->is_array()) return std::unexpected(json::invalid_type(*filters, "a sequence"));
    for (const Json& f : *filters) {
      auto filter = read_filter(f);
      if (!filter) return std::unexpected(std::move(filter.error()));
      options.filters.push_back(std::move(*filter));
    }
  }
  auto directory = fields->boolean(2, false);
  if (!directory) return std::unexpected(std::move(directory.error()));
  options.directory = *directory;
  auto multiple = fields->boolean(3, false);
  if (!multiple) return std::unexpected(std::move(multiple.error()));
  options.multiple = *multiple;
  auto default_path = fields->opt_text(4);
  if (!default_path) return std::unexpected(std::move(default_path.error()));
  options.default_path = std::move(*default_path);
  return options;
}

DialogPlan plan_file_dialog(const ChooserOptions& options, DialogKind kind) {
  DialogPlan plan;
  plan.title = options.title;
  plan.filters = options.filters;
  if (kind == DialogKind::save) {
    plan.action = DialogAction::save;
  } else if (options.directory) {
    plan.action = options.multiple ? DialogAction::open_folders : DialogAction::open_folder;
  } else {
    plan.action = options.multiple ? DialogAction::open_files : DialogAction::open_file;
  }
  if (options.default_path && !options.default_path->empty()) {
    const std::filesystem::path p(*options.default_path);
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      plan.start_folder = p;
    } else {
      // The last component as the path's reader sees it: trailing
      // separators and "." components do not count, and ".." names no file.
      std::filesystem::path last = p;
      // "/tmp/new/." loses its "." and stops at "/tmp/new", giving the name "new". A bare root is
      // its own parent and has an empty file name, so without `has_relative_path` the loop would
      // not end there.
      while (last.has_relative_path() && (last.filename().empty() || last.filename() == ".")) {
        last = last.parent_path();
      }
      const std::filesystem::path name = last.filename();
      if (!name.empty() && name != "..") plan.proposed_name = name.string();
      const std::filesystem::path parent = last.parent_path();
      // A bare "draft.txt" has an empty parent, so the start folder stays unset.
      if (!parent.empty() && std::filesystem::is_directory(parent, ec)) plan.start_folder = parent;
    }
  }
  return plan;
}

AwaitResult ChooserGate::await_dialog(DialogPlan plan, const DialogPresenter& presenter) {
  bool expected = false;
  if (!open_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    return DialogAnswer{};
  }
  // Declared only after the exchange succeeded, so a request turned away leaves the open dialog's
  // flag alone. The destructor also covers a presenter that throws.
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag.store(false, std::memory_order_release); }
  } clear{open_};

  std::future<std::optional<DialogAnswer>> answer;
  bool handed_over = false;
  {
    // This block must end before the wait: a local channel pointer still alive then would keep the
    // promise open, and a presenter that dropped its reply unanswered would leave `get` blocked
    // forever.
    auto channel = std::make_shared<Channel>();
    answer = channel->promise.get_future();
    DialogReply reply = [channel](DialogAnswer a) { channel->answer(std::move(a)); };
    handed_over = presenter && presenter(std::move(plan), std::move(reply));
  }
  if (!handed_over) return std::unexpected(std::string(kChooserFailure));
  std::optional<DialogAnswer> got = answer.get();
  if (!got) return std::unexpected(std::string(kChooserFailure));
  return std::move(*got);
}

Json open_reply(const DialogAnswer& answer) {
  if (!answer || answer->empty()) return Json(nullptr);
  Json out = Json::array();
  for (const std::string& p : *answer) out.push_back(p);
  return out;
}

// The emptiness test also guards `front`, which is undefined on an empty vector.
Json single_reply(const DialogAnswer& answer) {
  if (!answer || answer->empty()) return Json(nullptr);
  return Json(answer->front());
}

}  // namespace nightloom::chooser
