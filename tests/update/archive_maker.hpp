// Release packages for the updater's tests: gzip-compressed tar archives
// written with libarchive, including entries no honest package holds
// ("..", links out, hard links, devices), and minisign signatures made by
// the minisign program.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

namespace nightloom::testsupport {

struct TarEntry {
  std::string path;
  enum class Type { file, folder, link, hardlink, device, fifo } type = Type::file;
  std::string content;   ///< a file's bytes, or a link's target
  unsigned mode = 0644;
  std::int64_t declared_size = -1;  ///< a file's recorded size when not its content's
};

inline TarEntry file_entry(std::string path, std::string content, unsigned mode = 0644) {
  return {std::move(path), TarEntry::Type::file, std::move(content), mode};
}
inline TarEntry folder_entry(std::string path, unsigned mode = 0755) {
  return {std::move(path), TarEntry::Type::folder, {}, mode};
}
inline TarEntry link_entry(std::string path, std::string target) {
  return {std::move(path), TarEntry::Type::link, std::move(target), 0777};
}

/// A gzip-compressed pax tar of the entries, in order.
inline std::string make_tar_gz(const std::vector<TarEntry>& entries, bool gzip = true) {
  std::string out;
  archive* a = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.type) {
      case TarEntry::Type::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, e.declared_size >= 0 ? e.declared_size : static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::Type::folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case TarEntry::Type::link:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case TarEntry::Type::hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
      case TarEntry::Type::device:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, makedev(1, 3));
        break;
      case TarEntry::Type::fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
    }
    archive_write_header(a, entry);
    if (e.type == TarEntry::Type::file && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

inline std::string read_file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string base64_of(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

/// A minisign key pair made by the minisign program (no password).
struct SigningKey {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  /// The public-key file's bytes in base64, as the updater takes a key.
  [[nodiscard]] std::string key_text() const { return base64_of(read_file_bytes(public_file)); }
};

inline SigningKey make_signing_key(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  SigningKey k{folder / "update.pub", folder / "update.key"};
  const std::string cmd = fmt::format("minisign -G -f -W -p '{}' -s '{}' >/dev/null 2>&1", k.public_file.string(),
                                      k.secret_file.string());
  if (std::system(cmd.c_str()) != 0) return {};
  return k;
}

/// The base64 of a minisign signature file of `bytes` with the trusted
/// comment given; `legacy` signs the bytes themselves ("Ed") instead of
/// their digest ("ED"). Empty when minisign fails.
inline std::string minisign(const SigningKey& key, const std::string& bytes, const std::string& trusted_comment,
                            bool legacy, const std::filesystem::path& scratch) {
  std::filesystem::create_directories(scratch);
  const auto file = scratch / "package.tar.gz";
  const auto sig = scratch / "package.tar.gz.minisig";
  write_file_bytes(file, bytes);
  std::filesystem::remove(sig);
  const std::string cmd = fmt::format("minisign -S {} -s '{}' -m '{}' -x '{}' -t '{}' >/dev/null 2>&1", legacy ? "-l" : "",
                                      key.secret_file.string(), file.string(), sig.string(), trusted_comment);
  if (std::system(cmd.c_str()) != 0) return {};
  return base64_of(read_file_bytes(sig));
}

}  // namespace nightloom::testsupport
