/*
 * Tells the user's job which finishing step a render has reached and, when environment variables
 * ask for it, describes the picture at that point. Control runs through stage_checkpoint: the
 * readable name goes to the job in a thread-local slot, then the statistics, dump and probe steps
 * each look up their own variable and drop out when it is absent or unusable. The picture is only
 * read. StageReporterScope fills the slot; nested scopes have to end in reverse order on the
 * thread that made them, because the destructor writes to the slot of the thread it runs on.
 */
#include "pipeline/finish/stage_checkpoint.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "crash/crash.hpp"
#include "engine/stars/stars.hpp"
#include "imagebuf/stats.hpp"
#include "lib/machine.hpp"
#include "pipeline/finish/render_progress.hpp"
#include "util/unicode.hpp"

namespace nightloom::pipeline {
namespace {

struct StageName {
  std::string_view label;
  std::string_view name;
};

// Several labels share one name ("green", "skygreen" and "magenta" are all "colour cast"), so a
// name cannot be turned back into its label. The count must follow the rows: too small does not
// compile, too large leaves empty rows that would match an empty label.
constexpr std::array<StageName, 17> STAGE_NAMES = {{
    {"pre_single", "noise"},
    {"single", "noise"},
    {"start", "the stretch"},
    {"halo", "star halos"},
    {"tighten", "star cores"},
    {"enhance", "detail"},
    {"reduce", "star size"},
    {"starsat", "star colour"},
    {"green", "colour cast"},
    {"neutralize", "sky colour"},
    {"skygreen", "colour cast"},
    {"wchroma", "colour noise"},
    {"magenta", "colour cast"},
    {"nbstars", "narrowband stars"},
    {"saturation", "colour"},
    {"blackpoint", "the black point"},
    {"faintlift", "faint nebula"},
}};

// The job a render on this thread posts to (see the header for why it is per thread).
thread_local std::shared_ptr<Job> tl_stage_reporter;

// Process-wide: concurrent renders must never pick the same dump name.
std::atomic<std::uint64_t> g_dump_counter{0};

/// A variable's value when present and UTF-8.
std::optional<std::string_view> checkpoint_env_text(const char* name) {
  // The returned view points into the process environment, not at a copy, so it must not be kept
  // across a change to that variable. A variable set to an empty text still counts as present.
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  const std::string_view s(v);
  if (!crash::is_valid_utf8(s)) return std::nullopt;
  return s;
}

/// Unicode White_Space.
bool is_unicode_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

/// Byte length of the UTF-8 sequence that starts with `lead`.
std::size_t utf8_length(unsigned char lead) noexcept {
  // Only right for a lead byte of valid UTF-8: 0xC2 >> 5 is 6, so two bytes; 0xE3 >> 4 is 0xE, so
  // three. Whatever matches no test, a continuation byte included, counts as four.
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  return 4;
}

/// `s` without leading and trailing Unicode white space (`s` is valid UTF-8).
std::string_view trim_unicode(std::string_view s) {
  while (!s.empty()) {
    // The length is capped at what is left because remove_prefix beyond the end is undefined.
    const std::size_t n = std::min(utf8_length(static_cast<unsigned char>(s.front())), s.size());
    const auto cps = unicode::decode_utf8(s.substr(0, n));
    if (cps.size() != 1 || !is_unicode_space(cps[0])) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Walks back over continuation bytes (10xxxxxx) to the lead byte, so a whole character is
    // tested and removed. U+3000 is E3 80 80: start moves back two bytes from the last one.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const auto cps = unicode::decode_utf8(s.substr(start));
    if (cps.size() != 1 || !is_unicode_space(cps[0])) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

/// "+"? digits, nothing else; none on overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(ch - '0');
    // Tests before multiplying, as unsigned overflow would wrap silently. With v =
    // 1844674407370955161, the digit 5 still passes and gives UINT64_MAX, while 6 lowers the limit
    // to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

/// Element `index` (at most the last) of ascending values, 0 when empty.
float sorted_at(const std::vector<float>& sorted, std::size_t index) {
  return sorted.empty() ? 0.0f : sorted[std::min(index, sorted.size() - 1)];
}

void post_stage_name(std::string_view label) {
  // Progress moves before the job is looked up, so a render without a reporter still advances it.
  reach_render_checkpoint(label);
  const std::shared_ptr<Job> job = tl_stage_reporter;
  if (!job) return;
  set_job_message(*job, stage_name(label));
}

void dump(const ImageBuf& picture, std::string_view label) {
  const auto folder = checkpoint_env_text("NIGHTLOOM_DIAG_DUMP");
  if (!folder) return;
  // Without this variable every label is dumped. A list that is present but empty holds no named
  // label, so it stops the dumps of all of them.
  if (const auto only = checkpoint_env_text("NIGHTLOOM_DIAG_DUMP_STAGES");
      only && !list_holds(*only, label))
    return;
  // Taken after the filters, so the numbers count dumps and not checkpoints. Relaxed order is
  // enough, since only the uniqueness of the number matters.
  const std::uint64_t c = g_dump_counter.fetch_add(1, std::memory_order_relaxed);
  const std::filesystem::path path = std::filesystem::path(std::string(*folder)) / dump_file_name(c, label, picture);
  // The counter starts at 0 in each process, so a later run into the same folder overwrites files
  // of equal name. The folder is not created here; if it is missing, the open fails and the dump
  // is dropped.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return;  // a diagnostic dump that cannot be written is dropped
  // Samples are written as the machine holds them: every supported target is little-endian.
  static_assert(std::endian::native == std::endian::little);
  // Raw samples without a header: a reader learns the dimensions from the file name alone.
  out.write(reinterpret_cast<const char*>(picture.data.data()),
            static_cast<std::streamsize>(picture.data.size() * sizeof(float)));
}

void probe(const ImageBuf& picture, std::string_view label) {
  const auto text = checkpoint_env_text("NIGHTLOOM_DIAG_PROBE");
  if (!text) return;
  const auto xy = parse_probe(*text);
  if (!xy) return;
  if (const auto w = checkpoint_env_text("NIGHTLOOM_DIAG_PROBE_W")) {
    // A width that does not parse, for example one with a space before it, is ignored, and the
    // probe then applies at every width.
    if (const auto width = parse_unsigned(*w); width && *width != picture.width) return;
  }
  const auto [x, y] = *xy;
  if (picture.channels < 3 || x >= picture.width || y >= picture.height) return;
  std::fputs(fmt::format("probe {:>12}: R {:.4f} G {:.4f} B {:.4f}\n", label, picture.at(0, x, y),
                         picture.at(1, x, y), picture.at(2, x, y))
                 .c_str(),
             stderr);
}

}  // namespace

std::string_view stage_name(std::string_view label) noexcept {
  for (const auto& e : STAGE_NAMES)
    if (e.label == label) return e.name;
  return "finishing";
}

std::shared_ptr<Job> stage_reporter() noexcept { return tl_stage_reporter; }

// The exchange installs the new job and keeps the old one in a single step. A null job is allowed
// and silences the messages while the scope lives.
StageReporterScope::StageReporterScope(std::shared_ptr<Job> job) noexcept
    : previous_(std::exchange(tl_stage_reporter, std::move(job))) {}

StageReporterScope::~StageReporterScope() { tl_stage_reporter = std::move(previous_); }

// Splits at each comma and tests the pieces in turn, so " halo , green" holds "green". A trailing
// comma, or an empty list, gives one empty entry, which matches only an empty label.
bool list_holds(std::string_view list, std::string_view label) {
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = list.find(',', start);
    const std::string_view entry = list.substr(start, comma == std::string_view::npos ? list.npos : comma - start);
    if (trim_unicode(entry) == label) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

bool stage_skipped(std::string_view label) {
  const auto list = checkpoint_env_text("NIGHTLOOM_DIAG_SKIP");
  return list && list_holds(*list, label);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_probe(std::string_view text) {
  // Only the first comma separates: "3,4,5" leaves "4,5" for y, which parse_unsigned refuses.
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const auto x = parse_unsigned(trim_unicode(text.substr(0, comma)));
  const auto y = parse_unsigned(trim_unicode(text.substr(comma + 1)));
  if (!x || !y) return std::nullopt;
  return std::pair{*x, *y};
}

std::string dump_file_name(std::uint64_t counter, std::string_view label, const ImageBuf& picture) {
  // Three digits is a minimum: counter 7 gives "007_green_800x600x3.f32", and from 1000 on the
  // number grows wider, so names no longer sort in dump order.
  return fmt::format("{:03}_{}_{}x{}x{}.f32", counter, label, picture.width, picture.height, picture.channels);
}

std::optional<std::string> stats_line(const ImageBuf& picture, std::string_view label) {
  if (picture.channels < 3) return std::nullopt;
  const float r = imagebuf::plane_percentile80(picture, 0);
  const float g = imagebuf::plane_percentile80(picture, 1);
  const float b = imagebuf::plane_percentile80(picture, 2);

  const std::vector<float> lum = imagebuf::luminance(picture);
  std::vector<float> sample;
  sample.reserve(lum.size() / 7 + 1);
  // Every seventh value is enough for the percentiles. Non-finite values are left out because a
  // NaN would break the ordering std::sort relies on.
  for (std::size_t i = 0; i < lum.size(); i += 7)
    if (std::isfinite(lum[i])) sample.push_back(lum[i]);
  std::sort(sample.begin(), sample.end());
  const std::size_t nb = sample.size();
  // With 1000 samples these are elements 50, 200 and 500 of the sorted list; without samples all
  // three are 0.
  const float p5 = sorted_at(sample, nb / 20), p20 = sorted_at(sample, nb / 5), p50 = sorted_at(sample, nb / 2);

  // Neighbour differences in the darker half: the sky's pixel-to-pixel noise.
  std::vector<float> diffs;
  const std::size_t n = lum.size(), w = picture.width;
  for (std::size_t i = 0; i + 1 < n; i += 3) {
    // Skips the last pixel of a row, whose successor lies on the next row (index 99 at width 100).
    // The zero-width test must come before the modulo, and the negated comparison also drops a NaN
    // luminance.
    if (w == 0 || (i + 1) % w == 0 || !(lum[i] < p50)) continue;
    const float d = std::fabs(lum[i + 1] - lum[i]);
    if (std::isfinite(d)) diffs.push_back(d);
  }
  float grain = 0.0f;
  // 1.4826 turns a median absolute deviation into a standard deviation for normal noise; the root
  // of 2 is there because a difference carries the noise of two pixels. A median difference of
  // 0.001 gives a grain of about 0.00105.
  if (!diffs.empty()) grain = 1.4826f * stats::upper_median(diffs) / std::sqrt(2.0f);

  const stars::StarDetectOptions opts{5, 900, 40000, 1500, 64, 5.0f, 0.985f, 30.0f, false};
  const stars::StarList found = stars::detect_stars(lum, picture.width, picture.height, opts);
  std::vector<float> ecc;
  ecc.reserve(found.stars.size());
  for (const auto& s : found.stars) ecc.push_back(s.eccentricity);
  std::sort(ecc.begin(), ecc.end());
  const float ecc_median = sorted_at(ecc, ecc.size() / 2);

  const MemoryStatus mem = read_memory_status();
  // Whole decimal megabytes, rounded down; a reading the system does not give prints as 0.
  const std::uint64_t rss = mem.resident_bytes.value_or(0) / 1000000;
  const std::uint64_t peak = mem.peak_resident_bytes.value_or(0) / 1000000;
  return fmt::format(
      "stats {:>12} w {}: R-G {:+.5f} B-G {:+.5f} G {:.4f} grain {:.5f} lum p5 {:.4f} p20 {:.4f} p50 {:.4f} "
      "stars {} ecc {:.2f} mem {} MB peak {} MB\n",
      label, picture.width, r - g, b - g, g, grain, p5, p20, p50, found.stars.size(), ecc_median, rss, peak);
}

void stage_checkpoint(const ImageBuf& picture, std::string_view label) {
  post_stage_name(label);
  // Presence alone counts, so the value "0" turns the statistics on as well.
  if (checkpoint_env_text("NIGHTLOOM_DIAG_STATS")) {
    if (const auto line = stats_line(picture, label)) std::fputs(line->c_str(), stderr);
  }
  dump(picture, label);
  probe(picture, label);
}

}  // namespace nightloom::pipeline
