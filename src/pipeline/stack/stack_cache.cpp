/*
 * Prepares and describes the disk and memory a stacking run works with. The cache folder is
 * created exclusively and handed to a guard type that deletes it. Free space and the caller's
 * option decide between cache and streaming, while the memory figures set how many frames are held
 * at once. If the disk fills up later, the cache can be cut back to its reference entry. Apart
 * from the folder and file handling, the functions compute from their arguments alone.
 */
#include "pipeline/stack/stack_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace nightloom::pipeline {
namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> cache_refused(std::string_view why) {
  return std::unexpected(fmt::format("Could not open the processing cache: {}", why));
}

}  // namespace

// Works byte by byte, so "a/b.c" becomes "session_a_b_c" and a two-byte UTF-8 letter becomes two
// underscores. The result is a single path component.
std::string processing_cache_folder_name(std::string_view session_id) {
  std::string name = "session_";
  for (const char c : session_id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    name.push_back(plain ? c : '_');
  }
  return name;
}

std::expected<fs::path, std::string> open_processing_cache_folder(const EnvLookup& env, std::string_view session_id) {
  auto temp = private_temp_dir(env);
  if (!temp) return cache_refused(temp.error());
  const fs::path folder = *temp / processing_cache_folder_name(session_id);
  // Creating the folder is itself the test for an existing one, which leaves no gap between
  // looking and making. The first round may clear a leftover and the second creates the folder; if
  // something is there again, the loop gives up.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::mkdir(folder.c_str(), 0700) == 0) return folder;
    if (errno != EEXIST) return cache_refused(std::strerror(errno));
    // Something is there already: a leftover of an earlier run of ours is
    // removed; a link, a file or a folder of another user is refused.
    struct stat st {};
    // lstat looks at the entry itself, where stat would report a link's target and hide the link.
    // These tests must all come before the removal, which deletes whatever the folder holds.
    if (::lstat(folder.c_str(), &st) != 0) return cache_refused(std::strerror(errno));
    if (S_ISLNK(st.st_mode)) return cache_refused(fmt::format("{} is a link", folder.string()));
    if (!S_ISDIR(st.st_mode)) return cache_refused(fmt::format("{} is not a folder", folder.string()));
    if (st.st_uid != ::geteuid()) return cache_refused(fmt::format("{} belongs to another user", folder.string()));
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) return cache_refused(ec.message());
  }
  return cache_refused(fmt::format("{} keeps coming back", folder.string()));
}

CacheFolderGuard& CacheFolderGuard::operator=(CacheFolderGuard&& other) noexcept {
  // Without this test a self-move would delete the folder still in use.
  if (this != &other) {
    remove();
    // The source is left with an empty path, so its destructor removes nothing.
    folder_ = std::exchange(other.folder_, {});
  }
  return *this;
}

void CacheFolderGuard::remove() noexcept {
  if (folder_.empty()) return;
  std::error_code ec;
  // remove_all deletes links themselves and never descends through them.
  fs::remove_all(folder_, ec);
  // Clearing the path makes a second call do nothing, also when the deletion failed.
  folder_.clear();
}

std::string describe_scratch_need(const ScratchSpace& space) {
  if (space.free_known) {
    return fmt::format("{:.1f} GB of scratch space needed, {:.1f} GB free", static_cast<double>(space.needed_bytes) / 1e9,
                       static_cast<double>(space.free_bytes) / 1e9);
  }
  return fmt::format("{:.1f} GB of scratch space needed", static_cast<double>(space.needed_bytes) / 1e9);
}

// 1000 bytes give 1050, 10 give 10 after truncation, and 0 gives 1.
std::uint64_t per_frame_estimate(std::uint64_t reference_file_bytes) noexcept {
  const auto e = static_cast<std::uint64_t>(static_cast<double>(reference_file_bytes) * 1.05);
  return std::max<std::uint64_t>(e, 1);
}

std::string not_enough_space_warning(const ScratchSpace& space) {
  return fmt::format(
      "Not enough free disk space for the processing cache ({}), so the frames were integrated in memory-only passes "
      "instead. Every frame was kept; processing took longer.",
      describe_scratch_need(space));
}

StreamingDecision decide_streaming(std::optional<bool> option, const ScratchSpace& space) {
  StreamingDecision d;
  // The sum is capped at the largest value, as a wrapped one would look tiny and pass as enough
  // space.
  const std::uint64_t wanted =
      space.needed_bytes > UINT64_MAX - scratch_reserve_bytes ? UINT64_MAX : space.needed_bytes + scratch_reserve_bytes;
  const bool short_of_space = space.free_known && space.free_bytes < wanted;
  // True only when the option holds false; an absent option goes on to the space test. With 10 GiB
  // needed and 10.5 GiB free, an absent option streams, because 11 GiB are wanted.
  if (option == false) return d;
  d.streaming = option == true || short_of_space;
  if (short_of_space) d.warning = not_enough_space_warning(space);
  if (d.streaming) d.note = "Integrating without a cache, in streaming passes.";
  return d;
}

WorkingSet size_working_set(std::uint64_t samples, const MemoryStatus& memory, std::uint64_t processors) {
  WorkingSet w;
  w.processors = std::max<std::uint64_t>(processors, 1);
  // One processor still gives a cap of 2, and sixteen give 8.
  w.thread_cap = std::min<std::uint64_t>(std::max<std::uint64_t>(processors, 2), max_batch);
  if (memory.total_bytes && *memory.total_bytes > 0) w.memory_bytes = memory.total_bytes;
  w.available_bytes = memory.available_bytes;
  if (w.memory_bytes) {
    // Two fifths of the memory, divided first so that the product cannot overflow; the second term
    // recovers the remainder. For 13 bytes that is 4 + 1 = 5.
    std::uint64_t budget = *w.memory_bytes / 5 * 2 + (*w.memory_bytes % 5) * 2 / 5;
    if (w.available_bytes) budget = std::min(budget, *w.available_bytes / 2);
    w.budget_bytes = budget;
  } else if (w.available_bytes) {
    w.budget_bytes = *w.available_bytes / 2;
  }
  // Without a budget the thread cap alone decides; zero samples also end here, which avoids a
  // division by zero below.
  if (samples == 0 || !w.budget_bytes) {
    w.batch = w.thread_cap;
  } else {
    const std::uint64_t per_frame =
        samples > UINT64_MAX / bytes_per_sample_in_flight ? UINT64_MAX : samples * bytes_per_sample_in_flight;
    // 72 million samples need 1.44 GB per frame, so a budget of 6.4 GB gives 4 frames. A frame
    // larger than the budget still gets a batch of 1.
    w.batch = std::min(std::max<std::uint64_t>(*w.budget_bytes / per_frame, 1), w.thread_cap);
  }
  return w;
}

std::string working_set_note(const WorkingSet& set, std::uint64_t samples, bool streaming, const ScratchSpace& space,
                             std::uint64_t frames) {
  const std::string memory =
      set.memory_bytes ? fmt::format(" with {:.0f} GB of memory", static_cast<double>(*set.memory_bytes) / 1e9) : "";
  const std::string available =
      set.available_bytes ? fmt::format(" ({:.1f} GB free at the start)", static_cast<double>(*set.available_bytes) / 1e9)
                          : "";
  const std::string free =
      space.free_known ? fmt::format(" of {:.1f} GB free", static_cast<double>(space.free_bytes) / 1e9) : "";
  // The frame size counts 4 bytes per sample, not the 20 used to size the batch.
  return fmt::format(
      "Working set: {} frame{} of {:.0f} MB at a time on {} cores{}{}; cache {} ({:.1f} GB{} needed for {} frames, "
      "packed from {:.1f} GB of 16-bit codes).",
      set.batch, set.batch == 1 ? "" : "s", 4.0 * static_cast<double>(samples) / 1e6, set.processors, memory,
      available, streaming ? "not used" : "on disk", static_cast<double>(space.needed_bytes) / 1e9, free, frames,
      2.0 * static_cast<double>(samples) * static_cast<double>(frames) / 1e9);
}

// Expects the estimate with its 5% margin and divides by 1.05 to show the reference's own size, so
// passing the plain file size would print too small a figure.
std::string cache_pass_note(const stack::ProcessingCache& cache, std::uint64_t samples, std::uint64_t estimate) {
  const auto n = static_cast<double>(cache.frame_files.size());
  return fmt::format(
      "Processing cache: {} frames, {:.2f} GB on disk, packed without loss from {:.2f} GB of 16-bit codes; the largest "
      "frame {:.1f} MB, the reference {:.1f} MB.",
      cache.frame_files.size(), static_cast<double>(cache.total_bytes) / 1e9,
      2.0 * static_cast<double>(samples) * n / 1e9, static_cast<double>(cache.largest_file) / 1e6,
      static_cast<double>(estimate) / 1.05 / 1e6);
}

std::string disk_ran_short_note(std::uint64_t cached, std::uint64_t frames, std::uint64_t cache_bytes) {
  return fmt::format(
      "The disk ran short as the processing cache grew ({} of {} frames cached, {:.1f} GB); the cache was dropped and "
      "the frames were integrated in streaming passes instead.",
      cached, frames, static_cast<double>(cache_bytes) / 1e9);
}

void drop_cached_frames(stack::ProcessingCache& cache) {
  std::error_code ec;
  // The files go first, while the list still holds their paths. The weights are then cut to the
  // same single entry, keeping both lists in step.
  for (std::size_t i = 1; i < cache.frame_files.size(); ++i) fs::remove(cache.frame_files[i], ec);
  if (cache.frame_files.size() > 1) cache.frame_files.erase(cache.frame_files.begin() + 1, cache.frame_files.end());
  if (cache.weights.size() > 1) cache.weights.erase(cache.weights.begin() + 1, cache.weights.end());
  std::uint64_t reference_bytes = 0;
  if (!cache.frame_files.empty()) {
    const auto size = fs::file_size(cache.frame_files[0], ec);
    // If the size cannot be read, both byte counts become 0.
    if (!ec) reference_bytes = size;
  }
  cache.total_bytes = reference_bytes;
  cache.largest_file = reference_bytes;
}

std::optional<std::uint64_t> parse_count(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = *text;
  // from_chars does not accept a plus sign, so one is stripped here. "+12" gives 12, while "++1",
  // "-1", "12a" and a number beyond 64 bits give none.
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

}  // namespace nightloom::pipeline
