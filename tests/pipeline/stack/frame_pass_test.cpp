#include "pipeline/stack/frame_pass.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "engine/registration_fixtures.hpp"
#include "engine/stacking/integrate.hpp"
#include "lib/memory_budget.hpp"
#include "pipeline/stack_session_fixture.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"
#include "util/parallel.hpp"

namespace nightloom::pipeline {
namespace {

namespace fs = std::filesystem;
using test::StackSession;
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// ------------------------------------------------------------- batches

/// A frame stand-in that counts how many are alive.
struct Counted {
  std::shared_ptr<std::atomic<int>> alive;
  std::shared_ptr<std::atomic<int>> peak;
  std::size_t position = 0;
  Counted(std::shared_ptr<std::atomic<int>> a, std::shared_ptr<std::atomic<int>> p, std::size_t pos)
      : alive(std::move(a)), peak(std::move(p)), position(pos) {
    const int now = ++*alive;
    int seen = peak->load();
    while (now > seen && !peak->compare_exchange_weak(seen, now)) {
    }
  }
  Counted(Counted&& o) noexcept : alive(std::move(o.alive)), peak(std::move(o.peak)), position(o.position) {}
  Counted& operator=(Counted&&) = delete;
  ~Counted() {
    if (alive) --*alive;
  }
};

struct BatchRun {
  std::shared_ptr<std::atomic<int>> alive = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> peak = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> produced{0};
  std::vector<std::size_t> consumed;
  std::vector<int> produced_at_consumption;

  bool run(std::size_t n, std::size_t batch, std::size_t stop_at = SIZE_MAX) {
    return run_batches<Counted>(
        n, batch,
        [&](std::size_t p) {
          ++produced;
          return Counted(alive, peak, p);
        },
        [&](std::size_t p, Counted&& c) {
          EXPECT_EQ(c.position, p);
          consumed.push_back(p);
          produced_at_consumption.push_back(produced.load());
          return p != stop_at;
        });
  }
};

TEST(RunBatches, SevenFramesInBatchesOfThree) {
  BatchRun r;
  ASSERT_TRUE(r.run(7, 3));
  EXPECT_EQ(r.consumed, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6}));
  // While batch [c, c + 3) is consumed, everything before c + 3 is produced
  // and nothing at or past c + 6.
  const std::vector<std::pair<int, int>> bounds = {{3, 6}, {3, 6}, {3, 6}, {6, 7}, {6, 7}, {6, 7}, {7, 7}};
  for (std::size_t p = 0; p < 7; ++p) {
    EXPECT_GE(r.produced_at_consumption[p], bounds[p].first) << p;
    EXPECT_LE(r.produced_at_consumption[p], bounds[p].second) << p;
  }
  EXPECT_LE(r.peak->load(), 6);  // two batches
  EXPECT_EQ(r.alive->load(), 0);
}

TEST(RunBatches, OneAtATimeAndOneBigBatchAreASingleInOrderPass) {
  for (const std::size_t batch : {std::size_t{0}, std::size_t{1}, std::size_t{20}}) {
    BatchRun r;
    ASSERT_TRUE(r.run(7, batch));
    EXPECT_EQ(r.consumed, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6}));
    if (batch <= 1) {
      EXPECT_EQ(r.peak->load(), 1);
    }
    EXPECT_EQ(r.alive->load(), 0);
  }
}

TEST(RunBatches, AFalseAnswerStopsThePassAndReleasesTheFrames) {
  BatchRun r;
  EXPECT_FALSE(r.run(12, 3, 4));
  EXPECT_EQ(r.consumed, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  EXPECT_LE(r.produced.load(), 9);
  EXPECT_LE(r.peak->load(), 6);
  EXPECT_EQ(r.alive->load(), 0);
}

// The next batch is read beside the consumption of the current one, on
// another thread when one takes it: each read is still charged to the job
// that runs the pass. The first batch's consumer, on the calling thread,
// waits until one of the next batch's reads has begun, so that another
// thread must make it.
//
// Whether the pool had a second thread to lend is found out, not assumed:
// as it starts to wait, the consumer hands a probe task to the arena the
// pass runs in, which notes the thread that runs it. The calling thread
// runs no task while it waits, so a probe run before the wait ends was run
// by another thread of the arena, one free to take work. The probe is
// spawned after the next batch's task and a thread that steals takes the
// oldest task first, so in a pass that reads beside its consumer that thread
// takes the reads before the probe. The wait is bounded: 20 s for either
// the reads or the probe, then, once the probe has shown a free thread,
// 20 s more for the reads. Only a pass that does not hand the next batch to
// the pool runs out of the second bound; a pool that lends no thread at all
// runs out of the first, and only then is the test skipped.
TEST(RunBatches, TheNextBatchsReadsAreChargedToTheJobOnAnyThread) {
  const int pool_threads = par::thread_count();
  if (pool_threads < 2) {
    GTEST_SKIP() << "the data-parallel pool has " << pool_threads
                 << " thread: no other thread can read the next batch while the calling thread consumes";
  }
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  MemoryStatus machine;
  machine.total_bytes = 64 * kGiB;
  machine.resident_bytes = 100 << 20;
  // The rule's limit for that machine, not NIGHTLOOM_PICTURE_BUDGET_MB.
  MemoryLedger ledger([machine] { return machine; },
                      [](const MemoryStatus& s) { return picture_budget_bytes(s); });
  constexpr std::size_t n = 6;
  constexpr std::size_t batch = 2;
  // Frame p weighs (p + 1) MiB: the job's reservation is the largest frame
  // charged to it.
  const auto frame_bytes = [](std::size_t p) { return static_cast<std::uint64_t>(p + 1) << 20; };
  /// What one read saw, taken with its charge under the test's lock, so
  /// that the reads are charged one at a time and each sees the account as
  /// its own charge left it.
  struct Read {
    bool made = false;
    std::thread::id thread;
    const JobMemory* account = nullptr;
    std::uint64_t job_reserved = 0;
    std::uint64_t ledger_reserved = 0;
  };
  std::vector<Read> reads(n);
  std::vector<std::string> refusals;
  std::mutex mutex;
  std::condition_variable next_begun;
  // Set by the first read of a frame past the first batch, with its position.
  bool second_batch_reading = false;
  std::size_t first_next_read = n;
  // Where the probe ran, once it has.
  bool probe_ran = false;
  std::thread::id probe_thread;
  // How the first consumer's wait ended, and where it ran: whether the
  // probe had shown another thread free by then, and whether the next
  // batch's reads had begun.
  bool second_thread_free = false;
  bool wait_ended_by_reads = false;
  bool first_consumer_waited = false;
  std::thread::id first_consumer_thread;
  const JobMemory* job_account = nullptr;
  std::uint64_t reserved = 0;
  std::thread::id caller;
  constexpr auto wait_bound = std::chrono::seconds(20);
  tbb::task_arena arena(4);
  arena.execute([&] {
    JobMemory job(ledger);
    job_account = &job;
    caller = std::this_thread::get_id();
    tbb::task_group probe;
    const bool finished = run_batches<std::size_t>(
        n, batch,
        [&](std::size_t p) {
          std::lock_guard lock(mutex);
          const auto fits = check_memory_budget(1000, 1000, frame_bytes(p));
          Read& read = reads[p];
          read.made = true;
          read.thread = std::this_thread::get_id();
          read.account = JobMemory::current();
          read.job_reserved = job.reserved();
          read.ledger_reserved = ledger.reserved();
          if (!fits) refusals.push_back(fits.error());
          if (p >= batch && !second_batch_reading) {
            second_batch_reading = true;
            first_next_read = p;
            next_begun.notify_all();
          }
          return p;
        },
        [&](std::size_t p, std::size_t&& item) {
          EXPECT_EQ(item, p);
          if (p == 0) {
            std::unique_lock lock(mutex);
            first_consumer_waited = true;
            first_consumer_thread = std::this_thread::get_id();
            probe.run([&] {
              std::lock_guard probe_lock(mutex);
              probe_ran = true;
              probe_thread = std::this_thread::get_id();
              next_begun.notify_all();
            });
            const auto probe_ran_elsewhere = [&] { return probe_ran && probe_thread != first_consumer_thread; };
            next_begun.wait_for(lock, wait_bound, [&] { return second_batch_reading || probe_ran_elsewhere(); });
            second_thread_free = probe_ran_elsewhere();
            if (second_thread_free) {
              next_begun.wait_for(lock, wait_bound, [&] { return second_batch_reading; });
            }
            wait_ended_by_reads = second_batch_reading;
          }
          return true;
        });
    EXPECT_TRUE(finished);
    reserved = job.reserved();
    // Run by now on whichever thread took it, the calling thread at the
    // latest; nothing it touches may go before it has run.
    probe.wait();
  });

  // On whichever thread a frame was read, it was charged to the job: the
  // read ran on the job's account, whose reservation in the job's ledger
  // covered the frame as soon as it was charged.
  EXPECT_TRUE(refusals.empty()) << refusals.front();
  for (std::size_t p = 0; p < n; ++p) {
    ASSERT_TRUE(reads[p].made) << "frame " << p;
    const char* where = reads[p].thread != caller ? "another thread" : "the calling thread";
    EXPECT_EQ(reads[p].account, job_account) << "frame " << p << ", read on " << where;
    EXPECT_GE(reads[p].job_reserved, frame_bytes(p)) << "frame " << p << ", read on " << where;
    EXPECT_EQ(reads[p].ledger_reserved, reads[p].job_reserved) << "frame " << p << ", read on " << where;
  }
  EXPECT_EQ(reserved, frame_bytes(n - 1));
  EXPECT_EQ(ledger.reserved(), 0u) << "given back when the job ended";

  ASSERT_TRUE(first_consumer_waited);
  EXPECT_EQ(first_consumer_thread, caller) << "the consuming half runs on the calling thread";
  ASSERT_TRUE(probe_ran);
  if (!wait_ended_by_reads && !second_thread_free) {
    GTEST_SKIP() << "no second thread of the pool came to the arena within " << wait_bound.count()
                 << " s of the first consumer's wait: neither the next batch's reads nor the probe began there"
                 << " (the probe ran later, on " << (probe_thread == caller ? "the calling thread" : "another thread")
                 << ")";
  }

  // Another thread was free while the first consumer waited: it either
  // began the next batch's reads or ran the probe. The wait must have ended
  // because those reads had begun, and the read that ended it must have
  // been made by another thread (the checks above put it on the job's
  // account); a pass that leaves the reads until its consumer is done runs
  // out of the wait instead.
  ASSERT_TRUE(wait_ended_by_reads)
      << "the probe ran on another thread of the arena while the first consumer waited, yet none of the next "
      << "batch's reads began within " << wait_bound.count()
      << " s after it: the reading half was not handed to the pool beside the consuming half";
  ASSERT_GE(first_next_read, batch);
  ASSERT_LT(first_next_read, 2 * batch) << "the read that ended the wait belongs to the next batch";
  EXPECT_NE(reads[first_next_read].thread, caller)
      << "frame " << first_next_read << " was read on the calling thread while it waited";
}

// ------------------------------------------------------ gain and offset

TEST(GainAndOffset, SpreadRatioClampedAndLevelsMatched) {
  struct Case {
    float level, spread, ref_level, ref_spread, gain;
  };
  for (const Case c : {Case{0.1f, 0.01f, 0.2f, 0.02f, 2.0f}, Case{0.1f, 1.0f, 0.2f, 0.01f, 0.25f},
                       Case{0.1f, 0.0001f, 0.2f, 0.01f, 4.0f}, Case{0.1f, 1e-7f, 0.2f, 1e-6f, 4.0f},
                       Case{0.3f, 1e-9f, 0.2f, 0.01f, 1.0f}}) {
    const GainOffset go = gain_and_offset({c.level, c.spread}, {c.ref_level, c.ref_spread});
    EXPECT_EQ(go.gain, c.gain) << c.spread;
    EXPECT_EQ(go.offset, c.ref_level - c.level * c.gain) << c.spread;
  }
  std::vector<float> samples = {1.0f, nan, std::numeric_limits<float>::infinity(), -2.0f};
  apply_gain_offset(samples, 0.5f, 2.0f);
  EXPECT_EQ(samples[0], 2.5f);
  EXPECT_TRUE(std::isnan(samples[1]));
  EXPECT_TRUE(std::isinf(samples[2]));
  EXPECT_EQ(samples[3], -3.5f);
}

// ---------------------------------------------------------- the passes

/// The driver's side of a cache pass over the session: the reference in the
/// cache first, then the other eleven frames.
struct CacheRun {
  AlignContext align;
  FrameBook book;
  stack::ProcessingCache cache;
  testsupport::TempDir cache_dir;
  std::unique_ptr<CacheContext> context = std::make_unique<CacheContext>();

  explicit CacheRun(bool correlation_allowed) {
    const StackSession& session = StackSession::get();
    session.fill(align, correlation_allowed);
    cache.folder = cache_dir.path();
    cache.width = StackSession::width;
    cache.height = StackSession::height;
    cache.channels = 1;
    EXPECT_TRUE(stack::cache_write_frame(cache, session.reference, 0.0f, 1.0f, 1.0f));
    for (std::uint64_t s = 1; s < StackSession::frames; ++s) context->frames.push_back(s);
    context->reference_index = 0;
    context->session_frames = session.session_frames;
    context->align = &align;
    context->reference_stats = level_and_spread(session.reference);
    context->block_side = 32;
    context->book = &book;
    context->cache = &cache;
    context->free_space = [](const std::string&) { return std::optional<std::uint64_t>(); };
    book.total = StackSession::frames;
  }
};

std::size_t frame_files_in(const fs::path& folder) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(folder)) n += e.path().extension() == ".nlc" ? 1 : 0;
  return n;
}

/// A preview as the driver starts it, holding the reference with its
/// snapshot published to `job`, on a clock that never moves: no other
/// snapshot falls due while a pass runs.
struct FrozenPreview {
  std::chrono::steady_clock::time_point now{};
  LivePreview preview{StackSession::width, StackSession::height, 1, [this] { return now; }};
  std::string reference_picture;

  explicit FrozenPreview(Job& job) {
    preview.add(StackSession::get().reference, 0.0f, 1.0f, 1.0f);
    auto url = preview.snapshot();
    EXPECT_TRUE(url.has_value());
    reference_picture = url.value_or(std::string());
    publish_preview(job, reference_picture, preview.frames_added(), 0);
  }
  FrozenPreview(const FrozenPreview&) = delete;
  FrozenPreview& operator=(const FrozenPreview&) = delete;
};

TEST(CacheFramesPass, SessionIsCachedWithCorrelationForTheStarPoorFrames) {
  CacheRun run(true);
  ASSERT_TRUE(cache_frames_pass(*run.context, 3));
  EXPECT_FALSE(run.context->out_of_space);
  EXPECT_EQ(run.cache.frame_files.size(), 12u);
  EXPECT_EQ(frame_files_in(run.cache.folder), 12u);
  EXPECT_TRUE(run.book.failures.empty());
  ASSERT_EQ(run.book.transforms.size(), 11u);
  ASSERT_EQ(run.book.levels.size(), 11u);
  ASSERT_EQ(run.book.block_levels.size(), 11u);
  EXPECT_EQ(run.book.done, 11u);
  EXPECT_EQ(run.align.correlation_count.load(), 2u);
  const StackSession& session = StackSession::get();
  for (std::size_t i = 0; i < 11; ++i) {
    EXPECT_LT(test::corner_error(run.book.transforms[i], session.truth(i + 1), StackSession::width,
                                 StackSession::height),
              0.05)
        << i + 1;
  }
}

TEST(CacheFramesPass, WithoutCorrelationTheStarPoorFramesFailWithTheStarSentence) {
  CacheRun run(false);
  ASSERT_TRUE(cache_frames_pass(*run.context, 1));
  EXPECT_EQ(run.cache.frame_files.size(), 10u);
  ASSERT_EQ(run.book.failures.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    const std::size_t s = StackSession::star_poor[k];
    const auto& error = run.align.registration[s].error;
    EXPECT_EQ(run.book.failures[k],
              fmt::format("light{:02}.fits: only {} stars detected; at least 8 are needed to align this frame", s,
                          error.found));
  }
  // Each failure keeps its frame index beside its text.
  EXPECT_EQ(run.book.failure_frames,
            (std::vector<std::uint64_t>{StackSession::star_poor[0], StackSession::star_poor[1]}));
  EXPECT_EQ(run.book.done, 11u);
}

TEST(CacheFramesPass, StopAfterAndTooLittleFreeSpaceEndThePassAsOutOfSpace) {
  {
    CacheRun run(true);
    run.context->stop_after = 3;
    EXPECT_FALSE(cache_frames_pass(*run.context, 2));
    EXPECT_TRUE(run.context->out_of_space);
    EXPECT_EQ(frame_files_in(run.cache.folder), 3u);
    EXPECT_TRUE(run.book.failures.empty());
  }
  {
    CacheRun run(true);
    run.context->free_space = [&](const std::string& folder) {
      EXPECT_EQ(folder, run.cache.folder.string());
      return std::optional<std::uint64_t>(run.cache.largest_file + cache_space_reserve - 1);
    };
    EXPECT_FALSE(cache_frames_pass(*run.context, 1));
    EXPECT_TRUE(run.context->out_of_space);
    EXPECT_EQ(run.cache.frame_files.size(), 1u);
  }
}

TEST(CacheFramesPass, AFinishedPassPublishesEveryFrameItAdded) {
  CacheRun run(true);
  Job job("job");
  FrozenPreview frozen(job);
  run.context->job = &job;
  run.context->preview = &frozen.preview;
  ASSERT_TRUE(cache_frames_pass(*run.context, 3));
  ASSERT_EQ(run.cache.frame_files.size(), 12u);
  // The reference and the eleven frames, rendered once more at the end.
  EXPECT_EQ(frozen.preview.frames_added(), 12u);
  EXPECT_EQ(frozen.preview.frames_at_snapshot(), 12u);
  std::lock_guard lock(job.status_mutex);
  EXPECT_EQ(job.status.preview_frames, 12u);
  ASSERT_TRUE(job.status.preview.has_value());
  EXPECT_TRUE(job.status.preview->starts_with("data:image/png;base64,"));
  EXPECT_TRUE(*job.status.preview != frozen.reference_picture) << "the reference's picture is still shown";
}

TEST(CacheFramesPass, ACancelledPassPublishesNothingNew) {
  // The job is cancelled as the cache is about to take its 5th frame, and
  // as it is about to take the last one. The frame that saw the cancel is
  // still booked and added, so in the second case the pass gets to its end.
  for (const std::size_t cached : {4u, 10u}) {
    CacheRun run(true);
    Job job("job");
    FrozenPreview frozen(job);
    run.context->job = &job;
    run.context->preview = &frozen.preview;
    run.context->free_space = [&run, &job, cached](const std::string&) {
      if (run.cache.frame_files.size() == cached + 1) job.cancel_flag = true;
      return std::optional<std::uint64_t>();
    };
    (void)cache_frames_pass(*run.context, 3);
    ASSERT_TRUE(job.is_cancelled()) << cached;
    EXPECT_EQ(frozen.preview.frames_added(), cached + 2) << cached;
    EXPECT_EQ(frozen.preview.frames_at_snapshot(), 1u) << cached;
    std::lock_guard lock(job.status_mutex);
    EXPECT_EQ(job.status.preview_frames, 1u) << cached;
    EXPECT_TRUE(job.status.preview == frozen.reference_picture) << cached;
  }
}

TEST(CacheFrameWork, ProgressFailuresAndCancellation) {
  CacheRun run(true);
  Job job("job");
  run.context->job = &job;
  run.context->start_progress = 0.4f;
  run.book.total = 10;
  run.book.done = 4;
  // A frame that failed to align: booked as a failure, progress still moves.
  EXPECT_TRUE(cache_frame_work(*run.context, 0, std::unexpected(std::string("could not read it"))));
  EXPECT_EQ(run.book.failures, std::vector<std::string>{"light01.fits: could not read it"});
  EXPECT_EQ(job.status.files_processed, 5u);
  EXPECT_EQ(job.status.total_files, 10u);
  EXPECT_FLOAT_EQ(job.status.progress, 70.0f);

  // Another write error than a full disk: the frame's failure entry.
  AlignedFrame frame;
  frame.image = StackSession::get().reference.clone();
  fs::path gone = run.cache.folder;
  run.cache.folder = gone / "removed";
  EXPECT_TRUE(cache_frame_work(*run.context, 1, frame));
  ASSERT_EQ(run.book.failures.size(), 2u);
  EXPECT_EQ(run.book.failures[1].rfind("light02.fits: could not create ", 0), 0u) << run.book.failures[1];
  EXPECT_EQ(run.book.failure_frames, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_FALSE(run.context->out_of_space);

  job.cancel_flag = true;
  const auto done = run.book.done;
  EXPECT_FALSE(cache_frame_work(*run.context, 2, frame));
  EXPECT_EQ(run.book.done, done);
  EXPECT_FALSE(run.context->out_of_space);
}

// A cache write that runs into the file-size limit. The child test runs in
// a fresh process started with RLIMIT_FSIZE set and SIGXFSZ ignored, so
// that the write fails with EFBIG instead of killing it.
constexpr const char* efbig_child_env = "NIGHTLOOM_TEST_EFBIG_CHILD";

TEST(CacheFrameWorkChild, FileSizeLimitIsOutOfSpace) {
  if (std::getenv(efbig_child_env) == nullptr) GTEST_SKIP() << "runs only as the child of the EFBIG test";
  AlignContext align;
  FrameBook book;
  testsupport::TempDir dir;
  stack::ProcessingCache cache;
  cache.folder = dir.path();
  cache.width = 256;
  cache.height = 256;
  cache.channels = 1;
  ImageBuf noisy(256, 256, 1);
  testsupport::add_sky(noisy, {0.2, 0, 0, 0});
  testsupport::add_gaussian_noise(noisy, 0.05, 3);
  std::vector<SessionFrame> frames(2);
  frames[1].file_name = "big.fits";
  CacheContext context;
  context.frames = {1};
  context.session_frames = frames;
  context.align = &align;
  context.book = &book;
  context.cache = &cache;
  context.reference_stats = {0.2f, 0.05f};
  context.free_space = [](const std::string&) { return std::optional<std::uint64_t>(); };
  AlignedFrame frame;
  frame.image = std::move(noisy);
  EXPECT_FALSE(cache_frame_work(context, 0, std::move(frame)));
  EXPECT_TRUE(context.out_of_space);
  EXPECT_TRUE(book.failures.empty());
  EXPECT_TRUE(cache.frame_files.empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 0);
}

TEST(CacheFrameWork, FileSizeLimitInAChildProcessSetsTheOutOfSpaceFlag) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls before exec: the parent has threads.
    struct rlimit limit{16384, 16384};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, SIG_IGN);
    ::setenv(efbig_child_env, "1", 1);
    char filter[] = "--gtest_filter=CacheFrameWorkChild.FileSizeLimitIsOutOfSpace";
    char* argv[] = {const_cast<char*>("/proc/self/exe"), filter, nullptr};
    ::execv("/proc/self/exe", argv);
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(CacheFileErrors, LackOfRoomIsTold) {
  for (const int err : {ENOSPC, EDQUOT, EFBIG}) EXPECT_TRUE(stack::is_out_of_space_error(err)) << err;
  for (const int err : {0, EIO, EACCES, ENOENT, EROFS}) EXPECT_FALSE(stack::is_out_of_space_error(err)) << err;
}

// ------------------------------------------------------- streaming pass

struct StreamRun {
  AlignContext align;
  FrameBook book;
  std::unique_ptr<StreamContext> context = std::make_unique<StreamContext>();

  explicit StreamRun(bool correlation_allowed) {
    const StackSession& session = StackSession::get();
    session.fill(align, correlation_allowed);
    for (std::uint64_t s = 0; s < StackSession::frames; ++s) context->frames.push_back(s);
    context->reference_index = 0;
    context->session_frames = session.session_frames;
    context->align = &align;
    context->reference_stats = level_and_spread(session.reference);
    context->block_side = 32;
    context->book = &book;
    context->reference_image = &session.reference;
    book.total = StackSession::frames;
  }
};

TEST(StreamingIntegration, AverageMatchesTheCachedAverage) {
  CacheRun cached(true);
  ASSERT_TRUE(cache_frames_pass(*cached.context, 3));
  ASSERT_EQ(cached.cache.frame_files.size(), 12u);
  stack::CombineParams average;
  average.method = stack::method_average;
  StepContext quiet;
  const auto from_cache = stack::integrate_cached(cached.cache, average, quiet);
  ASSERT_TRUE(from_cache) << from_cache.error().message;

  StreamRun run(true);
  const auto streamed = integrate_streaming_frames(*run.context, 4, average);
  ASSERT_TRUE(streamed) << streamed.error().message;
  EXPECT_EQ(streamed->frames, 12u);
  ASSERT_EQ(streamed->image.size(), from_cache->image.size());
  std::size_t compared = 0;
  for (std::size_t i = 0; i < streamed->image.size(); ++i) {
    const float c = from_cache->image[i];
    const float s = streamed->image[i];
    if (!std::isfinite(c)) continue;
    ++compared;
    ASSERT_LE(std::abs(s - c), 1.2e-4 * (std::abs(c) + 1.0 / 4095.0)) << i;
  }
  EXPECT_GT(compared, streamed->image.size() * 9 / 10);
  // The books were kept once, in the first pass.
  EXPECT_EQ(run.book.transforms.size(), 11u);
  EXPECT_TRUE(run.book.failures.empty());
  EXPECT_EQ(run.book.done, 11u);
}

TEST(StreamingPass, FramesLikeTheReferenceKeepTheirBrightness) {
  // Every light shows the same sky with the same noise, shifted and turned
  // by fractions of a pixel: matched to the reference, none may be brightened
  // or dimmed for the smoothing its resampling gave its noise.
  StreamRun run(true);
  for (std::size_t p = 1; p < StackSession::frames; ++p) {
    const FrameOutcome out = per_frame_work(*run.context, p);
    ASSERT_EQ(out.state, FrameOutcome::State::aligned) << p;
    EXPECT_NEAR(out.gain, 1.0f, 0.05f) << "frame " << p;
  }
}

TEST(StreamingPass, BooksOnlyTheFirstPassAndDeliversTheReferenceAsIs) {
  StreamRun run(false);
  Job job("job");
  std::chrono::steady_clock::time_point now{};
  LivePreview preview(StackSession::width, StackSession::height, 1, [&] { return now; });
  run.context->job = &job;
  run.context->preview = &preview;
  run.context->preview_frame_base = 5;
  std::vector<float> weights;
  std::vector<bool> with_image;
  const auto consumer = [&](std::size_t p, FrameDelivery&& d) {
    weights.push_back(d.weight);
    with_image.push_back(d.image.has_value());
    if (p == 0) {
      EXPECT_TRUE(d.image.has_value());
      if (d.image) {
        EXPECT_EQ(d.image->data, StackSession::get().reference.data);
      }
    }
    return true;
  };
  ASSERT_TRUE(streaming_pass(*run.context, 3, consumer));
  EXPECT_EQ(run.book.failures.size(), 2u);
  EXPECT_EQ(run.book.transforms.size(), 9u);
  EXPECT_EQ(run.book.levels.size(), 9u);
  EXPECT_EQ(run.book.done, 9u);
  EXPECT_EQ(weights[0], 1.0f);
  for (std::size_t s : StackSession::star_poor) EXPECT_FALSE(with_image[s]);
  // The clock never moved: one rendering at the first frame, and one when
  // the pass had consumed its last frame.
  EXPECT_EQ(preview.frames_added(), 9u);
  EXPECT_EQ(preview.frames_at_snapshot(), 9u);
  EXPECT_TRUE(job.status.preview.has_value());
  EXPECT_EQ(job.status.preview_frames, 14u);
  EXPECT_EQ(job.status.files_processed, 9u);

  // A second pass delivers again but books nothing.
  weights.clear();
  with_image.clear();
  now += std::chrono::seconds(2);
  ASSERT_TRUE(streaming_pass(*run.context, 1, consumer));
  EXPECT_EQ(run.book.failures.size(), 2u);
  EXPECT_EQ(run.book.transforms.size(), 9u);
  EXPECT_EQ(std::count(with_image.begin(), with_image.end(), true), 10);
  EXPECT_EQ(preview.frames_added(), 9u);

  // Cancelled: no images, and the integration ends with "cancelled".
  job.cancel_flag = true;
  const auto r = integrate_streaming_frames(*run.context, 2, stack::CombineParams{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "cancelled");
}

TEST(StreamingPass, TheFirstPassPublishesEveryFrameItAddedAndLaterPassesNothing) {
  StreamRun run(true);
  Job job("job");
  FrozenPreview frozen(job);
  run.context->job = &job;
  run.context->preview = &frozen.preview;
  const auto consumer = [](std::size_t, FrameDelivery&&) { return true; };
  ASSERT_TRUE(streaming_pass(*run.context, 3, consumer));
  EXPECT_EQ(frozen.preview.frames_added(), 12u);
  EXPECT_EQ(frozen.preview.frames_at_snapshot(), 12u);
  {
    std::lock_guard lock(job.status_mutex);
    EXPECT_EQ(job.status.preview_frames, 12u);
    ASSERT_TRUE(job.status.preview.has_value());
    EXPECT_TRUE(*job.status.preview != frozen.reference_picture) << "the reference's picture is still shown";
    job.status.preview = "the last published picture";
  }

  // A clip pass adds no frame: nothing is rendered or published again,
  // however long after.
  frozen.now += std::chrono::seconds(10);
  ASSERT_TRUE(streaming_pass(*run.context, 3, consumer));
  EXPECT_EQ(frozen.preview.frames_added(), 12u);
  std::lock_guard lock(job.status_mutex);
  EXPECT_TRUE(job.status.preview == "the last published picture") << "published again";
  EXPECT_EQ(job.status.preview_frames, 12u);
}

TEST(StreamingPass, ACancelledPassPublishesNothingNew) {
  // Cancelled while the last frame is handed on: the pass gets to its end
  // with every frame in the preview, and shows none of them.
  StreamRun run(true);
  Job job("job");
  FrozenPreview frozen(job);
  run.context->job = &job;
  run.context->preview = &frozen.preview;
  const auto consumer = [&](std::size_t p, FrameDelivery&&) {
    if (p + 1 == StackSession::frames) job.cancel_flag = true;
    return true;
  };
  (void)streaming_pass(*run.context, 3, consumer);
  ASSERT_TRUE(job.is_cancelled());
  EXPECT_EQ(frozen.preview.frames_added(), 12u);
  EXPECT_EQ(frozen.preview.frames_at_snapshot(), 1u);
  std::lock_guard lock(job.status_mutex);
  EXPECT_EQ(job.status.preview_frames, 1u);
  EXPECT_TRUE(job.status.preview == frozen.reference_picture);
}

}  // namespace
}  // namespace nightloom::pipeline
