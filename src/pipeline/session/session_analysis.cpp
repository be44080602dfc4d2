/*
 * Turns a list of dropped paths into one session record: which light frames are usable, how each
 * is graded, what was photographed, how it was captured and what the user should be told. Control
 * runs through analyze_session in numbered steps, and the functions above it are its parts. The
 * paths of the lights and their analyses are parallel arrays, so an index into one is an index
 * into the other, and a frame set aside after step 8 stays in place with a reason. Light reads run
 * in parallel under a gate that bounds memory; the steps between them run in order because each
 * relies on the results before it.
 */
#include "pipeline/session/session_analysis.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fmt/format.h>
#include <mutex>

#include <tbb/task_arena.h>

#include "engine/analysis/target_identification.hpp"
#include "engine/narrowband/dualband_detect.hpp"
#include "engine/nightscape/nightscape.hpp"
#include "engine/pixels/blur.hpp"
#include "imagebuf/imagebuf.hpp"
#include "imagebuf/loader.hpp"
#include "pipeline/session/calibrate.hpp"
#include "pipeline/session/filter_names.hpp"
#include "pipeline/session/fixed_streaks.hpp"
#include "leftout/left_out.hpp"
#include "lib/memory_budget.hpp"
#include "lib/picture_admission.hpp"
#include "pipeline/session/quality.hpp"
#include "pipeline/session/session_description.hpp"
#include "pipeline/session/session_gathering.hpp"
#include "pipeline/session/still_checks.hpp"
#include "util/parallel.hpp"
#include "util/uuid.hpp"
#include "engine/analysis/capture_words.hpp"
#include "util/text.hpp"

namespace nightloom::pipeline {
namespace fs = std::filesystem;
namespace {

// Marks a frame skipped by a cancel. Code that counts or lists unreadable files compares against
// this text, so a cancelled frame is not reported as a broken one.
constexpr std::string_view cancelled_error = "cancelled";

using capture_class::ascii_lower;

std::string_view trim_space(std::string_view s) { return text::trim(s); }

const char* plural_s(std::size_t n) { return n == 1 ? "" : "s"; }
const char* was_were(std::size_t n) { return n == 1 ? "was" : "were"; }

// Gives a later load the same white point as the reading pass: the session's fixed one where the
// frames disagreed, otherwise the automatic choice.
WhitePointHint hint_for(std::optional<float> white) {
  return white ? WhitePointHint::fixed(*white) : WhitePointHint::automatic();
}

// Adds one to the counter that the member pointer selects, and does nothing without a trace.
// Relaxed order is enough because the counters are tallies and no other data is published through
// them.
void count(std::atomic<std::uint64_t> AnalysisTrace::*member, AnalysisTrace* trace) {
  if (trace) (trace->*member).fetch_add(1, std::memory_order_relaxed);
}

/// Holds the light reads of one parallel loop to what fits. Each read runs
/// under an account of its own beside the job's; when its reader has
/// weighed the picture, the read reserves what it holds
/// (`measure_frame_cost_bytes`), not the picture's whole road, and gives it
/// back when it ends. A read that does not fit beside what is held waits
/// until another of the loop's reads ends; with none in flight it is
/// refused with the ledger's sentence. Only one read at a time waits to be
/// admitted (the others have not opened their files), so the reads held
/// back hold one header, or one raw file's bytes, between them.
///
/// A read runs isolated: a thread that waits on its inner loops takes no
/// other read of the loop, so a read that waits for admission never sits
/// on the stack of one in flight, and those in flight always end.
class ReadGate {
 public:
  ReadGate(JobMemory* job, AnalysisTrace* trace) : job_(job), trace_(trace) {}

  /// read() (one `measure_frame`) under the gate; straight through on a
  /// thread without a job's account, judged against the limit alone.
  template <class Read>
  FrameAnalysis run(Read&& read) {
    if (job_ == nullptr) return read();
    {
      // Takes the single admission slot. Reads queue here before they open a file, and the slot is
      // freed either in admit(), once the reservation succeeds, or in end(), when the read
      // finishes without having been admitted.
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !pending_; });
      pending_ = true;
    }
    OneRead one(*this);
    // Declared after the read's state and before the admission scope, so on leaving, the scope is
    // undone first, then end() runs while the account still exists. Being a destructor, it also
    // runs when read() throws, which keeps the slot from staying taken.
    const struct Ending {
      ReadGate& gate;
      OneRead& one;
      ~Ending() { gate.end(one); }
    } ending{*this, one};
    const PictureAdmissionScope scope(one);
    return tbb::this_task_arena::isolate([&] { return read(); });
  }

 private:
  struct OneRead;

  /// The read's reservation is given back before a waiting read tries again.
  void end(OneRead& one) noexcept {
    one.account.reset();
    {
      const std::lock_guard lock(mutex_);
      // An admitted read already passed the slot on in admit(), so it only lowers the count in
      // flight. One that was refused, or failed before its picture was weighed, still holds the
      // slot and must free it here or the reads queued in run() would wait forever.
      if (one.admitted) {
        --in_flight_;
      } else {
        pending_ = false;
      }
      ++ended_;
    }
    // Two kinds of waiter share this condition variable: reads queued for the slot and the one
    // waiting for memory. Waking a single thread could pick the wrong kind, so all are woken.
    changed_.notify_all();
  }

  struct OneRead final : PictureAdmission {
    explicit OneRead(ReadGate& g) : gate(g), account(std::in_place, g.job_->ledger()) {}
    std::expected<void, std::string> admit(const PictureShape& shape) override {
      // The cost is worked out from the picture's shape once, and the loop below retries the same
      // reservation until it fits or nothing is left to wait for.
      const std::uint64_t cost = measure_frame_cost_bytes(shape);
      // A second picture within the same read (a reader that weighs twice)
      // raises its reservation without waiting: a read in flight never
      // waits for another.
      if (admitted) return gate.job_->ledger().reserve(*account, shape.width, shape.height, cost);
      for (;;) {
        std::uint64_t seen = 0;
        {
          const std::lock_guard lock(gate.mutex_);
          // The count of ended reads is taken before trying to reserve. If a read ends between a
          // failed try and the wait below, the count already differs, so the wait returns at once
          // and the freed memory is not missed.
          seen = gate.ended_;
        }
        auto reserved = gate.job_->ledger().reserve(*account, shape.width, shape.height, cost);
        std::unique_lock lock(gate.mutex_);
        if (reserved) {
          // From here the read counts as in flight and the slot is open, so the next queued read
          // can start while this one decodes. All three fields change under the mutex, so no
          // thread sees the read as both pending and in flight.
          admitted = true;
          gate.pending_ = false;
          ++gate.in_flight_;
          if (gate.trace_) {
            auto& peak = gate.trace_->peak_reads_in_flight;
            // The load and the store are separate operations, which works because the reads of
            // this gate update the peak while holding its mutex.
            peak.store(std::max<std::uint64_t>(peak.load(std::memory_order_relaxed), gate.in_flight_),
                       std::memory_order_relaxed);
          }
          lock.unlock();
          gate.changed_.notify_all();
          return {};
        }
        // Nothing ended during the try and nothing is in flight, so no memory of this loop can be
        // released by waiting. The ledger's refusal is returned as the final answer; the slot
        // stays taken until end() clears it.
        if (gate.ended_ == seen && gate.in_flight_ == 0) return reserved;
        gate.changed_.wait(lock, [&] { return gate.ended_ != seen; });
      }
    }
    ReadGate& gate;
    std::optional<JobMemory> account;  ///< current on the read's thread while it lives
    bool admitted = false;
  };

  JobMemory* job_;
  AnalysisTrace* trace_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t in_flight_ = 0;   ///< reads admitted and not yet ended
  bool pending_ = false;        ///< a read has started and is not yet admitted
  std::uint64_t ended_ = 0;     ///< reads ended so far
};

/// The session's name: the first dropped path's own name when it is a
/// folder, else the name of the folder holding it, else "Session".
std::string session_name(const std::vector<std::string>& dropped) {
  if (dropped.empty()) return "Session";
  fs::path p(dropped.front());
  // A path with a trailing separator has an empty last part, so "/data/m31/" is first reduced to
  // "/data/m31". Without this, the name of a dropped folder would come out empty.
  if (!p.has_filename() && p.has_parent_path()) p = p.parent_path();
  std::error_code ec;
  // The error code form does not throw; a path that can't be examined counts as not a folder and
  // the name of its parent is used. A file "/data/m31/a.fit" therefore gives "m31".
  const fs::path named = fs::is_directory(p, ec) ? p : p.parent_path();
  std::string name = lossy_utf8(named.filename().string());
  return name.empty() ? std::string("Session") : name;
}

/// Step 14's grading: one call per filter group when there are several.
std::vector<quality::FrameGrade> grade_usable(std::span<const FrameAnalysis> analyses,
                                              std::span<const std::size_t> usable,
                                              bool use_stars) {
  // Positions in this list, in the groups and in the returned grades all count along the usable
  // list, not along all analyses. The caller relies on grade k belonging to frame usable[k].
  std::vector<FrameMetrics> metrics;
  metrics.reserve(usable.size());
  for (const std::size_t i : usable) metrics.push_back(analyses[i].metrics);
  std::map<std::string, std::vector<std::size_t>> groups;  // "" for no filter
  for (std::size_t k = 0; k < usable.size(); ++k) {
    // Frames without a filter form a group of their own under the empty name, so a session of 20
    // "Ha" frames and 5 unnamed ones is graded as two groups.
    groups[trimmed_filter(analyses[usable[k]].meta).value_or(std::string())].push_back(k);
  }
  if (groups.size() < 2) return quality::grade_frame(metrics, use_stars);
  std::vector<quality::FrameGrade> grades(usable.size());
  for (const auto& [name, members] : groups) {
    std::vector<FrameMetrics> part;
    part.reserve(members.size());
    for (const std::size_t k : members) part.push_back(metrics[k]);
    auto graded = quality::grade_frame(part, use_stars);
    // Each group is graded as a list of its own, then its grades are put back at the positions its
    // members had, which restores the order of the usable list.
    for (std::size_t j = 0; j < members.size(); ++j) grades[members[j]] = std::move(graded[j]);
  }
  return grades;
}

}  // namespace

// ---------------------------------------------------------------------------

std::optional<std::string> trimmed_filter(const FrameMeta& meta) {
  // A missing filter and one made of blanks both come back as no value, so callers have a single
  // case for "no filter" and the names they count carry no stray spaces.
  if (!meta.filter) return std::nullopt;
  const std::string_view t = trim_space(*meta.filter);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::vector<FrameAnalysis> read_frames(const std::vector<std::string>& paths, Job& job,
                                       AnalysisTrace* trace) {
  // One slot per path is made up front. Each task writes only its own slot, so the results need no
  // lock and keep the order of the paths.
  std::vector<FrameAnalysis> out(paths.size());
  std::atomic<std::uint64_t> finished{0};
  const std::uint64_t total = std::max<std::uint64_t>(paths.size(), 1);
  ReadGate gate(JobMemory::current(), trace);
  par::for_each_index(paths.size(), [&](std::size_t i) {
    // The flag is checked once per frame before it is read. Frames reached after a cancel are
    // marked and skipped, which lets the loop run out quickly while those already being read
    // finish.
    if (job.is_cancelled()) {
      out[i].error = std::string(cancelled_error);
    } else {
      count(&AnalysisTrace::light_reads, trace);
      out[i] = gate.run([&] { return measure_frame(paths[i], std::nullopt); });
    }
    const std::uint64_t done = finished.fetch_add(1, std::memory_order_acq_rel) + 1;
    {
      const std::lock_guard lock(job.status_mutex);
      // Tasks can reach this lock out of order: the one that counted 6 may arrive before the one
      // that counted 5. Taking the larger value keeps the shown count from going backwards.
      job.status.files_processed = std::max(job.status.files_processed, done);
      job.status.total_files = total;
    }
    set_job_progress(job, std::min(static_cast<float>(done) / static_cast<float>(total), 1.0f));
  });
  return out;
}

bool is_derived_product(std::string_view file_name, const std::optional<std::string>& filter) {
  const std::string name = ascii_lower(file_name);
  // Matching is on the lower-cased name, and the first three patterns must stand at its start
  // while "_thumbnail" may be anywhere in it.
  if (name.starts_with("starless_") || name.starts_with("starmask_") ||
      name.starts_with("unsaved star recomposition") || name.contains("_thumbnail")) {
    return true;
  }
  if (!filter) return false;
  const std::string f = ascii_lower(trim_space(*filter));
  // Some products show only in the filter field. The word must be the whole filter or follow a
  // separator at its end: "Ha_starless" and "starmask" match, "nostarless" does not.
  for (const std::string_view word : {"starless", "starmask"}) {
    if (f == word) return true;
    for (const char sep : {'_', '-'}) {
      if (f.ends_with(std::string(1, sep) + std::string(word))) return true;
    }
  }
  return false;
}

BitDepthCandidates bit_depth_candidates(std::span<const FrameAnalysis> analyses) {
  BitDepthCandidates all;
  std::vector<std::size_t> not_still;
  for (std::size_t i = 0; i < analyses.size(); ++i) {
    const auto& a = analyses[i];
    // Lists frames whose full scale can be compared: readable, with a finite value of at least
    // 255. The test is written as a negated comparison, and the functions that use this list
    // dereference the full scale without checking it again.
    if (!a.readable() || !a.meta.full_scale) continue;
    const float fs = *a.meta.full_scale;
    if (!std::isfinite(fs) || !(fs >= 255.0f)) continue;
    all.indices.push_back(i);
    if (frame_format_of(a.meta.path) != FrameFormat::Image) not_still.push_back(i);
  }
  // When at least one candidate is not in an ordinary image format, only those decide the white
  // point and the still images are left out of the comparison. The false tells
  // harmonised_white_point that the list is not made of stills alone.
  if (!not_still.empty()) return {std::move(not_still), false};
  return all;
}

std::optional<float> harmonised_white_point(std::span<const FrameAnalysis> analyses,
                                            const BitDepthCandidates& candidates) {
  if (candidates.indices.empty()) return std::nullopt;
  float target = *analyses[candidates.indices.front()].meta.full_scale;
  for (const std::size_t i : candidates.indices) {
    const float fs = *analyses[i].meta.full_scale;
    // Stills take the largest full scale and other frames the smallest. Stills at 255 and 65535
    // give 65535; camera frames at 4095 and 65535 give 4095.
    target = candidates.all_still ? std::max(target, fs) : std::min(target, fs);
  }
  // An answer is given only if some candidate lies at least half a unit from the target. An empty
  // result means that the candidates already agree and nothing has to be read again.
  const bool differs = std::ranges::any_of(candidates.indices, [&](std::size_t i) {
    return std::fabs(*analyses[i].meta.full_scale - target) >= 0.5f;
  });
  return differs ? std::optional<float>(target) : std::nullopt;
}

std::vector<std::pair<std::size_t, FrameAnalysis>> reread_frames(
    const std::vector<std::string>& paths, std::span<const std::size_t> indices, float white,
    AnalysisTrace* trace) {
  // Each result carries its index in the full list, since slot k follows the shorter list of
  // frames to re-read. The caller uses that index to replace the earlier analysis.
  std::vector<std::pair<std::size_t, FrameAnalysis>> out(indices.size());
  ReadGate gate(JobMemory::current(), trace);
  par::for_each_index(indices.size(), [&](std::size_t k) {
    count(&AnalysisTrace::bit_depth_rereads, trace);
    out[k] = {indices[k], gate.run([&] { return measure_frame(paths[indices[k]], white); })};
  });
  return out;
}

bool looks_like_scope_stack(std::uint64_t width, std::uint64_t height, std::uint64_t session_width,
                            std::uint64_t session_height, std::string_view file_name) {
  // Without a session size there is nothing to compare with, and the divisions below would be by
  // zero.
  if (session_width == 0 || session_height == 0) return false;
  if (width == session_width && height == session_height) return false;
  const float rx = static_cast<float>(width) / static_cast<float>(session_width);
  const float ry = static_cast<float>(height) / static_cast<float>(session_height);
  // Both sides must be about twice the session's, within 7.5 percent. In a 1920x1080 session,
  // 3840x2160 gives ratios of 2.0 and matches; 3840x1080 does not, as its height ratio is 1.0.
  if (rx >= 1.85f && rx <= 2.15f && ry >= 1.85f && ry <= 2.15f) return true;
  // Any other differing size is judged by the name alone. A file of the session's own size never
  // gets here, so "stacked" in its name does not exclude it.
  return ascii_lower(file_name).contains("stacked");
}

std::pair<std::uint64_t, std::uint64_t> session_size(std::span<const FrameAnalysis> analyses) {
  // Sizes in order of first appearance with their counts; the first of the
  // most common wins.
  std::vector<std::pair<std::pair<std::uint64_t, std::uint64_t>, std::size_t>> seen;
  for (const auto& a : analyses) {
    if (!a.readable()) continue;
    const std::pair size{a.meta.width, a.meta.height};
    auto it = std::ranges::find_if(seen, [&](const auto& e) { return e.first == size; });
    if (it == seen.end()) {
      seen.push_back({size, 1});
    } else {
      ++it->second;
    }
  }
  std::pair<std::uint64_t, std::uint64_t> best{0, 0};
  std::size_t best_count = 0;
  for (const auto& [size, n] : seen) {
    // The strict comparison lets the size seen first win a tie. With no readable frame the result
    // stays 0x0, which looks_like_scope_stack treats as unknown.
    if (n > best_count) {
      best = size;
      best_count = n;
    }
  }
  return best;
}

std::vector<std::string> unreadable_summaries(std::span<const FrameAnalysis> analyses,
                                              std::span<const std::string> paths,
                                              std::size_t max_count) {
  std::vector<std::string> out;
  // Stops at max_count entries, so the list may be shorter than the number of failures;
  // unreadable_warning is given the full count to tell the difference. The paths must run parallel
  // to the analyses.
  for (std::size_t i = 0; i < analyses.size() && out.size() < max_count; ++i) {
    const auto& e = analyses[i].error;
    if (!e || *e == cancelled_error) continue;
    out.push_back(fmt::format("{} ({})", path_file_name(paths[i]), *e));
  }
  return out;
}

std::vector<FrameMeta> read_dark_headers(const std::vector<std::string>& darks) {
  // Headers are read in parallel into optional slots and then packed in order. Darks whose header
  // can't be read are dropped, so positions in the result do not match positions in the input.
  std::vector<std::optional<FrameMeta>> found(darks.size());
  par::for_each_index(darks.size(), [&](std::size_t i) {
    if (auto meta = read_frame_info(darks[i])) found[i] = std::move(*meta);
  });
  std::vector<FrameMeta> out;
  for (auto& m : found) {
    if (m) out.push_back(std::move(*m));
  }
  return out;
}

std::vector<stars::StarRecord> stars_away_from_defects(
    std::span<const stars::StarRecord> found, std::span<const fixedpattern::Defect> defects) {
  std::vector<stars::StarRecord> kept;
  kept.reserve(found.size());
  for (const auto& s : found) {
    // The first two elements of a defect are its x and y. A star exactly 4 pixels away still
    // counts as near and is dropped.
    const bool near = std::ranges::any_of(defects, [&](const fixedpattern::Defect& d) {
      const float dx = s.x - d[0];
      const float dy = s.y - d[1];
      return std::sqrt(dx * dx + dy * dy) <= 4.0f;
    });
    if (!near) kept.push_back(s);
  }
  return kept;
}

std::vector<stars::StarRecord> stars_clear_of_defects(const ImageBuf& image,
                                                      std::span<const fixedpattern::Defect> defects) {
  // Works on a copy, so the caller's picture keeps its pixels. The order matters: defects are
  // repaired before the blur, which would otherwise spread each one into a star-like spot.
  ImageBuf repaired = image.clone();
  fixedpattern::remove_fixed_pattern(repaired, defects);
  const std::vector<float> lum = imagebuf::luminance(repaired);
  const std::vector<float> blurred =
      planetary::gaussian_blur(lum, repaired.width, repaired.height, 3.0f);
  stars::StarDetectOptions o = frame_detect_options(false);
  o.min_pixels = 12;
  stars::StarList found = stars::detect_stars(blurred, repaired.width, repaired.height, o);
  // Detections close to a defect are dropped even after the repair, so that whatever a repair
  // leaves behind is not counted as a star.
  return stars_away_from_defects(found.stars, defects);
}

std::string derived_products_warning(std::size_t removed) {
  if (removed == 1) {
    return "1 file made from the frames by another program was left out (a starless or star "
           "mask image, a star recomposition or a thumbnail): it is not a raw frame.";
  }
  return fmt::format(
      "{} files made from the frames by another program were left out (starless and star mask "
      "images, star recompositions, thumbnails): they are not raw frames.",
      removed);
}

std::string bit_depth_warning(std::size_t reread, float white) {
  // Recovers the bit count from the largest value: 4095 gives log2(4096) = 12 and 65535 gives 16.
  // Adding one turns the largest value into a power of two, and rounding absorbs small deviations.
  long bits = std::lround(std::log2(static_cast<double>(white) + 1.0));
  bits = std::clamp(bits, 1L, 32L);
  return fmt::format(
      "{} frame{} were read at a different bit depth from the rest of the session and {} "
      "re-read at {}-bit.",
      reread, plural_s(reread), was_were(reread), bits);
}

std::string size_warning(std::size_t mismatched) {
  return fmt::format("{} frame{} had a different size to the rest of the session and {} excluded.",
                     mismatched, plural_s(mismatched), was_were(mismatched));
}

std::string unreadable_warning(std::size_t count, std::span<const std::string> listed) {
  std::string list;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (i) list += "; ";
    list += listed[i];
  }
  // The ending ", and others" appears only when there are more failures than listed names: 5
  // failures with 3 listed get it, 3 with 3 do not.
  return fmt::format("{} file{} could not be read and {} skipped: {}{}", count, plural_s(count),
                     was_were(count), list, count > listed.size() ? ", and others" : "");
}

std::string stray_filter_warning(std::size_t left_out, std::span<const std::string> filters,
                                 std::string_view dominant) {
  std::string list;
  for (std::size_t i = 0; i < filters.size(); ++i) {
    if (i) list += ", ";
    list += filters[i];
  }
  return fmt::format(
      "{} frame{} through {} {} left out: the session is {}. A frame or two through another "
      "filter is usually from another night or target; shoot a full set to use it as a channel.",
      left_out, plural_s(left_out), list, was_were(left_out), dominant);
}

std::optional<std::string> several_filters_warning(const std::map<std::string, std::size_t>& census) {
  if (census.size() < 2) return std::nullopt;
  std::vector<std::pair<std::string, std::size_t>> entries(census.begin(), census.end());
  // The largest group comes first. The map hands the names over sorted and the stable sort keeps
  // that order for equal counts, so the same census gives the same sentence.
  std::ranges::stable_sort(entries, [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string list;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) list += ", ";
    list += fmt::format("{} ({})", entries[i].first, entries[i].second);
  }
  return fmt::format(
      "These frames were taken through {} different filters: {}. Each one will be stacked "
      "separately and the results combined into colour, which takes longer than an ordinary "
      "session but is the only way these frames make an image.",
      entries.size(), list);
}

// ---------------------------------------------------------------------------

std::expected<Session, AnalysisCancelled> analyze_session(const std::vector<std::string>& paths,
                                                          Job& job, AnalysisTrace* trace) {
  // Steps 1 to 4: the files by role. The walks stop at their bound and at
  // a cancel; a dropped path that gave nothing is named with the reason.
  WalkGuard guard(kWalkEntryLimit, [&job] { return job.is_cancelled(); });
  GatheredFiles files = gather_files(paths, guard);
  // A cancelled walk leaves an incomplete list of files, which must not be analysed as if it were
  // the whole session.
  if (guard.cancelled()) return std::unexpected(AnalysisCancelled{});
  std::vector<std::string> drop_warnings;
  {
    const auto empty = paths_without_frames(paths, files, guard);
    if (auto w = paths_without_frames_warning(empty, paths.empty())) drop_warnings.push_back(std::move(*w));
  }
  const std::uint64_t working_removed = remove_working_files(files.lights);
  sort_gathered_by_header(files);
  add_calibration_folders(files, guard);
  if (guard.cancelled()) return std::unexpected(AnalysisCancelled{});
  // Asked for only after the calibration folders have been searched too, because both walks share
  // this guard and either may reach the limit.
  if (auto w = guard.bound_sentence()) drop_warnings.push_back(std::move(*w));

  // Step 5.
  set_job_stage(job, JobStage::analyzing);
  {
    const std::lock_guard lock(job.status_mutex);
    // The counter must go back to zero here, since read_frames only ever raises it and a larger
    // value from earlier would hide the progress of this pass.
    job.status.files_processed = 0;
    job.status.total_files = files.lights.size();
  }

  // Steps 6 and 7.
  std::vector<FrameAnalysis> analyses = read_frames(files.lights, job, trace);
  // Past this point the analyses may hold frames marked as cancelled, so the result is given up
  // before any step draws conclusions from it.
  if (job.is_cancelled()) return std::unexpected(AnalysisCancelled{});

  std::vector<std::string>& lights = files.lights;
  std::vector<std::string> warnings = std::move(drop_warnings);

  // Step 8: pictures made from the frames by other programs.
  {
    // Paths and analyses are filtered together to stay parallel. This has to happen before the
    // indices are used in later steps, because removing an entry shifts the ones after it.
    std::vector<std::string> kept_paths;
    std::vector<FrameAnalysis> kept;
    std::size_t removed = 0;
    for (std::size_t i = 0; i < lights.size(); ++i) {
      if (is_derived_product(path_file_name(lights[i]), analyses[i].meta.filter)) {
        ++removed;
        continue;
      }
      kept_paths.push_back(std::move(lights[i]));
      kept.push_back(std::move(analyses[i]));
    }
    lights = std::move(kept_paths);
    analyses = std::move(kept);
    if (removed > 0) warnings.push_back(derived_products_warning(removed));
    if (auto w = working_files_warning(working_removed)) warnings.push_back(std::move(*w));
  }

  // Step 9: one white point for the session.
  std::optional<float> fixed_white;
  {
    const BitDepthCandidates candidates = bit_depth_candidates(analyses);
    fixed_white = harmonised_white_point(analyses, candidates);
    if (fixed_white) {
      std::vector<std::size_t> differing;
      // Only frames away from the chosen white point are measured again. With a target of 4095, a
      // frame measured at 65535 is re-read at 4095, while those already at 4095 keep their
      // results.
      for (const std::size_t i : candidates.indices) {
        if (std::fabs(*analyses[i].meta.full_scale - *fixed_white) > 0.5f) differing.push_back(i);
      }
      auto reread = reread_frames(lights, differing, *fixed_white, trace);
      // A re-read replaces the whole analysis, including its error. A frame that fails this time
      // is therefore treated as unreadable by the steps below.
      for (auto& [i, a] : reread) analyses[i] = std::move(a);
      if (!differing.empty()) warnings.push_back(bit_depth_warning(differing.size(), *fixed_white));
    }
  }

  // Step 10: the session size.
  std::map<std::size_t, std::string> reasons;
  const auto [sw, sh] = session_size(analyses);
  std::uint64_t scope_stacks = 0;
  {
    std::size_t mismatched = 0;
    for (std::size_t i = 0; i < analyses.size(); ++i) {
      const auto& a = analyses[i];
      // Unreadable frames have no size to judge and are left to step 11. A telescope's own stack
      // gets its own reason and counter, so it does not add to the size warning.
      if (!a.readable() || (a.meta.width == sw && a.meta.height == sh)) continue;
      if (looks_like_scope_stack(a.meta.width, a.meta.height, sw, sh, a.meta.file_name)) {
        ++scope_stacks;
        reasons[i] = fmt::format("the telescope app's own stacked image ({}x{}), not a raw frame",
                                 a.meta.width, a.meta.height);
      } else {
        ++mismatched;
        reasons[i] = fmt::format("{}x{} does not match the session's {}x{}", a.meta.width,
                                 a.meta.height, sw, sh);
      }
    }
    if (mismatched > 0) warnings.push_back(size_warning(mismatched));
  }

  // Step 11: unreadable files.
  {
    std::size_t unreadable = 0;
    for (std::size_t i = 0; i < analyses.size(); ++i) {
      const auto& e = analyses[i].error;
      if (!e) continue;
      // Every error becomes the frame's reason, but cancelled frames are kept out of the count
      // used in the warning.
      reasons[i] = *e;
      if (*e != cancelled_error) ++unreadable;
    }
    if (unreadable > 0) {
      const auto listed = unreadable_summaries(analyses, lights, 3);
      warnings.push_back(unreadable_warning(unreadable, listed));
    }
  }

  // Step 12: usable frames, without a stray frame or two through another filter.
  std::vector<std::size_t> usable;
  {
    std::vector<std::size_t> candidates;
    std::map<std::string, std::size_t> census;
    for (std::size_t i = 0; i < analyses.size(); ++i) {
      const auto& a = analyses[i];
      if (!a.readable() || a.meta.width != sw || a.meta.height != sh) continue;
      candidates.push_back(i);
      if (auto f = trimmed_filter(a.meta)) ++census[*f];
    }
    std::string dominant;
    std::size_t dominant_count = 0;
    for (const auto& [name, n] : census) {
      // Names come in sorted order and the comparison is strict, so of two equally common filters
      // the alphabetically first is dominant.
      if (n > dominant_count) {
        dominant = name;
        dominant_count = n;
      }
    }
    std::vector<std::string> stray_filters;
    std::size_t left_out = 0;
    for (const std::size_t i : candidates) {
      const auto f = trimmed_filter(analyses[i].meta);
      // A frame is stray only if its filter has one or two frames and the dominant one has at
      // least ten. With 40 Ha and 2 OIII the two are left out; with 40 Ha and 3 OIII, or 9 Ha and
      // 2 OIII, everything stays. Frames without a filter name are not left out here.
      if (census.size() >= 2 && dominant_count >= 10 && f && census[*f] < 3) {
        ++left_out;
        if (std::ranges::find(stray_filters, *f) == stray_filters.end()) stray_filters.push_back(*f);
        reasons[i] = fmt::format("taken through {}, while the session is {}: left out", *f, dominant);
        continue;
      }
      usable.push_back(i);
    }
    if (left_out > 0) warnings.push_back(stray_filter_warning(left_out, stray_filters, dominant));
  }

  // Step 13: the subject from the readable lights' metadata.
  std::vector<FrameMeta> readable_meta;
  // Uses all readable lights, also those set aside for their size or filter, because their headers
  // can still name the subject.
  for (const auto& a : analyses) {
    if (a.readable()) readable_meta.push_back(a.meta);
  }
  std::optional<Target> subject = target::identify_target(readable_meta);

  // Trail candidates that the frames share at the same place are part of
  // the scene (a tripod's foreground, the horizon), not trails.
  (void)discount_fixed_streaks(analyses, usable);

  // Step 14: grades, frame records and totals.
  Session session;
  SessionAnalysis& an = session.analysis;
  // Stars take no part in the grades when the subject is the Sun.
  const bool use_stars = !(subject && subject->kind == TargetKind::sun);
  const std::vector<quality::FrameGrade> grades = grade_usable(analyses, usable, use_stars);
  std::vector<FrameMetrics> usable_metrics;
  std::vector<FrameMeta> usable_meta;
  // These two lists run parallel to usable and to grades: entry k in each describes the light at
  // usable[k].
  for (const std::size_t i : usable) {
    usable_metrics.push_back(analyses[i].metrics);
    usable_meta.push_back(analyses[i].meta);
  }
  an.quality_label = std::string(quality::describe_seeing(usable_metrics, grades));
  an.light_pollution = std::string(quality::describe_level(usable_metrics));
  std::vector<FrameMetrics> kept_metrics;
  for (std::size_t k = 0; k < usable.size(); ++k) {
    if (!grades[k].auto_rejected) kept_metrics.push_back(usable_metrics[k]);
  }
  {
    // Turns the index of a light into its position in the grades. It stays empty for frames that
    // were set aside, and the loop below uses that to tell the two kinds apart.
    std::vector<std::optional<std::size_t>> grade_of(analyses.size());
    for (std::size_t k = 0; k < usable.size(); ++k) grade_of[usable[k]] = k;
    an.frames.reserve(analyses.size());
    // Every light gets a record, including those set aside, so a record's index equals its
    // position among the lights.
    for (std::size_t i = 0; i < analyses.size(); ++i) {
      const auto& a = analyses[i];
      SessionFrame f;
      f.index = i;
      f.file_name = a.meta.file_name;
      // The path as the system names the file (the metadata's is text, with
      // any byte that is not UTF-8 replaced), so that stacking reads the
      // same file again.
      f.path = lights[i];
      f.meta = a.meta;
      f.metrics = a.metrics;
      if (grade_of[i]) f.quality = grades[*grade_of[i]];
      if (auto r = reasons.find(i); r != reasons.end() && !grade_of[i]) f.error = r->second;
      // A frame is selected when it was graded and not rejected automatically. A frame without a
      // grade can't be selected, whatever its default quality says.
      f.selected = grade_of[i].has_value() && !f.quality.auto_rejected;
      an.frames.push_back(std::move(f));
      if (grade_of[i]) {
        const auto exp = a.meta.exposure_s;
        // The total covers all usable frames and the second sum only the selected ones. Ten usable
        // frames of 60 s with two rejected give 600 s and 480 s; frames without an exposure time
        // add nothing.
        if (exp) an.total_exposure_sec += *exp;
        if (exp && an.frames.back().selected) an.selected_exposure_sec += *exp;
      }
    }
  }
  an.usable_files = usable.size();
  // The elongation sentence counts the frames that the left-out report will
  // give as left out for trailed or oval stars, so the two agree.
  const std::optional<std::string> elongation =
      quality::describe_elongation(kept_metrics, leftout::left_out_for_elongation(an.frames));
  an.recommended_frames = static_cast<std::uint64_t>(
      std::ranges::count_if(an.frames, [](const SessionFrame& f) { return f.selected; }));

  // Step 15: calibration, elongation, darks, ignored files, name, frame
  // count and filters.
  an.calibration = calibrate::describe_calibration(files.darks.size(), files.flats.size(),
                                                   files.bias.size());
  if (elongation) warnings.push_back(std::move(*elongation));
  if (!files.darks.empty()) {
    const std::vector<FrameMeta> dark_meta = read_dark_headers(files.darks);
    if (auto w = calibrate::describe_dark_mismatch(usable_meta, dark_meta)) {
      warnings.push_back(std::move(*w));
    }
  }
  if (auto w = ignored_files_warning(files.ignored)) warnings.push_back(std::move(*w));
  an.name = session_name(paths);
  // Counts the lights left after step 8, unusable ones included. A single light gets its own
  // explanation instead of the warning about few usable frames.
  if (lights.size() == 1) {
    warnings.emplace_back(
        "A single image, so there is no stacking to do. Everything else still applies: the "
        "gradient, the colour, the stretch and the noise reduction. Shooting several frames of "
        "the same scene and stacking them is what lowers the noise.");
  } else if (lights.size() >= 2 && an.recommended_frames < 3) {
    warnings.emplace_back("Very few usable frames. The result will be noisy.");
  }
  {
    // A new count is needed because step 12 may have left filters out, and the first census still
    // contains them.
    std::map<std::string, std::size_t> census;
    for (const std::size_t i : usable) {
      if (auto f = trimmed_filter(analyses[i].meta)) ++census[*f];
    }
    if (census.size() >= 2) {
      std::vector<std::string> allowed;
      for (const auto& [name, n] : census) {
        // A filter with a single frame is not offered for a palette, though the warning still
        // names it. With 5 Ha, 5 OIII and 1 SII, the palettes are chosen from Ha and OIII, while
        // the sentence lists three filters.
        if (n >= 2) allowed.push_back(name);
      }
      an.palettes = classify_filter_names(allowed);
      if (auto w = several_filters_warning(census)) warnings.push_back(std::move(*w));
    }
  }

  // Loads of single lights after the reading pass.
  const auto load_counted = [&](const std::string& path, WhitePointHint hint,
                                std::atomic<std::uint64_t> AnalysisTrace::*member) {
    count(member, trace);
    return load_frame(path, hint);
  };
  const FrameLoader representative_loader = [&](const std::string& path, WhitePointHint hint) {
    return load_counted(path, hint, &AnalysisTrace::representative_loads);
  };

  // Step 16: planet-like and the final subject.
  {
    // A Milky Way subject whose source starts with "taken with" is treated as a mere guess. It is
    // withheld from the planet check so that it can't sway the result, and dropped if the check
    // finds a planet.
    const bool lens_guess = subject && subject->kind == TargetKind::milkyWay &&
                            subject->source.starts_with("taken with");
    const auto evidence =
        check_planet_like(analyses, usable, lights, lens_guess ? std::nullopt : subject,
                          fixed_white, false, representative_loader);
    // Needs a disc and fewer than 8 bright stars outside it; a check that gives no evidence counts
    // as not planet-like.
    an.planet_like = evidence && evidence->disc && evidence->bright_stars_outside_disc < 8;
    if (lens_guess && an.planet_like) {
      subject.reset();
    } else if (!subject && !an.planet_like && !usable.empty()) {
      // With no subject and no planet, one frame from the middle of the usable list is searched
      // for ground. If at least 15 percent is ground, the session is taken for a Milky Way
      // landscape with a modest confidence of 0.6; a share of 0.32 is reported as 32%.
      const std::size_t middle = usable[usable.size() / 2];
      if (auto frame = representative_loader(lights[middle], hint_for(fixed_white))) {
        const nightscape::GroundSplit split = nightscape::find_ground(frame->image);
        if (split.measured && split.ground_share >= 0.15f) {
          Target t;
          t.id = "milkyway";
          t.name = "Milky Way";
          t.kind = TargetKind::milkyWay;
          t.confidence = 0.6f;
          t.source = fmt::format("a landscape along {:.0f}% of the frame's edge",
                                 split.ground_share * 100.0f);
          subject = std::move(t);
        }
      }
    }
    an.target = std::move(subject);
  }

  // Step 17: fixed pattern. Frames the clean-up left short of stars are
  // measured again on repaired pixels.
  {
    std::vector<std::vector<stars::StarRecord>> lists;
    lists.reserve(analyses.size());
    // The star lists are moved out of the analyses, so code that needs the stars of an analysis
    // has to run before this step. Unreadable frames keep their entry, which leaves the lists
    // parallel to the lights.
    for (auto& a : analyses) lists.push_back(std::move(a.stars));
    const fixedpattern::FixedPatternScan scan = fixedpattern::detect_fixed_pattern(lists);
    an.fixed_defects = scan.defects;
    // One sparse frame is enough to have every readable light loaded and measured again, not just
    // the sparse one. A light that fails to load keeps the list it had.
    if (!scan.sparse_frames.empty()) {
      for (std::size_t i = 0; i < analyses.size(); ++i) {
        if (!analyses[i].readable()) continue;
        if (auto frame = load_counted(lights[i], hint_for(fixed_white),
                                      &AnalysisTrace::fixed_pattern_loads)) {
          lists[i] = stars_clear_of_defects(frame->image, scan.defects);
        }
      }
    }
    session.frame_stars = std::move(lists);
  }

  // Step 18: how the session was captured.
  {
    std::optional<GroundFacts> ground;
    // The ground is looked for only in sessions shot through a camera lens, and only in the first
    // usable frame. If it can't be loaded or measured, the description is made without ground
    // facts.
    if (!usable.empty() && is_lens_capture(usable_meta)) {
      if (auto frame = representative_loader(lights[usable.front()], hint_for(fixed_white))) {
        const nightscape::GroundSplit split = nightscape::find_ground(frame->image);
        if (split.measured) ground = ground_facts(split);
      }
    }
    an.capture = describe_session(usable_meta, usable_metrics, ground);
  }

  // Step 19: dual-band evidence from the first usable frame.
  {
    DualBandEvidence e;
    e.red_share = 0.0f;
    e.green_blue_correlation = 0.0f;
    if (!usable.empty()) {
      const FrameMeta& m = analyses[usable.front()].meta;
      bool decided = false;
      // A colour filter array frame may have a single channel and still record colour, so the
      // channel count alone does not make a session monochrome.
      if (m.channels <= 2 && !m.is_cfa) {
        e.source = "none";
        e.text = "A monochrome session.";
        decided = true;
      } else if (const auto filter = trimmed_filter(m)) {
        const std::optional<std::string> equipment[] = {m.camera, m.telescope, m.software,
                                                        m.file_name};
        const auto verdict = dualband::filter_says_dual_band(*filter, equipment);
        // The header settles the question only when the filter is recognised. An unknown name
        // falls through to the pixel check below, or to the closing "none" answer.
        if (verdict != dualband::FilterVerdict::unknown) {
          e.dual_band = verdict == dualband::FilterVerdict::dual_band;
          e.source = "header";
          e.text = e.dual_band
                       ? fmt::format("The header names the filter \"{}\", a dual-band Hα and OIII filter.", *filter)
                       : fmt::format("The header names the filter \"{}\", a broadband filter.", *filter);
          decided = true;
        }
      }
      if (!decided && lights.size() == 1 && m.channels >= 3) {
        // Pixels are measured only for a single colour light without a verdict from its header.
        // One light can't disagree with itself in step 9, so there is no fixed white point and the
        // automatic one matches the first reading.
        if (auto frame = representative_loader(lights.front(), WhitePointHint::automatic())) {
          e = dualband::detect_dual_band(frame->image);
          decided = true;
        }
      }
      if (!decided) {
        e.source = "none";
        e.text = "No filter in the header.";
      }
    }
    an.dual_band = e.dual_band;
    an.dual_band_evidence = std::move(e);
  }

  // Step 20: the session record.
  an.session_id = new_uuid_v4();
  // Each field is taken from the first usable frame that has it, so fields can come from different
  // frames. If the first lacks a gain and the second has 100, the session's gain is 100. One plate
  // among the frames marks the whole session as a plate.
  for (const std::size_t i : usable) {
    const FrameMeta& m = analyses[i].meta;
    if (!an.exposure_sec && m.exposure_s) an.exposure_sec = m.exposure_s;
    if (!an.gain && m.gain) an.gain = m.gain;
    if (!an.sensor_temp_c && m.sensor_temp_c) an.sensor_temp_c = m.sensor_temp_c;
    if (!an.pixel_scale_arcsec && m.pixel_scale_arcsec) an.pixel_scale_arcsec = m.pixel_scale_arcsec;
    if (!an.telescope && m.telescope) an.telescope = m.telescope;
    if (!an.camera && m.camera) an.camera = m.camera;
    if (!an.filter && m.filter) an.filter = m.filter;
    if (!an.date_obs && m.date_obs) an.date_obs = m.date_obs;
    if (!an.site && m.site) an.site = m.site;
    an.is_plate = an.is_plate || m.is_plate;
  }
  if (!usable.empty()) {
    const FrameMeta& first = analyses[usable.front()].meta;
    an.bit_depth = first.bit_depth;
    an.is_color = first.channels >= 3 || first.is_cfa;
  }
  // Filled only when step 9 had to settle a disagreement; empty means the frames were read with
  // the automatic white point.
  an.full_scale = fixed_white;
  an.light_count = lights.size();
  an.dark_count = files.darks.size();
  an.flat_count = files.flats.size();
  an.bias_count = files.bias.size();
  an.ignored_count = files.ignored.size();
  an.scope_stacks_excluded = scope_stacks;
  an.total_files = an.frames.size();
  an.width = sw;
  an.height = sh;
  an.warnings = std::move(warnings);
  // The calibration paths are moved out last, since the counts above are taken from these same
  // lists.
  session.calibration_sets.darks = std::move(files.darks);
  session.calibration_sets.flats = std::move(files.flats);
  session.calibration_sets.bias = std::move(files.bias);
  return session;
}

}  // namespace nightloom::pipeline
