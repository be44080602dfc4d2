/*
 * Runs the desktop window: a GTK main loop around one web view that loads the packed page from a
 * custom scheme. The page's messages arrive on the main thread and go to the backend, whose
 * replies may come from other threads and are brought back to the main loop before they touch a
 * WebKit object. Events travel the same way through the sink into a script call in the page. The
 * GTK callbacks share one window object, which has no lock, so code on other threads must queue
 * its work on the main loop instead of using the object directly.
 */
#include "shell/window.hpp"

#include <clocale>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <source_location>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "crash/panic.hpp"
#include "lib/menu.hpp"
#include "lib/setup.hpp"
#include "shell/assets.hpp"
#include "shell/backend.hpp"
#include "shell/shell_commands.hpp"

namespace nightloom::shell {

namespace {

// The same scheme name is written out in the entry address, in navigation_verdict and in the test
// page's address, so they must change together.
constexpr const char* kScheme = "nightloom";
constexpr const char* kEntryUri = "nightloom://app/index.html";
// Must equal the detail after "::" in the signal name connected in run_window, since WebKit uses
// the handler's name as that detail.
constexpr const char* kHandlerName = "nightloom";
// How long a pool thread waits for the main loop to take a dialog.
constexpr auto kHandOverTimeout = std::chrono::seconds(10);

// Whether the caller is the thread running the GTK main loop.
bool is_main_thread() { return g_main_context_is_owner(g_main_context_default()) != 0; }

// Runs `fn` on the GTK main loop: at once when called there, otherwise as an
// idle source that only the main loop dispatches (also before it starts).
void on_main_loop(std::function<void()> fn) {
  // Work from the main thread runs immediately and can therefore overtake work that other threads
  // queued earlier.
  if (is_main_thread()) {
    fn();
    return;
  }
  // An idle source carries just a pointer, so the function moves to the heap. The destroy callback
  // deletes it when the source goes away, even if it was not run.
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Removes the source after its first call, so the function runs once.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// NIGHTLOOM_DEBUG_SHELL=1: every invoke's outcome and every event on stderr.
bool debug_shell() {
  // The variable is read at the first call and the result is kept for the rest of the run.
  static const bool on = [] {
    const char* v = std::getenv("NIGHTLOOM_DEBUG_SHELL");
    return v != nullptr && std::string_view(v) == "1";
  }();
  return on;
}

// Everything the window's callbacks share. Lives until the process ends;
// touched only on the main thread except where noted.
struct Window {
  ShellConfig config;
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  GtkWidget* menubar = nullptr;
  // Holds its own reference, which install_menu releases when it replaces the group.
  GtkAccelGroup* accel = nullptr;
  // Reset to null when the window is destroyed; code that can run later checks it first.
  WebKitWebView* view = nullptr;
  // Cleared when the web process ends and not set again, after which events are dropped and
  // closing no longer asks the page.
  bool page_alive = true;
  // Set once the page has agreed to close, or could not answer, so that a further delete event
  // passes without a question.
  bool close_allowed = false;
  // True while the page is deciding about a close request, so that repeated requests do not ask it
  // again.
  bool close_pending = false;
  // True from the drop signal until the dropped data arrives; it tells that data apart from data
  // requested during a mere hover.
  bool drop_pending = false;
  guint leave_source = 0;  ///< a "leave" waiting to see whether a drop follows
  std::shared_ptr<EventSink> events;
  std::unique_ptr<Backend> backend;

  void emit_to_page(const std::string& name, const Json& payload);
  std::expected<void, std::string> install_menu(const MenuBar& bar);
  void show_dialog(chooser::DialogPlan plan, chooser::DialogReply reply);
  void activate_standard(std::string_view id);
};

Window& the_window() {
  // The one window of the process (label "main"); the GTK callbacks reach it here.
  static Window w;
  return w;
}

class WindowSink final : public EventSink {
 public:
  // Any thread: the event is copied and delivered on the main loop.
  void emit(std::string_view name, const Json& payload) override {
    if (debug_shell()) fmt::print(stderr, "nightloom: event {} {}\n", name, json::dump(payload));
    // The name is a view and the payload a reference, both possibly gone when the main loop gets
    // here, so the closure keeps copies.
    on_main_loop([name = std::string(name), payload] { the_window().emit_to_page(name, payload); });
  }
};

void Window::emit_to_page(const std::string& name, const Json& payload) {
  if (view == nullptr || !page_alive) return;
  // Both arguments are written as JSON, which JavaScript reads as literals, so quotes and line
  // breaks in them arrive escaped. The && makes the call do nothing on a page that lacks the
  // delivery function.
  const std::string script = fmt::format("window.__nightloomDeliver && window.__nightloomDeliver({}, {});",
                                         json::dump(Json(name)), json::dump(payload));
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void Window::activate_standard(std::string_view id) {
  if (id == "std.close" || id == "std.quit") {
    // Asks for a close as the window's own button would, so on_delete_event still gives the page
    // its say. Quit takes the same path because the process has one window.
    gtk_window_close(GTK_WINDOW(window));
  } else if (id == "std.minimize") {
    gtk_window_iconify(GTK_WINDOW(window));
  } else if (id == "std.fullscreen") {
    GdkWindow* gw = gtk_widget_get_window(window);
    // Before the window is realized there is no GdkWindow; the state then counts as not
    // fullscreen.
    if (gw != nullptr && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN) != 0) {
      gtk_window_unfullscreen(GTK_WINDOW(window));
    } else {
      gtk_window_fullscreen(GTK_WINDOW(window));
    }
  } else if (view != nullptr) {
    static constexpr std::pair<std::string_view, const char*> kEditing[] = {
        {"std.undo", WEBKIT_EDITING_COMMAND_UNDO},   {"std.redo", WEBKIT_EDITING_COMMAND_REDO},
        {"std.cut", WEBKIT_EDITING_COMMAND_CUT},     {"std.copy", WEBKIT_EDITING_COMMAND_COPY},
        {"std.paste", WEBKIT_EDITING_COMMAND_PASTE}, {"std.select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL}};
    // An id missing from the table matches nothing and has no effect.
    for (const auto& [key, command] : kEditing) {
      if (key == id) webkit_web_view_execute_editing_command(view, command);
    }
  }
}

// Builds one entry and, for a submenu, its children by recursion. The result is a floating widget,
// owned by the menu shell it is appended to.
GtkWidget* build_menu_widget(const MenuEntry& entry, GtkAccelGroup* accel) {
  if (entry.kind == MenuEntry::Kind::separator) return gtk_separator_menu_item_new();
  GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
  if (entry.kind == MenuEntry::Kind::submenu) {
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accel);
    for (const MenuEntry& child : entry.children) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), build_menu_widget(child, accel));
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu);
    return item;
  }
  // The item outlives the MenuEntry it was built from, so it keeps its own copy of the id, freed
  // together with the item.
  g_object_set_data_full(G_OBJECT(item), "nightloom-id", g_strdup(entry.id.c_str()), g_free);
  g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* it, gpointer) {
                     const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(it), "nightloom-id"));
                     if (id == nullptr) return;
                     Window& w = the_window();
                     // Standard ids act on the window or the web view right here; other ids go to
                     // the page as menu events.
                     if (is_standard_menu_id(id)) {
                       w.activate_standard(id);
                     } else if (w.events) {
                       on_menu_event(*w.events, id);
                     }
                   }),
                   nullptr);
  if (!entry.accelerator.empty()) {
    guint key = 0;
    GdkModifierType mods{};
    // A text that GTK cannot parse leaves the key at 0, and the item then gets no shortcut at all.
    gtk_accelerator_parse(entry.accelerator.c_str(), &key, &mods);
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
    // The label-only form shows the shortcut without registering it, so the key press is not
    // caught by the menu and still reaches the focused web view.
    if (key != 0 && entry.accelerator_label_only && GTK_IS_ACCEL_LABEL(label)) {
      gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
    } else if (key != 0) {
      gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
    }
  }
  return item;
}

// Must run on the main thread. The new bar is built completely before the old one is destroyed,
// and the one failure is reported before anything has changed.
std::expected<void, std::string> Window::install_menu(const MenuBar& bar) {
  if (window == nullptr || box == nullptr) return std::unexpected(std::string("the window is not open"));
  GtkAccelGroup* new_accel = gtk_accel_group_new();
  GtkWidget* new_bar = gtk_menu_bar_new();
  for (const MenuEntry& menu : bar.menus) {
    gtk_menu_shell_append(GTK_MENU_SHELL(new_bar), build_menu_widget(menu, new_accel));
  }
  if (menubar != nullptr) gtk_widget_destroy(menubar);
  if (accel != nullptr) {
    // The window holds its own reference to the group, so the group must be taken off the window
    // as well as unreferenced; otherwise the old shortcuts would stay active beside the new ones.
    gtk_window_remove_accel_group(GTK_WINDOW(window), accel);
    g_object_unref(accel);
  }
  menubar = new_bar;
  accel = new_accel;
  gtk_window_add_accel_group(GTK_WINDOW(window), accel);
  gtk_box_pack_start(GTK_BOX(box), menubar, FALSE, FALSE, 0);
  // Puts the bar at the top again, whatever else has been packed into the box.
  gtk_box_reorder_child(GTK_BOX(box), menubar, 0);
  gtk_widget_show_all(menubar);
  return {};
}

// GTK has no separate actions for one or several items: the single and multiple forms share an
// action here, and show_dialog sets the multiple choice apart from it.
GtkFileChooserAction chooser_action(chooser::DialogAction a) {
  switch (a) {
    case chooser::DialogAction::save: return GTK_FILE_CHOOSER_ACTION_SAVE;
    case chooser::DialogAction::open_folder:
    case chooser::DialogAction::open_folders: return GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    default: return GTK_FILE_CHOOSER_ACTION_OPEN;
  }
}

// Returns as soon as the dialog is on screen. The answer comes later through the response signal,
// on the main thread.
void Window::show_dialog(chooser::DialogPlan plan, chooser::DialogReply reply) {
  const bool save = plan.action == chooser::DialogAction::save;
  GtkFileChooserNative* native = gtk_file_chooser_native_new(
      plan.title ? plan.title->c_str() : nullptr, GTK_WINDOW(window), chooser_action(plan.action),
      save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* fc = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(fc, plan.action == chooser::DialogAction::open_files ||
                                               plan.action == chooser::DialogAction::open_folders);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  for (const chooser::ChooserFilter& f : plan.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& ext : f.extensions) {
      // Extensions come without a dot or star: "png" becomes the pattern "*.png".
      gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    }
    gtk_file_chooser_add_filter(fc, filter);
  }
  if (plan.start_folder) gtk_file_chooser_set_current_folder(fc, plan.start_folder->c_str());
  if (plan.proposed_name) {
    // A save dialog takes the proposed name as text to edit. An open dialog can just preselect an
    // existing path, so the name is joined to the start folder, "/data" and "a.png" giving
    // "/data/a.png", and is ignored when there is no folder.
    if (save) {
      gtk_file_chooser_set_current_name(fc, plan.proposed_name->c_str());
    } else if (plan.start_folder) {
      gtk_file_chooser_select_filename(fc, (*plan.start_folder / *plan.proposed_name).c_str());
    }
  }
  // The reply is tied to the dialog object and deleted with it, so it stays valid until the
  // response handler lets go of the dialog.
  auto* held = new chooser::DialogReply(std::move(reply));
  g_object_set_data_full(G_OBJECT(native), "nightloom-reply", held,
                         [](gpointer p) { delete static_cast<chooser::DialogReply*>(p); });
  g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer) {
                     auto* r = static_cast<chooser::DialogReply*>(g_object_get_data(G_OBJECT(d), "nightloom-reply"));
                     chooser::DialogAnswer answer;
                     // Any other response, such as Cancel or closing the dialog, leaves the answer
                     // empty, which means cancelled.
                     if (response == GTK_RESPONSE_ACCEPT) {
                       std::vector<std::string> paths;
                       GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       for (GSList* n = names; n != nullptr; n = n->next) {
                         // Copies the path, because the list and its strings are freed right after
                         // the loop.
                         paths.emplace_back(static_cast<char*>(n->data));
                       }
                       g_slist_free_full(names, g_free);
                       answer = std::move(paths);
                     }
                     if (r != nullptr && *r) (*r)(std::move(answer));
                     // Drops the reference taken at creation. The stored reply can be deleted with
                     // the dialog, so it must not be used past this line.
                     g_object_unref(d);
                   }),
                   nullptr);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

// Lets commands on pool threads use the window: the work is queued on the main loop and the
// calling thread waits a limited time for it.
class WindowPlatform final : public ShellPlatform {
 public:
  std::expected<void, std::string> set_menu(const MenuBar& bar) override {
    // On the main thread the work is done directly; waiting here for the main loop would block the
    // very thread that has to do it.
    if (is_main_thread()) return the_window().install_menu(bar);
    // Shared between the waiting thread and the queued closure, so the closure still has a valid
    // promise to set if the wait has already ended.
    auto done = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto result = done->get_future();
    on_main_loop([bar, done] { done->set_value(the_window().install_menu(bar)); });
    if (result.wait_for(kHandOverTimeout) != std::future_status::ready) {
      return std::unexpected(std::string("the window did not answer"));
    }
    return result.get();
  }

  bool present_dialog(chooser::DialogPlan plan, chooser::DialogReply reply) override {
    if (is_main_thread()) {
      the_window().show_dialog(std::move(plan), std::move(reply));
      return true;
    }
    // The promise reports that the dialog was put up, not that the user has answered, so the time
    // limit does not restrict how long the user may take.
    auto taken = std::make_shared<std::promise<void>>();
    auto shown = taken->get_future();
    on_main_loop([plan = std::move(plan), reply = std::move(reply), taken]() mutable {
      the_window().show_dialog(std::move(plan), std::move(reply));
      taken->set_value();
    });
    return shown.wait_for(kHandOverTimeout) == std::future_status::ready;
  }

  std::expected<void, std::string> open_url(const std::string& url) override {
    return launch_default_for_uri(url);
  }
};

// ---- web view callbacks ------------------------------------------------

void serve_scheme(WebKitURISchemeRequest* request, gpointer) {
  // Answers one request for the page's own scheme from the packed assets. An unknown path ends the
  // request with a "not found" error carrying the asset lookup's text.
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto asset = serve_asset(path != nullptr ? path : "/");
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, asset.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // Drops parameters after the semicolon: "text/html; charset=utf-8" becomes "text/html". Without
  // a semicolon the find gives npos and the whole text is kept.
  const std::string_view mime = asset->mime.substr(0, asset->mime.find(';'));
  // The GBytes refers to this string's memory without copying it and deletes the string with its
  // last reference, so the data lasts as long as WebKit reads the stream.
  auto* bytes = new std::string(std::move(asset->bytes));
  GBytes* data = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                            [](gpointer p) { delete static_cast<std::string*>(p); },
                                            bytes);
  const gsize size = g_bytes_get_size(data);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size),
                                   std::string(mime).c_str());
  // Releases just the local references; the request keeps the stream for as long as it needs it.
  g_object_unref(stream);
  g_bytes_unref(data);
}

// Settles one invoke of the page: the envelope {ok, value} as JSON text,
// returned on the main loop.
Resolver page_resolver(WebKitScriptMessageReply* reply, JSCContext* context, std::string command) {
  // The reply is sent after the signal handler has returned, so both objects need references of
  // their own. They are released in the closure that answers, so the resolver must be called
  // exactly once: a second call would release them twice, and without a call they and the waiting
  // page would be left hanging.
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  return [reply, context, command = std::move(command)](Reply r) {
    if (debug_shell()) {
      const std::string value = json::dump(r.value);
      fmt::print(stderr, "nightloom: invoke {} {} {}\n", command, r.resolved ? "resolved" : "rejected",
                 std::string_view(value).substr(0, 300));
    }
    Json env = Json::object();
    // A rejected command is returned as an ordinary value with ok set to false, so the page has to
    // look at ok to tell the two apart.
    env["ok"] = r.resolved;
    env["value"] = std::move(r.value);
    // Commands may finish on a pool thread, while the JavaScript and WebKit objects belong to the
    // main thread, so just the finished text crosses over.
    on_main_loop([reply, context, text = json::dump(env)] {
      JSCValue* answer = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, answer);
      g_object_unref(answer);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  };
}

// The page sends its message as JSON text holding a command name and optional args. Returning TRUE
// tells WebKit that the reply will be given through the reply object, possibly much later.
gboolean on_invoke(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                   gpointer) {
  char* raw = jsc_value_to_string(value);
  auto message = json::parse_strict(raw != nullptr ? raw : "");
  g_free(raw);
  JSCContext* context = jsc_value_get_context(value);
  if (!message || !message->is_object() || !message->contains("command") ||
      !(*message)["command"].is_string()) {
    // Even an unreadable message gets an answer, so the page's promise settles. The "?" stands in
    // for the command name in the debug output.
    page_resolver(reply, context, "?")(
        Reply::reject(Json("The page sent a message the shell cannot read.")));
    return TRUE;
  }
  std::string command = (*message)["command"].get<std::string>();
  Json args = message->contains("args") ? (*message)["args"] : Json::object();
  // Takes its copy of the command name here, before the next statement moves the name into the
  // invoke.
  Resolver resolver = page_resolver(reply, context, command);
  the_window().backend->invoke(Invoke{std::move(command), std::move(args), std::move(resolver)});
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Other decisions, such as those about responses, are left to WebKit's default.
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const guint mods = webkit_navigation_action_get_modifiers(action);
  // A click with Ctrl or Shift held counts as a request for a new window, even when WebKit reports
  // a plain navigation.
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                          (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
  const NavigationVerdict verdict = navigation_verdict(
      uri != nullptr ? uri : "", new_window, webkit_navigation_action_is_user_gesture(action) != 0);
  if (verdict == NavigationVerdict::load) return FALSE;
  if (verdict == NavigationVerdict::open_external) {
    // The address cannot be null here: a null one was judged as an empty string, which gives the
    // ignore verdict.
    auto opened = launch_default_for_uri(uri);
    if (debug_shell()) {
      fmt::print(stderr, "nightloom: open {} in the browser: {}\n", uri,
                 opened ? "done" : opened.error());
    }
  }
  // Reached for ignored and for externally opened addresses alike, so the page stays loaded in the
  // view in both cases.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  // Prompts and the question before leaving a page keep WebKit's own dialogs.
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  Window& w = the_window();
  const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  // The message is passed through "%s" because this argument is a printf format; a percent sign in
  // the page's text would otherwise be read as a conversion.
  GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(w.window), GTK_DIALOG_MODAL,
                                          confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                          confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                          webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(box), w.config.product_name.c_str());
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  // Runs a nested main loop until the box is answered, so queued events and other callbacks can
  // run before this line returns.
  const gint response = gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  // Just the OK button confirms; Cancel, Escape and closing the box all give false.
  if (confirm) webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
  return TRUE;
}

// GTK reports logical pixels and the page's event carries device pixels: at scale factor 2 the
// point (100, 40) becomes (200, 80).
Json drag_position(GtkWidget* widget, gint x, gint y) {
  const gint scale = gtk_widget_get_scale_factor(widget);
  Json p = Json::object();
  p["x"] = x * scale;
  p["y"] = y * scale;
  return p;
}

void emit_drag(const char* kind, Json position, Json paths) {
  Window& w = the_window();
  if (!w.events) return;
  Json e = Json::object();
  e["kind"] = kind;
  e["position"] = std::move(position);
  e["paths"] = std::move(paths);
  w.events->emit(kDragDropEvent, e);
}

void cancel_pending_leave() {
  Window& w = the_window();
  if (w.leave_source != 0) {
    // The id is set to 0 after the removal, because removing the same source a second time is an
    // error in GLib.
    g_source_remove(w.leave_source);
    w.leave_source = 0;
  }
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext*, gint x, gint y, guint, gpointer) {
  // The pointer is still over the view, so a leave reported shortly before was not a real one.
  cancel_pending_leave();
  emit_drag("over", drag_position(widget, x, y), Json::array());
  return FALSE;  // WebKit goes on with its own handling
}

// GTK reports a leave right before every drop; a leave is only passed on
// when no drop follows it shortly.
void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer) {
  Window& w = the_window();
  // One timer is enough for a leave, and none is wanted while a drop is waiting for its data.
  if (w.drop_pending || w.leave_source != 0) return;
  w.leave_source = g_timeout_add(
      100,
      [](gpointer) -> gboolean {
        // The source ends with this call, so its id is forgotten first; otherwise
        // cancel_pending_leave would try to remove a source that no longer exists.
        the_window().leave_source = 0;
        emit_drag("leave", Json(nullptr), Json::array());
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

// Comes between the leave that GTK reports and the arrival of the data: it stops the leave timer
// and marks the next data as a real drop. Returning FALSE lets WebKit handle the drop as well.
gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer) {
  cancel_pending_leave();
  the_window().drop_pending = true;
  return FALSE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext*, gint x, gint y,
                           GtkSelectionData* data, guint, guint, gpointer) {
  Window& w = the_window();
  // WebKit also asks for the data while the pointer only moves over it.
  if (!w.drop_pending) return;
  // Cleared before the event is sent, so one drop produces one event even if data arrives again.
  w.drop_pending = false;
  Json paths = Json::array();
  // Null when the data holds no addresses. The loop and g_strfreev accept that, and the drop is
  // then reported with an empty list.
  gchar** uris = gtk_selection_data_get_uris(data);
  for (gchar** u = uris; u != nullptr && *u != nullptr; ++u) {
    gchar* file = g_filename_from_uri(*u, nullptr, nullptr);
    if (file != nullptr) {
      paths.push_back(std::string(file));
      g_free(file);
    }
  }
  g_strfreev(uris);
  emit_drag("drop", drag_position(widget, x, y), std::move(paths));
}

void on_close_answer(GObject* source, GAsyncResult* result, gpointer) {
  Window& w = the_window();
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  // A page that cannot answer does not keep the window open.
  bool allow = true;
  if (value != nullptr) {
    // Just an explicit false keeps the window open; undefined or another type of value lets it
    // close.
    allow = !(jsc_value_is_boolean(value) && !jsc_value_to_boolean(value));
    g_object_unref(value);
  }
  if (error != nullptr) g_error_free(error);
  // Reset whatever the answer was, so that after a refusal the next close request asks the page
  // again.
  w.close_pending = false;
  if (allow) {
    w.close_allowed = true;
    // Leads to the destroy handler set in run_window, which clears the view and ends the main
    // loop.
    gtk_widget_destroy(w.window);
  }
}

// The page answers asynchronously, so the close is held back by returning TRUE and is completed in
// on_close_answer. FALSE lets GTK destroy the window at once, which happens when there is no
// living page to ask.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer) {
  Window& w = the_window();
  if (w.close_allowed || w.view == nullptr || !w.page_alive) return FALSE;
  if (w.close_pending) return TRUE;
  w.close_pending = true;
  // The await lets the page return a promise, for example while it shows its own question. A page
  // without the function agrees to the close.
  static constexpr const char* kAsk =
      "return window.__nightloomCloseRequested ? await window.__nightloomCloseRequested() : true;";
  webkit_web_view_call_async_javascript_function(w.view, kAsk, -1, nullptr, nullptr, nullptr,
                                                 nullptr, on_close_answer, nullptr);
  return TRUE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer) {
  the_window().page_alive = false;
}

// The shell cannot be built: reported as a panic (so the panic hook records
// it in last-crash.txt), then the process ends as a panicking main thread does.
[[noreturn]] void fatal_shell_error(const std::string& description) {
  crash::run_panic_hook(crash::PanicInfo{
      fmt::format("error while running Nightloom: {}", description), std::source_location::current()});
  std::exit(101);
}

}  // namespace

// The app's own addresses load in place and are ignored when a new window is wanted. Web, mail and
// phone addresses go to the desktop's handler if the user acted or a new window was asked for, so
// a script that navigates to "https:" by itself gets nowhere. Anything else, "file:" included, is
// ignored.
NavigationVerdict navigation_verdict(std::string_view uri, bool new_window, bool user_gesture) {
  if (uri.starts_with("nightloom:")) return new_window ? NavigationVerdict::ignore : NavigationVerdict::load;
  const bool outside = uri.starts_with("http:") || uri.starts_with("https:") ||
                       uri.starts_with("mailto:") || uri.starts_with("tel:");
  if (outside && (new_window || user_gesture)) return NavigationVerdict::open_external;
  return NavigationVerdict::ignore;
}

// Produces the script that runs before the page's own code. Events that arrive before the page
// sets its handler wait in a queue of at most 1000, later ones being dropped, and are delivered
// oldest first once the handler is set. The doubled braces are fmt's escape for single ones.
std::string window_bootstrap_script(std::string_view version) {
  return fmt::format(
      "window.__NIGHTLOOM_SHELL__ = Object.freeze({{kind: \"window\", version: {}}});\n"
      "(function () {{\n"
      "  const queue = []; let handler = null;\n"
      "  window.__nightloomDeliver = function (name, payload) {{\n"
      "    if (handler) handler(name, payload); else if (queue.length < 1000) queue.push([name, payload]);\n"
      "  }};\n"
      "  window.__nightloomSetEventHandler = function (f) {{\n"
      "    handler = f; while (queue.length) {{ const e = queue.shift(); f(e[0], e[1]); }}\n"
      "  }};\n"
      "}})();\n",
      json::dump(Json(std::string(version))));
}

// Returns 1 when there is no display. Otherwise it does not return to its caller: the process ends
// here once the main loop has quit.
int run_window(const ShellConfig& config) {
  g_set_prgname("nightloom");
  g_set_application_name(config.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr,
                 "Nightloom needs a graphical display and found none. Start it with --serve to "
                 "use it from a browser.\n");
    return 1;
  }
  // GTK switches the process to the user's locale; numbers in files, JSON and
  // messages must keep the "." decimal point whatever that locale says.
  std::setlocale(LC_NUMERIC, "C");
  Window& w = the_window();
  w.config = config;
  w.events = std::make_shared<WindowSink>();

  // The setup step, once, as the application starts.
  AppHandle app;
  // Runs before the backend is made, because the backend takes the application state from this
  // handle.
  setup(app);
  auto platform = std::make_shared<WindowPlatform>();
  // Must exist before the page is loaded, since on_invoke uses the backend without checking for
  // null.
  w.backend = std::make_unique<Backend>(app.app_state, w.events, shell_command_handlers(platform),
                                        test_commands_enabled());

  WebKitWebContext* context = webkit_web_context_get_default();
  // Registered before the first load, which already asks for an address of this scheme. Marking
  // the scheme as secure gives the page the browser features that are reserved for secure origins.
  webkit_web_context_register_uri_scheme(context, kScheme, serve_scheme, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string bootstrap = window_bootstrap_script(config.version);
  // Injected at document start so that the delivery function exists before the page's scripts run,
  // and into the top frame alone, so embedded frames do not get it.
  WebKitUserScript* script = webkit_user_script_new(
      bootstrap.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // Connected before the handler is registered, so that no message can arrive without a listener.
  g_signal_connect(content, "script-message-with-reply-received::nightloom", G_CALLBACK(on_invoke),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName,
                                                                          nullptr);

  // The context and the content manager can be set just while the view is being constructed, so
  // they are passed as properties here.
  w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                        "user-content-manager", content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w.view);
  const char* devtools = std::getenv("NIGHTLOOM_DEVTOOLS");
  webkit_settings_set_enable_developer_extras(settings, devtools != nullptr &&
                                                            std::string_view(devtools) == "1");
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(w.view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
  g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  g_signal_connect(w.view, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
  g_signal_connect(w.view, "drag-leave", G_CALLBACK(on_drag_leave), nullptr);
  g_signal_connect(w.view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
  g_signal_connect(w.view, "drag-data-received", G_CALLBACK(on_drag_data_received), nullptr);

  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w.window), config.window_title.c_str());
  gtk_widget_set_name(w.window, config.window_label.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w.window), config.width, config.height);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  g_signal_connect(w.window, "delete-event", G_CALLBACK(on_delete_event), nullptr);
  g_signal_connect(w.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     // Events still queued for the page see the null view and are dropped, so they
                     // do not touch a destroyed widget.
                     the_window().view = nullptr;
                     gtk_main_quit();
                   }),
                   nullptr);

  w.box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(w.window), w.box);
  // Packed from the end and set to expand, so the view fills the space that the menu bar leaves
  // above it.
  gtk_box_pack_end(GTK_BOX(w.box), GTK_WIDGET(w.view), TRUE, TRUE, 0);
  // These labels serve until the page sends its own through set_menu_labels.
  auto bar = build_app_menu(default_menu_labels());
  if (!bar) fatal_shell_error(bar.error());
  // Called directly and not through the platform: gtk_main has not yet taken the default main
  // context, so is_main_thread would say no and set_menu would wait for a loop that is not
  // running.
  if (auto installed = w.install_menu(*bar); !installed) fatal_shell_error(installed.error());
  // The shell's smoke test loads its own diagnostic page (test builds of the
  // page pack it beside index.html); only with the test commands switched on.
  const char* test_page = test_commands_enabled() ? std::getenv("NIGHTLOOM_TEST_PAGE") : nullptr;
  const std::string entry = test_page != nullptr && *test_page != '\0'
                                ? std::string("nightloom://app/") + test_page
                                : std::string(kEntryUri);
  webkit_web_view_load_uri(w.view, entry.c_str());
  gtk_widget_show_all(w.window);
  gtk_widget_grab_focus(GTK_WIDGET(w.view));

  gtk_main();
  // The application has quit: commands still waiting (an open dialog, a
  // running job) end with the process.
  std::fflush(stdout);
  std::fflush(stderr);
  // Ends the process without running static destructors, which could otherwise pull shared objects
  // away from pool threads still at work. It need not flush the C streams either, hence the
  // explicit flushes before it.
  std::_Exit(0);
}

}  // namespace nightloom::shell
