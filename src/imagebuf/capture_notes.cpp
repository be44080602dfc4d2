/*
 * Reads the key=value notes stored beside a video and classifies filter names. For each candidate
 * path, the bytes are size-checked, passed through lossy_utf8, cut into lines and split at the
 * equals sign, and both halves are trimmed. That order matters: the trimming decodes UTF-8 without
 * bounds checks and relies on the earlier repair. A notes file that cannot be used is passed over
 * silently.
 */
#include "imagebuf/capture_notes.hpp"

#include <sys/stat.h>

#include <array>
#include <fstream>
#include <iterator>

#include "imagebuf/frame_meta.hpp"

namespace nightloom {
namespace {

/// Decodes one UTF-8 code point at s[i] (valid input assumed: lossy_utf8 ran).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  // The reads past i stay inside the view because callers cut the repaired text only at ASCII
  // bytes, which never split a multi-byte sequence.
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  if (b < 0xE0) {
    len = 2;
    return ((b & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
  }
  if (b < 0xF0) {
    len = 3;
    return ((b & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
  }
  len = 4;
  return ((b & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) |
         (s[i + 3] & 0x3Fu);
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len = 1;
    if (!is_unicode_space(decode_at(s, begin, len))) break;
    begin += len;
  }
  // end moves only past non-space characters, so inner spaces survive and an all-space string
  // gives an empty result.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    std::size_t len = 1;
    const char32_t c = decode_at(s, i, len);
    i += len;
    if (!is_unicode_space(c)) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

std::optional<CapturePairs> read_notes(const std::string& path) {
  struct stat st {};
  // Checked before opening, since opening a FIFO could block.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > max_capture_notes_bytes) {
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // The extra byte reveals a file that grew past the limit after stat. A shorter file sets failbit
  // but not badbit, so only bad() counts as an error.
  std::string bytes(max_capture_notes_bytes + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > max_capture_notes_bytes) return std::nullopt;
  const std::string text = lossy_utf8(bytes);
  CapturePairs pairs;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string_view line(text.data() + start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Only the first equals sign splits: "a=b=c" gives "a" and "b=c". Lines without one are
    // dropped.
    if (const std::size_t eq = line.find('='); eq != std::string_view::npos) {
      pairs.emplace_back(trim_unicode(line.substr(0, eq)), trim_unicode(line.substr(eq + 1)));
    }
    start = nl + 1;
  }
  return pairs;
}

}  // namespace

std::vector<CapturePairs> read_capture_sidecar(const std::string& video_path) {
  std::vector<std::string> candidates{video_path + ".txt"};
  const std::size_t slash = video_path.rfind('/');
  const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = video_path.rfind('.');
  // A dot in a directory name or at the start of the file name does not begin an extension:
  // "/v/a.ser" also tries "/v/a.txt", but "/v.1/a" has nothing to strip.
  if (dot != std::string::npos && dot > name_start) {
    candidates.push_back(video_path.substr(0, dot) + ".txt");
  } else {
    candidates.push_back(video_path + ".txt");
  }
  std::vector<CapturePairs> out;
  for (const std::string& c : candidates) {
    if (auto pairs = read_notes(c)) out.push_back(std::move(*pairs));
  }
  return out;
}

bool filter_is_narrowband(const std::optional<std::string>& filter) {
  if (!filter) return false;
  std::string upper = *filter;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // Matched anywhere in the name, so entries must be upper case: "Ha 7nm" becomes "HA 7NM" and
  // matches "HA".
  static constexpr std::array<std::string_view, 16> fragments = {
      "HA",  "H-ALPHA",  "OIII",    "O3",      "SII",     "S2",       "NB",    "DUAL",
      "DUO", "TRI-BAND", "TRIBAND", "EXTREME", "ENHANCE", "ULTIMATE", "ALP-T", "NBZ"};
  for (const std::string_view f : fragments) {
    if (upper.find(f) != std::string::npos) return true;
  }
  return false;
}

}  // namespace nightloom
