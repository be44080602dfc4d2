#include "crash/panic.hpp"

#include "util/atomic_file.hpp"

#include <cstdio>
#include <exception>
#include <fstream>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "crash/crash.hpp"
#include "imagebuf/frame_meta.hpp"

namespace nightloom::crash {

namespace {

// The process-wide hook slot. Read by every panicking worker, written by
// start-up and the setup step.
std::mutex g_hook_mutex;
PanicHook g_hook;

std::string_view message_or(const PanicInfo& info, std::string_view fallback) {
  return info.message ? std::string_view(*info.message) : fallback;
}

// The panic's standard description: the location with its column and, for a
// text payload, ":", a line break and the message.
std::string standard_description(const PanicInfo& info) {
  std::string d = "panicked at " + full_location(info.location);
  if (info.message) d += ":\n" + *info.message;
  return d;
}

void write_stderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void panic(const std::string& message, std::source_location location) {
  throw PanicError(message, location);
}

PanicInfo current_panic(std::source_location boundary) {
  try {
    throw;
  } catch (const PanicError& e) {
    return {std::string(e.what()), e.location()};
  } catch (const std::exception& e) {
    return {std::string(e.what()), boundary};
  } catch (const std::string& s) {
    return {s, boundary};
  } catch (const char* s) {
    return {std::string(s != nullptr ? s : ""), boundary};
  } catch (...) {
    return {std::nullopt, boundary};
  }
}

PanicHook current_panic_hook() {
  std::lock_guard lock(g_hook_mutex);
  if (!g_hook) return default_panic_report;
  return g_hook;
}

void set_panic_hook(PanicHook hook) {
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::move(hook);
}

void run_panic_hook(const PanicInfo& info) {
  // Copied out so the hook runs without the slot's lock.
  const PanicHook hook = current_panic_hook();
  hook(info);
}

void default_panic_report(const PanicInfo& info) {
  write_stderr(standard_description(info) + "\n");
}

std::string short_location(const std::source_location& l) {
  return fmt::format("{}:{}", l.file_name(), l.line());
}

std::string full_location(const std::source_location& l) {
  return fmt::format("{}:{}:{}", l.file_name(), l.line(), l.column());
}

std::string panic_note(std::string_view version, const PanicInfo& info) {
  // Exception texts may carry bytes that are not UTF-8 (file names); the
  // note is read back as UTF-8 at the next start, so they become U+FFFD.
  const std::string note = lossy_utf8(fmt::format("Nightloom {} panicked at {}: {}", version,
                                                  short_location(info.location),
                                                  message_or(info, "no message")));
  return truncate_at_char_boundary(note, kMaxPanicNoteBytes);
}

PanicHook make_panic_hook(std::string version, PanicHook previous) {
  return [version = std::move(version), previous = std::move(previous)](const PanicInfo& info) {
    if (auto path = last_crash_path()) {
      std::error_code ec;
      std::filesystem::create_directories(path->parent_path(), ec);
      const std::string note = panic_note(version, info);
      (void)write_file_replacing(*path, note);
    }
    if (previous) previous(info);
  };
}

PanicHook make_report_task_panic(PanicHook previous) {
  return [previous = std::move(previous)](const PanicInfo& info) {
    write_stderr(fmt::format("Nightloom: a task failed at {}: {}\n", short_location(info.location),
                             standard_description(info)));
    if (previous) previous(info);
  };
}

void install_report_task_panic() { set_panic_hook(make_report_task_panic(current_panic_hook())); }

}  // namespace nightloom::crash
