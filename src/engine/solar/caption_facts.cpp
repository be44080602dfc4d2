/*
 * Gathers the caption facts in layers of rising priority. The notes sections fill telescope and
 * camera first, the bracketed line is tried only for a camera still absent, and the session's own
 * values overwrite both at the end, so the order of these steps decides which source wins. Time,
 * filter and frame count have one source each and depend on no file. The JSON step only lays out
 * the finished struct.
 */
#include "engine/solar/caption_facts.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>

#include "engine/winjupos/capture_time.hpp"
#include "imagebuf/capture_notes.hpp"
#include "imagebuf/frame_meta.hpp"

namespace nightloom::solar {
namespace {

constexpr std::size_t kMaxValueBytes = 80;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The limit applies after trimming, so 80 bytes with spaces around them still pass. A longer value
// is dropped whole, since cutting it could split a multi-byte character.
std::optional<std::string> short_value(std::string_view v) {
  v = trim(v);
  if (v.empty() || v.size() > kMaxValueBytes) return std::nullopt;
  return std::string(v);
}

// The first match wins, even a blank one. The pointer refers into `section` and is valid only as
// long as that lives.
const std::string* first_entry(const CapturePairs& section, std::string_view key) {
  for (const auto& [k, v] : section) {
    if (same_ignoring_case(k, key)) return &v;
  }
  return nullptr;
}

// The camera model a capture program writes as the first line of
// "<video>.txt" in square brackets.
std::optional<std::string> bracketed_camera(const std::string& video_path) {
  const std::string path = video_path + ".txt";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec) || ec) return std::nullopt;
  // The size is checked before reading because the whole file is loaded into memory below.
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size > max_capture_notes_bytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string text = lossy_utf8(bytes);
  std::string_view line(text);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = trim(line);
  // The size test comes first so that front() and back() are not called on an empty line. "[]"
  // passes here and then fails in short_value as empty.
  if (line.size() < 2 || line.front() != '[' || line.back() != ']') return std::nullopt;
  return short_value(line.substr(1, line.size() - 2));
}

// Judges blankness on the trimmed text but returns the value as given, without the byte limit of
// short_value.
std::optional<std::string> non_blank(const std::optional<std::string>& v) {
  if (!v || trim(*v).empty()) return std::nullopt;
  return v;
}

}  // namespace

SolarCaptionFacts caption_facts(const SolarCaptionSources& sources) {
  SolarCaptionFacts facts;
  if (!sources.video_path.empty()) {
    const std::string& path = sources.video_path;
    const std::size_t slash = path.find_last_of('/');
    const std::string file_name = slash == std::string::npos ? path : path.substr(slash + 1);
    for (const CapturePairs& section : read_capture_sidecar(path)) {
      // A section without a file name entry is accepted as belonging to this video.
      if (const std::string* fn = first_entry(section, "filename");
          fn != nullptr && !same_ignoring_case(*fn, file_name)) {
        continue;
      }
      // A value that short_value rejects leaves the field empty, so a later section can still fill
      // it.
      if (!facts.telescope) {
        if (const std::string* v = first_entry(section, "telescope")) facts.telescope = short_value(*v);
      }
      if (!facts.camera) {
        if (const std::string* v = first_entry(section, "camera")) facts.camera = short_value(*v);
      }
    }
    if (!facts.camera) facts.camera = bracketed_camera(path);
  }
  if (auto t = non_blank(sources.telescope)) facts.telescope = std::move(t);
  if (auto c = non_blank(sources.camera)) facts.camera = std::move(c);
  if (sources.capture_mid_utc_ms) facts.time_ut = winjupos::minute_text(*sources.capture_mid_utc_ms);
  switch (sources.palette) {
    case SolarPalette::whiteLight: facts.filter = "whiteLight"; break;
    case SolarPalette::hydrogenAlpha: facts.filter = "hydrogenAlpha"; break;
    case SolarPalette::neutral: break;
  }
  facts.frames_stacked = sources.frames_stacked;
  return facts;
}

Json caption_facts_json(const SolarCaptionFacts& facts) {
  Json out = Json::object();
  out["timeUt"] = json::opt_text(facts.time_ut);
  out["telescope"] = json::opt_text(facts.telescope);
  out["camera"] = json::opt_text(facts.camera);
  out["filter"] = json::opt_text(facts.filter);
  out["framesStacked"] = facts.frames_stacked;
  return out;
}

}  // namespace nightloom::solar
