// How much memory a picture may take: one rule for the whole process.
//
// A file declares its picture's size before any pixel is read, and a tiny
// file (a sparse FITS, a 1 KB PNG) can declare a picture whose road through
// the program would take the machine's whole memory. Every reader weighs the
// declared size with `check_picture_budget` before it allocates for the
// pixels, and refuses what does not fit with a sentence that gives the size
// and the limit.
//
// The cost of a picture is what its whole road holds at its peak: the
// decoded samples as the file stores them, then, for each of its planes,
// six float planes: the master, the three looks made from it and the before
// picture, and room for the star masks the finished session keeps and the
// working copies of the look being rendered (measured: a 60-megapixel colour
// master opened and finished peaks at about 74 bytes a pixel, 68 of them
// held by the session).
//
// The limit: the machine's memory (`read_memory_status().total_bytes`,
// already limited by the process's control group) less a reserve for the
// system and other programs, an eighth of it and never less than 1.5 GiB;
// 8 GB of memory is assumed when the machine does not say.
// NIGHTLOOM_PICTURE_BUDGET_MB, when set to a whole number above 0, replaces
// the limit (a shared machine that wants a smaller bound; tests).
//
// A picture larger than the limit is refused outright. Within it, what the
// process may still take decides: a job command holds a `JobMemory` on its
// thread, and the pictures it takes on are reserved in the process's
// `MemoryLedger` until the job ends. A second large job whose picture does
// not fit beside what the process held when the outstanding reservations
// began (open sessions, the program) and the reservations of the others (or
// what the process has grown by since, when that is more) is refused with a
// sentence that says so, so that nothing grows past the machine; the
// ledger is told as sessions open and close, and which session a job works
// on, so that the sentence sends the user to close a session only when one
// beside the job's own is open. The account is carried into the tasks of
// the parallel loops a job starts, so that its frame reads are its own on
// whichever thread runs them; reads outside any job are judged against the
// limit alone.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "lib/machine.hpp"

namespace nightloom {

/// Float planes the road holds for each plane of a picture: the master, the
/// three looks, the before picture, and room for the star masks and the
/// working copies of a look.
inline constexpr std::uint64_t road_planes_per_plane = 6;
/// The smallest reserve kept back for the system.
inline constexpr std::uint64_t min_system_reserve_bytes = std::uint64_t{3} << 29;  // 1.5 GiB
/// The memory assumed when the machine's is unknown.
inline constexpr std::uint64_t assumed_machine_bytes = std::uint64_t{8'000'000'000};

/// The declared size of one picture as a reader sees it.
struct PictureShape {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  /// Bytes a pixel takes while decoded, before it becomes floats (the
  /// file's samples of every channel, and any buffer of the decoder's own).
  std::uint64_t decoded_bytes_per_pixel = 0;
  /// Float planes of the result (3 for a mosaic that is demosaiced).
  std::uint64_t planes = 1;
};

/// The memory kept back for the system on a machine of `total` bytes.
[[nodiscard]] std::uint64_t system_reserve_bytes(std::uint64_t total);

/// The limit the rule gives for a machine with these memory facts.
[[nodiscard]] std::uint64_t picture_budget_bytes(const MemoryStatus& status);
/// The limit on this machine (or the environment's replacement).
[[nodiscard]] std::uint64_t picture_budget_bytes();

/// The limit the process's ledger holds the jobs to, for these memory
/// facts: the environment's replacement when set, else the rule's limit.
[[nodiscard]] std::uint64_t memory_limit_bytes(const MemoryStatus& status);

/// Bytes the road of the picture holds at its peak; saturates.
[[nodiscard]] std::uint64_t picture_cost_bytes(const PictureShape& shape);

/// Nothing when the picture fits in `budget`; otherwise the sentence
/// "the picture is {w}x{h} pixels: reading it would take about {cost},
/// more than the {budget} one picture may take on this machine".
[[nodiscard]] std::expected<void, std::string> check_picture_budget(const PictureShape& shape,
                                                                    std::uint64_t budget);
/// The same against this machine's limit and, on a thread that holds a
/// `JobMemory`, against what the process may still take: the picture is
/// then reserved for the job.
[[nodiscard]] std::expected<void, std::string> check_picture_budget(const PictureShape& shape);

/// The same rule for a cost its caller counts itself (a decoder's frames in
/// flight, say): nothing when `cost_bytes` fits in `budget`, otherwise the
/// sentence above with the picture's size and that cost.
[[nodiscard]] std::expected<void, std::string> check_memory_budget(std::uint64_t width, std::uint64_t height,
                                                                   std::uint64_t cost_bytes,
                                                                   std::uint64_t budget);
/// The same against this machine's limit (and the job's reservation, as above).
[[nodiscard]] std::expected<void, std::string> check_memory_budget(std::uint64_t width, std::uint64_t height,
                                                                   std::uint64_t cost_bytes);

/// The same rule for what a whole job's work on the picture holds (making
/// a master, finishing an opened picture, composing, stitching, stacking a
/// capture, rendering a look), which its refusal names as such: "the
/// picture is {w}x{h} pixels: working on it would take about {cost}, more
/// than the {budget} one picture may take on this machine".
[[nodiscard]] std::expected<void, std::string> check_work_budget(std::uint64_t width, std::uint64_t height,
                                                                 std::uint64_t cost_bytes, std::uint64_t budget);
/// The same against this machine's limit (and the job's reservation, as above).
[[nodiscard]] std::expected<void, std::string> check_work_budget(std::uint64_t width, std::uint64_t height,
                                                                 std::uint64_t cost_bytes);

/// fixed + width x height x bytes_per_pixel, saturating: a command's
/// working memory from the parts measured for it.
[[nodiscard]] std::uint64_t working_memory_bytes(std::uint64_t width, std::uint64_t height,
                                                 std::uint64_t bytes_per_pixel, std::uint64_t fixed);

/// What opening a finished picture or master of `planes` float planes and
/// finishing it into its looks holds at its peak, the picture included.
/// The finishing renders every look at full size on every machine (it
/// never defers one) and keeps them: at its peak it holds the master, the
/// looks made so far and the working planes of the one being made, or the
/// three looks, the before picture and the working planes of the star
/// detection: about 5 + 4.5 x planes float planes of the picture (9.5 for
/// a grey picture, 18.5 for a colour one; measured from 12 to 61 MP, a grey
/// one rises by 8.8 planes a pixel, a colour one by 17.1). Beside them the
/// large previews of the active look and of the before picture, shrunk to
/// at most 3840 px on their longer edge, with their PNG data and the
/// reply's copies of it (about 24 bytes a preview pixel: this part stops
/// growing past 3840 px), and 64 MiB the stages keep whatever the size.
[[nodiscard]] std::uint64_t finishing_cost_bytes(std::uint64_t width, std::uint64_t height, std::uint64_t planes);

/// A byte count for a sentence: "512 MB", "6.4 GB" (decimal units).
[[nodiscard]] std::string describe_bytes(std::uint64_t bytes);

class JobMemory;

/// What the jobs of the process have reserved. Each job's reservation is
/// the largest picture it has taken on; it is given back when the job ends.
/// The lock is held only to read the memory facts and change the sums.
class MemoryLedger {
 public:
  /// `status` reads the memory facts (the system's by default); `limit`,
  /// when given, replaces the limit those facts give.
  explicit MemoryLedger(std::function<MemoryStatus()> status = [] { return read_memory_status(); },
                        std::function<std::uint64_t(const MemoryStatus&)> limit = {});

  /// Reserves `cost_bytes` for `job` (no more than it holds already when it
  /// holds that much). Refused with the sentence of `check_picture_budget`
  /// when the picture is larger than the limit itself (or of
  /// `check_work_budget` when `work` is set: the cost is a whole job's work
  /// on the picture); otherwise with a sentence whose advice would make
  /// room: "the picture is {w}x{h} pixels: working on it would take about
  /// {cost}, but with other work in progress only {free} of the {limit} this
  /// machine can give Nightloom is free; try again when that work has
  /// finished" when the other jobs' end alone would; else, when a session
  /// other than the job's own is open, "…but with the pictures already open
  /// only {free} of the {limit} … is free; close a session you no longer
  /// need, then try again" when closing the pictures open beside the program
  /// (what the process holds beyond what it held when the ledger was made,
  /// and beyond the jobs) would, or "…but with the pictures already open and
  /// other work in progress only {free} of the {limit} … is free; close a
  /// session you no longer need and try again when that work has finished"
  /// when that and the other jobs' end together would; else "…but only
  /// {free} of the {limit} … is free", with no advice. When even the program
  /// alone would leave too little, the sentence is "…but even with nothing
  /// else open or running only {free} of the {limit} … is free", with what
  /// the program alone leaves free. Whether a session is open chooses only
  /// the sentence, never what is accepted.
  [[nodiscard]] std::expected<void, std::string> reserve(JobMemory& job, std::uint64_t width,
                                                         std::uint64_t height, std::uint64_t cost_bytes,
                                                         bool work = false);

  /// The most `job` could hold now in all, as `reserve` would accept it for
  /// the job's total: its reservation, or what is free beside the others and
  /// what the process holds, when that is more.
  [[nodiscard]] std::uint64_t room(const JobMemory& job) const;

  /// A session of this id has opened, or has closed (an id never seen
  /// opening changes nothing). Sessions are counted per id.
  void session_opened(std::string_view id);
  void session_closed(std::string_view id);
  /// Whether a session other than the one `job` works on is open.
  [[nodiscard]] bool other_session_open(const JobMemory& job) const;

  /// Bytes reserved by every job now.
  [[nodiscard]] std::uint64_t reserved() const;
  /// The most `reserved` has been since the last reset (for measuring what
  /// a command takes on against what it holds).
  [[nodiscard]] std::uint64_t peak_reserved() const;
  void reset_peak_reserved();

 private:
  friend class JobMemory;
  void release(JobMemory& job);
  /// What is held beside a job: what the process held when the outstanding
  /// reservations began, the other jobs' reservations, and what the process
  /// has grown by since beyond the job's own reservation.
  struct Beside {
    std::uint64_t base = 0;
    std::uint64_t others = 0;
    std::uint64_t grown = 0;
  };
  /// The lock is held.
  [[nodiscard]] Beside held_beside(const JobMemory& job, std::uint64_t resident) const;
  /// What is free beside `job` for a process of `resident` bytes under
  /// `limit`; the lock is held.
  [[nodiscard]] std::uint64_t free_beside(const JobMemory& job, std::uint64_t resident, std::uint64_t limit) const;
  /// `other_session_open` with the lock held.
  [[nodiscard]] bool other_session_open_locked(const JobMemory& job) const;
  /// The sentence that refuses `cost_bytes` to `job`; the lock is held.
  [[nodiscard]] std::string refusal(const JobMemory& job, std::uint64_t width, std::uint64_t height,
                                    std::uint64_t cost_bytes, std::uint64_t resident, std::uint64_t limit) const;

  std::function<MemoryStatus()> status_;
  std::function<std::uint64_t(const MemoryStatus&)> limit_;
  mutable std::mutex mutex_;
  std::uint64_t reserved_ = 0;
  std::uint64_t peak_reserved_ = 0;
  /// What the process held when the reservations now outstanding began.
  std::uint64_t base_resident_ = 0;
  /// The program's own: what the process held when the ledger was made (or
  /// less, once it has been seen to hold less).
  std::uint64_t own_resident_ = 0;
  /// The sessions open, by id, with how many times each is open.
  std::map<std::string, std::uint64_t, std::less<>> sessions_;
};

/// The process's ledger.
[[nodiscard]] MemoryLedger& process_memory_ledger();

/// Installs what a ledger calls, once and without its lock, before it
/// refuses a picture for what the process holds (rather than for what other
/// jobs reserved): the freeing of closed sessions still under way. The
/// ledger then reads the memory facts again. Answers the waiter it replaces.
std::function<void()> set_memory_release_waiter(std::function<void()> waiter);

/// What the work on this thread may hold: the room of its job's account
/// (`MemoryLedger::room`), or the limit for these memory facts outside any
/// job.
[[nodiscard]] std::uint64_t job_memory_room(const MemoryStatus& status);

/// The memory account of one job: while it lives, the pictures that the
/// readers take on on this thread are reserved for it in `ledger`; all of it
/// is given back when it ends. Accounts may nest on a thread (the inner one
/// counts while it lives, and starts with the session of the one it nests in).
class JobMemory {
 public:
  explicit JobMemory(MemoryLedger& ledger = process_memory_ledger());
  ~JobMemory();
  JobMemory(const JobMemory&) = delete;
  JobMemory& operator=(const JobMemory&) = delete;

  /// Bytes reserved for this job now.
  [[nodiscard]] std::uint64_t reserved() const noexcept { return reserved_; }
  /// The ledger it reserves in.
  [[nodiscard]] MemoryLedger& ledger() const noexcept { return ledger_; }

  /// The id of the session this job works on (empty: none). A refusal never
  /// sends the user to close the job's own session.
  [[nodiscard]] const std::string& session() const noexcept { return session_; }
  void set_session(std::string id) { session_ = std::move(id); }

  /// The account of the work this thread does now (carried into the tasks
  /// of parallel loops), or none.
  [[nodiscard]] static JobMemory* current() noexcept;

 private:
  friend class MemoryLedger;
  MemoryLedger& ledger_;
  std::uint64_t reserved_ = 0;
  JobMemory* previous_ = nullptr;
  std::string session_;
};

}  // namespace nightloom
