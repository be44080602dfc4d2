#include "lib/memory_budget.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "lib/picture_admission.hpp"
#include "util/parallel.hpp"
#include "util/numeric.hpp"

namespace nightloom {
namespace {

constexpr auto sat_mul = num::sat_mul<std::uint64_t>;
constexpr auto sat_add = num::sat_add<std::uint64_t>;

/// NIGHTLOOM_PICTURE_BUDGET_MB as bytes, when it is a whole number above 0.
std::optional<std::uint64_t> budget_from_environment() {
  const char* text = std::getenv("NIGHTLOOM_PICTURE_BUDGET_MB");
  if (text == nullptr) return std::nullopt;
  std::uint64_t mb = 0;
  const char* end = text + std::strlen(text);
  const auto [ptr, ec] = std::from_chars(text, end, mb);
  if (ec != std::errc() || ptr != end || mb == 0) return std::nullopt;
  return sat_mul(mb, std::uint64_t{1} << 20);
}


std::function<void()>& release_waiter() {
  static std::function<void()>* const waiter = new std::function<void()>;
  return *waiter;
}

/// What a refusal within the limit tells the user to do.
enum class RefusalAdvice : std::uint8_t {
  wait,           ///< the other jobs' end would make room
  close_session,  ///< closing a session would
  both,           ///< closing a session and the other jobs' end together would
  none,           ///< neither would
};

std::string refusal_beside_others(std::uint64_t width, std::uint64_t height, std::uint64_t cost,
                                  std::uint64_t free, std::uint64_t limit, RefusalAdvice advice) {
  std::string_view beside;
  std::string_view then;
  switch (advice) {
    case RefusalAdvice::wait:
      beside = "with other work in progress ";
      then = "; try again when that work has finished";
      break;
    case RefusalAdvice::close_session:
      beside = "with the pictures already open ";
      then = "; close a session you no longer need, then try again";
      break;
    case RefusalAdvice::both:
      beside = "with the pictures already open and other work in progress ";
      then = "; close a session you no longer need and try again when that work has finished";
      break;
    case RefusalAdvice::none:
      break;
  }
  return fmt::format(
      "the picture is {}x{} pixels: working on it would take about {}, but {}only {} of the {} this machine can "
      "give Nightloom is free{}",
      width, height, describe_bytes(cost), beside, describe_bytes(free), describe_bytes(limit), then);
}

/// Neither waiting nor closing a session would make room: what is free with
/// nothing but the program itself is said, and no advice.
std::string refusal_even_alone(std::uint64_t width, std::uint64_t height, std::uint64_t cost, std::uint64_t free,
                               std::uint64_t limit) {
  return fmt::format(
      "the picture is {}x{} pixels: working on it would take about {}, but even with nothing else open or running "
      "only {} of the {} this machine can give Nightloom is free",
      width, height, describe_bytes(cost), describe_bytes(free), describe_bytes(limit));
}

}  // namespace

std::uint64_t system_reserve_bytes(std::uint64_t total) { return std::max(total / 8, min_system_reserve_bytes); }

std::uint64_t picture_budget_bytes(const MemoryStatus& status) {
  const std::uint64_t total = status.total_bytes.value_or(assumed_machine_bytes);
  const std::uint64_t reserve = system_reserve_bytes(total);
  // A machine smaller than its reserve still gives a picture an eighth of itself.
  return total > reserve ? total - reserve : total / 8;
}

std::uint64_t picture_budget_bytes() {
  if (const auto replaced = budget_from_environment()) return *replaced;
  // The machine's memory does not change while the program runs.
  static const std::uint64_t machine = picture_budget_bytes(read_memory_status());
  return machine;
}

std::uint64_t memory_limit_bytes(const MemoryStatus& status) {
  if (const auto replaced = budget_from_environment()) return *replaced;
  return picture_budget_bytes(status);
}

std::uint64_t picture_cost_bytes(const PictureShape& shape) {
  const std::uint64_t per_pixel =
      sat_add(shape.decoded_bytes_per_pixel, sat_mul(4 * road_planes_per_plane, shape.planes));
  return sat_mul(sat_mul(shape.width, shape.height), per_pixel);
}

std::uint64_t working_memory_bytes(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel,
                                   std::uint64_t fixed) {
  return sat_add(fixed, sat_mul(sat_mul(width, height), bytes_per_pixel));
}

std::uint64_t finishing_cost_bytes(std::uint64_t width, std::uint64_t height, std::uint64_t planes) {
  // Float planes of the picture, in halves: 5 + 4.5 x planes.
  const std::uint64_t picture = working_memory_bytes(width, height, sat_mul(2, sat_add(10, sat_mul(9, planes))), 0);
  // The large previews: the picture shrunk to at most 3840 px on its longer edge.
  constexpr std::uint64_t preview_edge = 3840;
  const std::uint64_t longer = std::max(width, height);
  std::uint64_t preview_width = width, preview_height = height;
  if (longer > preview_edge) {
    preview_width = std::max<std::uint64_t>(sat_mul(width, preview_edge) / longer, 1);
    preview_height = std::max<std::uint64_t>(sat_mul(height, preview_edge) / longer, 1);
  }
  const std::uint64_t previews = working_memory_bytes(preview_width, preview_height, 24, std::uint64_t{64} << 20);
  return sat_add(picture, previews);
}

std::string describe_bytes(std::uint64_t bytes) {
  constexpr double kGb = 1e9;
  constexpr double kMb = 1e6;
  const auto b = static_cast<double>(bytes);
  if (b >= kGb) return fmt::format("{:.1f} GB", b / kGb);
  if (b >= kMb) return fmt::format("{:.0f} MB", b / kMb);
  return fmt::format("{} bytes", bytes);
}

namespace {

/// Nothing when the cost fits in `budget`, else the sentence that names
/// what would take it: reading the picture, or working on it.
std::expected<void, std::string> check_alone(std::uint64_t width, std::uint64_t height, std::uint64_t cost_bytes,
                                             std::uint64_t budget, bool work) {
  if (cost_bytes <= budget) return {};
  return std::unexpected(fmt::format(
      "the picture is {}x{} pixels: {} it would take about {}, more than the {} one "
      "picture may take on this machine",
      width, height, work ? "working on" : "reading", describe_bytes(cost_bytes), describe_bytes(budget)));
}

std::expected<void, std::string> check_and_reserve(std::uint64_t width, std::uint64_t height,
                                                   std::uint64_t cost_bytes, bool work) {
  if (auto alone = check_alone(width, height, cost_bytes, picture_budget_bytes(), work); !alone) return alone;
  if (JobMemory* job = JobMemory::current()) return job->ledger().reserve(*job, width, height, cost_bytes, work);
  return {};
}

}  // namespace

std::expected<void, std::string> check_memory_budget(std::uint64_t width, std::uint64_t height,
                                                     std::uint64_t cost_bytes, std::uint64_t budget) {
  return check_alone(width, height, cost_bytes, budget, false);
}

std::expected<void, std::string> check_memory_budget(std::uint64_t width, std::uint64_t height,
                                                     std::uint64_t cost_bytes) {
  return check_and_reserve(width, height, cost_bytes, false);
}

std::expected<void, std::string> check_work_budget(std::uint64_t width, std::uint64_t height,
                                                   std::uint64_t cost_bytes, std::uint64_t budget) {
  return check_alone(width, height, cost_bytes, budget, true);
}

std::expected<void, std::string> check_work_budget(std::uint64_t width, std::uint64_t height,
                                                   std::uint64_t cost_bytes) {
  return check_and_reserve(width, height, cost_bytes, true);
}

std::expected<void, std::string> check_picture_budget(const PictureShape& shape,
                                                      std::uint64_t budget) {
  return check_memory_budget(shape.width, shape.height, picture_cost_bytes(shape), budget);
}

std::expected<void, std::string> check_picture_budget(const PictureShape& shape) {
  if (PictureAdmission* admission = current_picture_admission()) {
    if (auto alone = check_picture_budget(shape, picture_budget_bytes()); !alone) return alone;
    return admission->admit(shape);
  }
  return check_memory_budget(shape.width, shape.height, picture_cost_bytes(shape));
}

MemoryLedger::MemoryLedger(std::function<MemoryStatus()> status,
                           std::function<std::uint64_t(const MemoryStatus&)> limit)
    : status_(std::move(status)), limit_(std::move(limit)) {
  if (!limit_) {
    limit_ = [](const MemoryStatus& s) { return memory_limit_bytes(s); };
  }
  // What the process holds now is the program's own: what it holds beyond
  // that and beyond the jobs' reservations is the pictures it keeps open.
  if (status_) own_resident_ = status_().resident_bytes.value_or(0);
}

std::expected<void, std::string> MemoryLedger::reserve(JobMemory& job, std::uint64_t width, std::uint64_t height,
                                                       std::uint64_t cost_bytes, bool work) {
  for (int attempt = 0;; ++attempt) {
    {
      std::lock_guard lock(mutex_);
      if (cost_bytes <= job.reserved_) return {};
      const MemoryStatus status = status_ ? status_() : MemoryStatus{};
      const std::uint64_t limit = limit_(status);
      if (auto alone = check_alone(width, height, cost_bytes, limit, work); !alone) return alone;
      const std::uint64_t resident = status.resident_bytes.value_or(0);
      const std::uint64_t others = reserved_ - job.reserved_;
      const std::uint64_t beyond_own = resident > job.reserved_ ? resident - job.reserved_ : 0;
      base_resident_ = reserved_ == 0 ? resident : std::min(base_resident_, resident);
      own_resident_ = std::min(own_resident_, resident);
      const std::uint64_t free = free_beside(job, resident, limit);
      if (cost_bytes <= free) {
        reserved_ += cost_bytes - job.reserved_;
        job.reserved_ = cost_bytes;
        peak_reserved_ = std::max(peak_reserved_, reserved_);
        return {};
      }
      // Refused for what the process holds: once, memory still being freed
      // is waited for and the facts are read again.
      const bool for_resident = beyond_own > others && limit > others && cost_bytes <= limit - others;
      if (attempt > 0 || !for_resident || !release_waiter()) {
        return std::unexpected(refusal(job, width, height, cost_bytes, resident, limit));
      }
    }
    release_waiter()();
  }
}

MemoryLedger::Beside MemoryLedger::held_beside(const JobMemory& job, std::uint64_t resident) const {
  // What is held beside this job: what the process held when the
  // reservations now outstanding began (open sessions, the program, work
  // that reserved nothing; lowered whenever the process holds less), and on
  // top of it the other jobs' reservations, or what the process has grown
  // by since beyond this job's own reservation when that is more, so that a
  // job that has grown into its reservation counts once.
  Beside b;
  b.base = reserved_ == 0 ? resident : std::min(base_resident_, resident);
  b.others = reserved_ - job.reserved_;
  const std::uint64_t grown = resident - b.base;
  b.grown = grown > job.reserved_ ? grown - job.reserved_ : 0;
  return b;
}

std::uint64_t MemoryLedger::free_beside(const JobMemory& job, std::uint64_t resident, std::uint64_t limit) const {
  const Beside b = held_beside(job, resident);
  const std::uint64_t held = sat_add(b.base, std::max(b.others, b.grown));
  return limit > held ? limit - held : 0;
}

std::string MemoryLedger::refusal(const JobMemory& job, std::uint64_t width, std::uint64_t height,
                                  std::uint64_t cost_bytes, std::uint64_t resident, std::uint64_t limit) const {
  // The sentence sends the user to wait, or to close a session, only when
  // that would make room: the other jobs when their end alone would, else
  // a session beside the job's own when closing it would, else both when
  // together they would. When even the program alone leaves too little, it
  // says what is free then.
  const auto free_under = [limit](std::uint64_t held) { return limit > held ? limit - held : 0; };
  const std::uint64_t alone = free_under(own_resident_);
  if (cost_bytes > alone) return refusal_even_alone(width, height, cost_bytes, alone, limit);
  const Beside b = held_beside(job, resident);
  // Without the others: their reservations go, and as much of what the
  // process has grown by beside this job.
  const std::uint64_t grown_beyond_others = b.grown > b.others ? b.grown - b.others : 0;
  const std::uint64_t without_others = free_under(sat_add(b.base, grown_beyond_others));
  // Without the open pictures: what the process holds beyond the program's
  // own goes.
  const std::uint64_t without_sessions = free_under(sat_add(own_resident_, std::max(b.others, b.grown)));
  const std::uint64_t without_both = free_under(sat_add(own_resident_, grown_beyond_others));
  const bool session_open = other_session_open_locked(job);
  RefusalAdvice advice = RefusalAdvice::none;
  if (b.others > 0 && cost_bytes <= without_others) {
    advice = RefusalAdvice::wait;
  } else if (session_open && cost_bytes <= without_sessions) {
    advice = RefusalAdvice::close_session;
  } else if (session_open && b.others > 0 && cost_bytes <= without_both) {
    advice = RefusalAdvice::both;
  }
  return refusal_beside_others(width, height, cost_bytes, free_beside(job, resident, limit), limit, advice);
}

std::uint64_t MemoryLedger::room(const JobMemory& job) const {
  std::lock_guard lock(mutex_);
  const MemoryStatus status = status_ ? status_() : MemoryStatus{};
  const std::uint64_t limit = limit_(status);
  // What `reserve` accepts as the job's total: what it holds already, or
  // what is free beside the others, which is a total and not an addition.
  return std::min(limit, std::max(job.reserved_, free_beside(job, status.resident_bytes.value_or(0), limit)));
}

std::uint64_t job_memory_room(const MemoryStatus& status) {
  if (const JobMemory* job = JobMemory::current()) return job->ledger().room(*job);
  return memory_limit_bytes(status);
}

void MemoryLedger::session_opened(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) it = sessions_.emplace(std::string(id), 0).first;
  ++it->second;
}

void MemoryLedger::session_closed(std::string_view id) {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  if (--it->second == 0) sessions_.erase(it);
}

bool MemoryLedger::other_session_open(const JobMemory& job) const {
  std::lock_guard lock(mutex_);
  return other_session_open_locked(job);
}

bool MemoryLedger::other_session_open_locked(const JobMemory& job) const {
  return std::ranges::any_of(sessions_, [&job](const auto& open) { return open.first != job.session(); });
}

std::uint64_t MemoryLedger::reserved() const {
  std::lock_guard lock(mutex_);
  return reserved_;
}

std::uint64_t MemoryLedger::peak_reserved() const {
  std::lock_guard lock(mutex_);
  return peak_reserved_;
}

void MemoryLedger::reset_peak_reserved() {
  std::lock_guard lock(mutex_);
  peak_reserved_ = reserved_;
}

void MemoryLedger::release(JobMemory& job) {
  std::lock_guard lock(mutex_);
  reserved_ -= std::min(reserved_, job.reserved_);
  job.reserved_ = 0;
}

namespace {
PictureAdmission*& admission_slot() noexcept {
  thread_local PictureAdmission* slot = nullptr;
  return slot;
}
}  // namespace

PictureAdmissionScope::PictureAdmissionScope(PictureAdmission& admission) noexcept
    : previous_(std::exchange(admission_slot(), &admission)) {}

PictureAdmissionScope::~PictureAdmissionScope() { admission_slot() = previous_; }

PictureAdmission* current_picture_admission() noexcept { return admission_slot(); }

std::function<void()> set_memory_release_waiter(std::function<void()> waiter) {
  return std::exchange(release_waiter(), std::move(waiter));
}

MemoryLedger& process_memory_ledger() {
  // Never destroyed: a job on a detached thread may end during exit.
  static MemoryLedger* const ledger = new MemoryLedger;
  return *ledger;
}

// The account lives in the pointer the parallel loops carry into their
// tasks: a job's reads are its own on every thread that runs them.
JobMemory::JobMemory(MemoryLedger& ledger)
    : ledger_(ledger), previous_(static_cast<JobMemory*>(std::exchange(par::carried_slot(), this))) {
  if (previous_ != nullptr) session_ = previous_->session_;
}

JobMemory::~JobMemory() {
  ledger_.release(*this);
  par::carried_slot() = previous_;
}

JobMemory* JobMemory::current() noexcept { return static_cast<JobMemory*>(par::carried_slot()); }

}  // namespace nightloom
