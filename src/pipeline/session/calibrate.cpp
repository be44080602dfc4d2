/*
 * Takes dropped paths through expansion, duplicate removal and judging into one of the session's
 * three calibration lists, then rewrites the notes shown to the user. Paths already held are
 * dropped before judging, so headers are read only for new ones. Judging runs in parallel on
 * copies of the paths; the session itself changes only afterwards, on the calling thread. Counts,
 * summary and warning are derived from the lists, so a change to a list has to be followed by
 * refresh_calibration_notes, with its flag set when the darks changed.
 */
#include "pipeline/session/calibrate.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "imagebuf/loader.hpp"
#include "imagebuf/paths.hpp"
#include "util/parallel.hpp"
#include "util/unicode.hpp"
#include "xisf/text.hpp"

namespace nightloom::calibrate {
namespace {

// ---- Paths compared as paths -------------------------------------------

/// A path as its components: a leading root, then the parts between
/// separators. Repeated separators and inner "." parts make no difference;
/// a leading "." is kept ("./a" is not "a"). Sorting puts the root before
/// everything, then "." before ".." before ordinary names (bytes).
struct PathKey {
  bool rooted = false;
  // Views into the string given to path_key, so a key must not outlive that string.
  std::vector<std::string_view> parts;
};

// For example "/a//./b/" becomes rooted with parts a, b, while "./a" stays relative with parts
// ".", "a". An empty path gives an unrooted key without parts.
PathKey path_key(std::string_view p) {
  PathKey key;
  key.rooted = !p.empty() && p.front() == '/';
  std::size_t i = 0;
  bool first = true;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    if (i >= p.size()) break;
    std::size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view part = p.substr(i, end - i);
    // Only the very first part of a relative path may be ".", so "././a" and "./a" give the same
    // key.
    if (part != "." || (first && !key.rooted)) key.parts.push_back(part);
    first = false;
    i = end;
  }
  return key;
}

// The rank is needed because a name such as "-x" starts with a byte below '.' and would otherwise
// sort before "." and "..".
int part_rank(std::string_view part) noexcept {
  if (part == ".") return 0;
  if (part == "..") return 1;
  return 2;
}

bool part_less(std::string_view a, std::string_view b) noexcept {
  const int ra = part_rank(a);
  const int rb = part_rank(b);
  if (ra != rb) return ra < rb;
  return a < b;
}

// Comparing by component keeps a folder's files together: "a/b" sorts before "a-b/c", because "a"
// is a prefix of "a-b". As whole strings the order would be reversed, since '-' is a lower byte
// than '/'.
bool key_less(const PathKey& a, const PathKey& b) {
  if (a.rooted != b.rooted) return a.rooted;
  return std::lexicographical_compare(a.parts.begin(), a.parts.end(), b.parts.begin(), b.parts.end(),
                                      part_less);
}

bool path_less(const std::string& a, const std::string& b) { return key_less(path_key(a), path_key(b)); }

/// A set of paths compared component by component. The keys view the
/// strings they were made from, so the set owns copies of them.
class PathSet {
 public:
  // The lookup key views `p` only during the call, so nothing needs to be copied here.
  [[nodiscard]] bool contains(const std::string& p) const { return keys_.contains(path_key(p)); }
  void insert(const std::string& p) {
    // The set would ignore a duplicate key anyway, but its string would already have been added to
    // owned_ for nothing.
    if (contains(p)) return;
    // The key has to view the owned copy, not `p`. Each string sits behind its own pointer because
    // a growing vector moves its elements, and a short string may keep its characters inside the
    // object, which would leave the views dangling.
    owned_.push_back(std::make_unique<std::string>(p));
    keys_.insert(path_key(*owned_.back()));
  }

 private:
  // Two paths count as the same when neither is less, so "a//b" and "a/b" are one entry.
  struct Less {
    bool operator()(const PathKey& a, const PathKey& b) const { return key_less(a, b); }
  };
  std::vector<std::unique_ptr<std::string>> owned_;
  std::set<PathKey, Less> keys_;
};

// ---- Judging one file ----------------------------------------------------

std::string ascii_lower(std::string_view s) {
  // Only the bytes A to Z change; multi-byte UTF-8 sequences pass through untouched.
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool has(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

/// The name of the folder that holds the file, empty when the path names
/// none ("x.fits", "/x.fits", "./x.fits").
std::string_view parent_folder_name(std::string_view path) {
  // "set/darks/x.fits" gives "darks"; "set/../x.fits" gives nothing, because ".." names no folder.
  // The result views `path`.
  const PathKey key = path_key(path);
  if (key.parts.size() < 2) return {};
  const std::string_view parent = key.parts[key.parts.size() - 2];
  return part_rank(parent) == 2 ? parent : std::string_view{};
}

/// Decides by the frame-type keyword of a FITS or XISF header when there
/// is one, else by the file and folder names.
bool is_light(const std::string& path) {
  const auto format = frame_format_of(path);
  if (format == FrameFormat::Fits || format == FrameFormat::Xisf) {
    // A header that cannot be read, or that lacks all of these keywords, falls through to the
    // names below.
    if (const auto header = read_header_only(path)) {
      if (const auto type = header->get_string({"IMAGETYP", "FRAME", "OBSTYPE", "IMGTYPE", "IMAGETYPE"})) {
        const std::string low = ascii_lower(*type);
        // Calibration words first: "Dark Flat" is no light.
        if (has(low, "bias") || has(low, "zero") || has(low, "dark") || has(low, "flat")) return false;
        // A keyword that is present settles the matter even if it fits neither group: such a file
        // is no light, though its folder may be called "lights".
        return has(low, "light") || has(low, "object") || has(low, "science");
      }
    }
  }
  const std::string name = ascii_lower(path_file_name(path));
  const std::string folder = ascii_lower(parent_folder_name(path));
  // Calibration words win here too, so "lights/dark_001.fits" is no light. Only the file name and
  // its immediate folder count. A name with none of the words is no light either, so it can still
  // be accepted as a calibration file.
  for (const std::string_view word : {"bias", "offset", "dark", "flat"}) {
    if (has(name, word) || has(folder, word)) return false;
  }
  return has(name, "light") || has(folder, "light");
}

std::string size_text(std::uint64_t width, std::uint64_t height) {
  return fmt::format("{} \u00D7 {}", width, height);
}

// The checks run in a fixed order, unreadable, light, camera, size, and the first that fails is
// the one reported. A file of another camera and another size is therefore refused for its camera.
Judgement judge(const std::string& path, const std::optional<FrameMeta>& reference) {
  CalibrationRefusal refusal;
  refusal.file_name = path_file_name(path);
  const auto meta = read_frame_info(path);
  if (!meta) {
    refusal.reason = RefusalReason::unreadable;
    return refusal;
  }
  if (is_light(path)) {
    refusal.reason = RefusalReason::light;
    return refusal;
  }
  // Without a light to compare with, a readable file that is no light is accepted.
  if (!reference) return std::monostate{};

  if (meta->camera && reference->camera) {
    const std::string mine = normalise_camera_name(*meta->camera);
    const std::string theirs = normalise_camera_name(*reference->camera);
    // One name may contain the other, as headers differ in how much they write: "Acme Cam-200"
    // becomes "acmecam200", which contains "cam200" and matches. A missing name, or one without
    // letters or digits, skips this check and leaves the decision to the size.
    if (!mine.empty() && !theirs.empty() && !has(mine, theirs) && !has(theirs, mine)) {
      refusal.reason = RefusalReason::camera;
      // The message shows the header's own spelling, trimmed, not the normalised form used for
      // comparing.
      refusal.found = std::string(xisf::trim(*meta->camera));
      refusal.expected = std::string(xisf::trim(*reference->camera));
      return refusal;
    }
  }
  // Width and height must both match exactly, so a frame with the two swapped is refused.
  if (meta->width == reference->width && meta->height == reference->height) return std::monostate{};
  refusal.reason = RefusalReason::size;
  refusal.found = size_text(meta->width, meta->height);
  refusal.expected = size_text(reference->width, reference->height);
  return refusal;
}

// The first frame without an error stands for all the lights; later ones are not looked at.
std::optional<FrameMeta> reference_light(const Session& session) {
  for (const SessionFrame& f : session.analysis.frames) {
    if (!f.error) return f.meta;
  }
  return std::nullopt;
}

// The reference points into the session, so what is added through it changes the session's own
// list.
std::vector<std::string>& role_list(Session& session, CalibrationRole role) {
  switch (role) {
    case CalibrationRole::darks:
      return session.calibration_sets.darks;
    case CalibrationRole::flats:
      return session.calibration_sets.flats;
    case CalibrationRole::bias:
      break;
  }
  return session.calibration_sets.bias;
}

std::string_view plural(std::uint64_t count) { return count == 1 ? "" : "s"; }

}  // namespace

std::string_view role_text(CalibrationRole role) noexcept {
  switch (role) {
    case CalibrationRole::darks:
      return "darks";
    case CalibrationRole::flats:
      return "flats";
    case CalibrationRole::bias:
      break;
  }
  return "bias";
}

// The match is exact, including case: "Darks" gives nothing. Going through role_text keeps both
// directions in step, but a new role must also be added to this loop.
std::optional<CalibrationRole> role_from_text(std::string_view text) noexcept {
  for (const auto role : {CalibrationRole::darks, CalibrationRole::flats, CalibrationRole::bias}) {
    if (role_text(role) == text) return role;
  }
  return std::nullopt;
}

std::string_view refusal_reason_text(RefusalReason reason) noexcept {
  switch (reason) {
    case RefusalReason::unreadable:
      return "unreadable";
    case RefusalReason::light:
      return "light";
    case RefusalReason::size:
      return "size";
    case RefusalReason::camera:
      break;
  }
  return "camera";
}

std::string normalise_camera_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char32_t cp : unicode::decode_utf8(name)) {
    if (!unicode::is_alphanumeric(cp)) continue;
    // Letters outside A to Z keep their case, so names that differ only in the case of an accented
    // letter stay different.
    unicode::append_utf8(out, cp >= U'A' && cp <= U'Z' ? cp - U'A' + U'a' : cp);
  }
  return out;
}

std::vector<Judgement> classify_calibration_frames(const std::vector<std::string>& paths,
                                                   const std::optional<FrameMeta>& reference_light) {
  // Sized up front so that each task writes only its own slot; that keeps path order without a
  // lock.
  std::vector<Judgement> out(paths.size());
  par::for_each_index(paths.size(), [&](std::size_t i) { out[i] = judge(paths[i], reference_light); });
  return out;
}

CalibrationAddResult add_calibration_paths(Session& session, CalibrationRole role,
                                           const std::vector<std::string>& dropped) {
  // This guard ends with the call, so a caller that wants to know whether the walk was cut uses
  // the other overload.
  WalkGuard guard;
  return add_calibration_paths(session, role, dropped, guard);
}

CalibrationAddResult add_calibration_paths(Session& session, CalibrationRole role,
                                           const std::vector<std::string>& dropped, WalkGuard& guard) {
  CalibrationAddResult result;
  const std::vector<std::string> expanded = expand_paths(dropped, guard);
  // On return `found` equals already_in_session plus added plus the number of refusals.
  result.found = expanded.size();
  std::vector<std::string>& list = role_list(session, role);
  // With no files to add, the notes are left as they are.
  if (expanded.empty()) {
    result.total = list.size();
    return result;
  }

  // Lights and all three lists go in, whatever the role, so a file held as a flat cannot also be
  // added as a dark. Lights that failed to load count as held too.
  PathSet held;
  for (const SessionFrame& f : session.analysis.frames) held.insert(f.path);
  for (const auto* held_list : {&session.calibration_sets.darks, &session.calibration_sets.flats,
                                &session.calibration_sets.bias}) {
    for (const std::string& p : *held_list) held.insert(p);
  }
  std::vector<std::string> kept;
  for (const std::string& p : expanded) {
    if (held.contains(p)) {
      ++result.already_in_session;
    } else {
      // Inserting at once also catches a second spelling of the same path within this drop; it is
      // then counted as already in the session.
      held.insert(p);
      kept.push_back(p);
    }
  }

  // verdicts[i] belongs to kept[i]; the loop below relies on that.
  const std::vector<Judgement> verdicts = classify_calibration_frames(kept, reference_light(session));
  std::vector<std::string> accepted;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (const auto* refusal = std::get_if<CalibrationRefusal>(&verdicts[i])) {
      result.refused.push_back(*refusal);
    } else {
      accepted.push_back(kept[i]);
    }
  }
  result.added = accepted.size();
  list.insert(list.end(), std::make_move_iterator(accepted.begin()), std::make_move_iterator(accepted.end()));
  // The whole list is sorted again, since new paths may belong between old ones.
  if (list.size() > 1) std::stable_sort(list.begin(), list.end(), path_less);
  result.total = list.size();

  // The flag is set only when darks were really appended, because the mismatch check reads every
  // dark's header again.
  refresh_calibration_notes(session, role == CalibrationRole::darks && result.added > 0);
  return result;
}

void refresh_calibration_notes(Session& session, bool darks_changed) {
  SessionAnalysis& a = session.analysis;
  const CalibrationSet& sets = session.calibration_sets;
  a.dark_count = sets.darks.size();
  a.flat_count = sets.flats.size();
  a.bias_count = sets.bias.size();
  a.calibration = describe_calibration(a.dark_count, a.flat_count, a.bias_count);
  // The existing warning then stays, even if the lights have changed since, although it depends on
  // them too.
  if (!darks_changed) return;

  // The old warning is found by its prefix alone, so describe_dark_mismatch must keep starting its
  // text with it, or warnings would pile up.
  std::erase_if(a.warnings, [](const std::string& w) { return w.starts_with(dark_mismatch_prefix); });
  // Tested after the erase, so emptying the list of darks also removes its warning.
  if (sets.darks.empty()) return;

  std::vector<FrameMeta> lights;
  for (const SessionFrame& f : a.frames) {
    if (!f.error) lights.push_back(f.meta);
  }
  // One slot per dark, compacted afterwards in list order. The order matters because the first
  // dark that has a value decides the comparison.
  std::vector<std::optional<FrameMeta>> read(sets.darks.size());
  par::for_each_index(sets.darks.size(), [&](std::size_t i) {
    if (auto meta = read_frame_info(sets.darks[i])) read[i] = std::move(*meta);
  });
  std::vector<FrameMeta> darks;
  for (auto& m : read) {
    if (m) darks.push_back(std::move(*m));
  }
  if (auto warning = describe_dark_mismatch(lights, darks)) a.warnings.push_back(std::move(*warning));
}

std::string describe_calibration(std::uint64_t darks, std::uint64_t flats, std::uint64_t bias) {
  if (darks == 0 && flats == 0 && bias == 0) {
    return "No calibration frames detected. Continuing with light-frame optimization.";
  }
  std::vector<std::string> clauses;
  if (bias > 0) {
    // What the bias frames do depends on the other sets, so their clause is chosen by which of
    // them exist.
    if (darks > 0 && flats > 0) {
      clauses.push_back(fmt::format("{} bias frame{} take the read offset out of the flats", bias, plural(bias)));
    } else if (darks > 0) {
      clauses.push_back(fmt::format(
          "{} bias frame{} are not needed, because the darks already carry the read offset", bias, plural(bias)));
    } else if (flats > 0) {
      clauses.push_back(fmt::format(
          "{} bias frame{} subtract the read offset from every light and from the flats", bias, plural(bias)));
    } else {
      clauses.push_back(fmt::format("{} bias frame{} subtract the read offset", bias, plural(bias)));
    }
  }
  if (darks > 0) {
    clauses.push_back(fmt::format("{} dark{} subtract the sensor's own signal and read offset", darks, plural(darks)));
  }
  if (flats > 0) {
    clauses.push_back(fmt::format("{} flat{} divide out vignetting and dust", flats, plural(flats)));
  }
  // At least one count is above zero here, so there is a first clause.
  std::string joined = clauses.front();
  for (std::size_t i = 1; i < clauses.size(); ++i) {
    // Two clauses read "a and b", three read "a, b and c".
    joined += i + 1 == clauses.size() ? " and " : ", ";
    joined += clauses[i];
  }
  return fmt::format("Every light is calibrated before it is stacked: {}.", joined);
}

std::optional<std::string> describe_dark_mismatch(std::span<const FrameMeta> lights,
                                                  std::span<const FrameMeta> darks) {
  // Returns the first value present in list order, not an average. Exposure and gain are looked up
  // separately and may come from different frames.
  const auto first_with = [](std::span<const FrameMeta> metas, auto member) -> std::optional<double> {
    for (const FrameMeta& m : metas) {
      if (m.*member) return *(m.*member);
    }
    return std::nullopt;
  };
  const auto light_exposure = first_with(lights, &FrameMeta::exposure_s);
  // Without a light exposure there is no warning at all, even if the gains differ.
  if (!light_exposure) return std::nullopt;
  const auto light_gain = first_with(lights, &FrameMeta::gain);
  if (darks.empty()) return std::nullopt;

  std::vector<std::string> clauses;
  // The limit is 5 % of the longer exposure. With lights of 300 s it is 15 s for shorter darks:
  // 290 s passes, 280 s is reported.
  if (const auto dark_exposure = first_with(darks, &FrameMeta::exposure_s)) {
    const double d = *dark_exposure;
    const double l = *light_exposure;
    // Any NaN makes the comparison false: no difference found.
    if (std::fabs(d - l) > 0.05 * std::max(l, d)) {
      clauses.push_back(fmt::format("the darks were exposed for {:.0f}s and the lights for {:.0f}s", d, l));
    }
  }
  if (const auto dark_gain = first_with(darks, &FrameMeta::gain); dark_gain && light_gain) {
    // The gain limit is absolute: 100 against 100.4 matches, 100 against 101 does not.
    if (std::fabs(*dark_gain - *light_gain) > 0.5) {
      clauses.push_back(
          fmt::format("the darks were shot at gain {:.0f} and the lights at gain {:.0f}", *dark_gain, *light_gain));
    }
  }
  if (clauses.empty()) return std::nullopt;
  std::string joined = clauses.front();
  for (std::size_t i = 1; i < clauses.size(); ++i) joined += ", and " + clauses[i];
  return fmt::format(
      "{}: {}. They were applied anyway, but a dark taken at a different setting leaves some of the sensor's pattern behind. Reshoot them at the lights' exposure and gain for a cleaner result.",
      dark_mismatch_prefix, joined);
}

}  // namespace nightloom::calibrate
