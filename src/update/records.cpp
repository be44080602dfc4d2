/*
 * Turns the update folder's records into JSON and back, and puts files in place there through part
 * names and renames. Reading and writing go through two helpers that work on plain descriptors and
 * hand back the operating system's error. Staging stops at the first such error and passes it on,
 * while removing staged files and noting a failed launch ignore theirs. Nothing is kept in memory
 * between calls, so the order of the steps on disk is what keeps archive and record matched.
 */
#include "update/records.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "util/json.hpp"

namespace nightloom::update {
namespace {

std::filesystem::path in(const std::filesystem::path& dir, std::string_view name) {
  return dir / std::string(name);
}

// A record's object, or none: not an object, duplicate keys, trailing text.
std::optional<Json> record_object(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// A missing key and a value of another type both give none, so the parsers refuse them alike.
std::optional<std::string> text_field(const Json& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::expected<void, SystemError> make_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  // A folder that already exists is no error, so staging again into the same place works.
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(SystemError{ec.value()});
  return {};
}

std::expected<void, SystemError> rename_onto(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(SystemError{errno});
  return {};
}

}  // namespace

std::string SystemError::message() const {
  // Code 2, for example, reads "No such file or directory (os error 2)".
  return fmt::format("{} (os error {})", std::strerror(code), code);
}

std::optional<std::filesystem::path> update_dir() { return update_dir(process_environment()); }

std::optional<std::filesystem::path> update_dir(const EnvLookup& env) {
  auto data = app_data_dir(env);
  if (!data) return std::nullopt;
  return *data / "update";
}

std::string pending_json(const Pending& p) {
  Json o = Json::object();
  o["version"] = p.version;
  o["signature"] = p.signature;
  o["date"] = json::opt_text(p.date);
  return json::dump(o);
}

std::optional<Pending> parse_pending(std::string_view text) {
  const auto o = record_object(text);
  if (!o) return std::nullopt;
  Pending p;
  auto version = text_field(*o, "version");
  auto signature = text_field(*o, "signature");
  if (!version || !signature) return std::nullopt;
  p.version = std::move(*version);
  p.signature = std::move(*signature);
  // An absent date and a null one both leave the field empty; a date of any other type, such as a
  // number, refuses the whole record.
  if (const auto it = o->find("date"); it != o->end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    p.date = it->get<std::string>();
  }
  return p;
}

std::string launch_failure_json(const LaunchFailure& f) {
  Json o = Json::object();
  o["version"] = f.version;
  o["code"] = f.code;
  o["message"] = f.message;
  return json::dump(o);
}

std::optional<LaunchFailure> parse_launch_failure(std::string_view text) {
  const auto o = record_object(text);
  if (!o) return std::nullopt;
  auto version = text_field(*o, "version");
  auto code = text_field(*o, "code");
  auto message = text_field(*o, "message");
  if (!version || !code || !message) return std::nullopt;
  return LaunchFailure{std::move(*version), std::move(*code), std::move(*message)};
}

std::expected<std::string, SystemError> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(SystemError{errno});
  struct stat st {};
  const bool stated = ::fstat(fd, &st) == 0;
  // The size is used below as the length to read, which only makes sense for a regular file; a
  // folder or device ends here with EINVAL.
  if (!stated || !S_ISREG(st.st_mode)) {
    const int e = stated ? EINVAL : errno;
    ::close(fd);
    return std::unexpected(SystemError{e});
  }
  std::string out;
  // The count the lambda returns becomes the string's length, so bytes that were not read never
  // show up in it. It loops because one read may give less than asked.
  out.resize_and_overwrite(static_cast<std::size_t>(st.st_size), [&](char* p, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::read(fd, p + got, n - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    return got;
  });
  // Taken before close, which may set errno itself.
  const int e = errno;
  ::close(fd);
  // A file that shrank after fstat, say from 100 bytes to 60, is an error and not a shortened
  // text. An empty file passes and gives an empty string.
  if (out.size() != static_cast<std::size_t>(st.st_size)) return std::unexpected(SystemError{e ? e : EIO});
  return out;
}

std::expected<void, SystemError> write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  // Mode 0600 applies only when the file is created; an existing one keeps its mode and loses its
  // content. A later failure leaves what was written so far.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(SystemError{errno});
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      const int e = errno;
      ::close(fd);
      return std::unexpected(SystemError{e});
    }
    done += static_cast<std::size_t>(w);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return std::unexpected(SystemError{errno});
  return {};
}

std::expected<void, SystemError> stage_update(const std::filesystem::path& dir, const Pending& release,
                                              std::string_view archive) {
  if (auto made = make_dirs(dir); !made) return made;
  ::unlink(in(dir, kPendingFile).c_str());
  // Written under the part name so that a failure halfway, such as a full disk, leaves no cut
  // archive under the final name.
  if (auto w = write_whole_file(in(dir, kArchivePart), archive); !w) return w;
  if (auto r = rename_onto(in(dir, kArchivePart), in(dir, kArchiveFile)); !r) return r;
  // The record comes last: until its rename, a reader finds no pending.json and so ignores the new
  // archive.
  if (auto w = write_whole_file(in(dir, kPendingPart), pending_json(release)); !w) return w;
  return rename_onto(in(dir, kPendingPart), in(dir, kPendingFile));
}

void remove_pending_files(const std::filesystem::path& dir) {
  // The record goes first, so an interruption leaves at worst an archive nobody refers to, not a
  // record without its archive.
  for (const auto name : {kPendingFile, kArchiveFile, kArchivePart, kPendingPart}) {
    ::unlink(in(dir, name).c_str());
  }
}

void write_launch_failure(const std::filesystem::path& dir, const LaunchFailure& failure) {
  (void)make_dirs(dir);
  (void)write_whole_file(in(dir, kLaunchFailedFile), launch_failure_json(failure));
}

std::optional<LaunchFailure> read_launch_failure(const std::filesystem::path& dir) {
  const auto path = in(dir, kLaunchFailedFile);
  auto text = read_whole_file(path);
  if (!text) return std::nullopt;
  ::unlink(path.c_str());
  // The note is already gone here, so a malformed one is dropped once and does not come back at
  // each start.
  return parse_launch_failure(*text);
}

}  // namespace nightloom::update
