/*
 * Forks a child process for one measurement, lets it make its inputs and send one command, and
 * carries the figures back through a pipe as one raw struct. measure_command is the parent's side
 * and run_measuring_child the child's, which makes the inputs before it takes its baseline, so
 * that the figures cover the command alone. The rest supplies such runs: writers of FITS lights
 * and calibration frames, create_image_of, which joins them into a PrepareCommand, and builders of
 * the AnswerCheck that decides from the answer whether a run counts.
 */
#include "support/estimate_run.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "lib/blocking_pool.hpp"
#include "lib/memory_budget.hpp"
#include "pipeline/session/session.hpp"
#include "support/fits_writer.hpp"
#include "support/process_memory.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"
#include "util/parallel.hpp"
#include "util/return_freed_blocks.hpp"

namespace nightloom::testsupport {
namespace {

namespace fs = std::filesystem;

constexpr double kBytesPerMiB = 1024.0 * 1024.0;
constexpr const char* kBigMemoryLock = "/tmp/nightloom-bigmem.lock";

/// What the child sends back through its pipe.
struct MeasuringChildFigures {
  // Numbers and a flag only: the struct crosses the pipe as raw bytes, so a member that owns
  // memory, such as a string, would arrive as a pointer into the dead child.
  double rise_mib = 0;
  double reserved_mib = 0;
  double before_mib = 0;
  bool ok = false;
  double peak_resident_mib = 0;
  double first_reserved_mib = 0;
  double worst_excess_mib = 0;
  double worst_rise_mib = 0;
  double worst_reserved_mib = 0;
  std::size_t samples = 0;
};

/// Reads the ledger's total reservation and the resident size every 20 ms
/// on a thread of its own, from its start until `stop`. A thread that
/// cannot be started, or a reading that fails, leaves samples out: nothing
/// it does fails a run.
class RunSampler {
 public:
  /// `before_mib`: the resident size before the command, which the rises
  /// are measured from.
  explicit RunSampler(double before_mib) : before_mib_(before_mib) {
    // The thread starts in the body, not in the initialiser list, because by then the members that
    // run() touches exist, the figures declared after thread_ among them.
    try {
      thread_ = std::thread([this] { run(); });
    } catch (...) {
      // No thread, no samples.
    }
  }
  ~RunSampler() { stop(); }
  RunSampler(const RunSampler&) = delete;
  RunSampler& operator=(const RunSampler&) = delete;

  /// Stops the thread and waits for it to end (nothing when it has).
  void stop() {
    // False both when the thread never started and after a join, so the destructor may follow an
    // explicit stop().
    if (!thread_.joinable()) return;
    {
      // Set under the mutex so that the change cannot slip between the thread's test of the flag
      // and its going to sleep, where the notification would be lost.
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  /// Puts what the samples found into `out`; call after `stop`.
  void fill(MeasuringChildFigures& out) const {
    out.first_reserved_mib = first_reserved_mib_;
    out.samples = samples_;
    // Without a counted sample the worst figures keep their zeros. The first reservation is passed
    // on regardless, as it may have been seen in a reading whose later half did not count.
    if (samples_ == 0) return;
    out.worst_excess_mib = worst_excess_mib_;
    out.worst_rise_mib = worst_rise_mib_;
    out.worst_reserved_mib = worst_reserved_mib_;
  }

 private:
  static constexpr std::chrono::milliseconds kEvery{20};

  // An exception that left a thread's function would end the whole process, hence the catch around
  // the loop.
  void run() noexcept {
    try {
      std::unique_lock lock(mutex_);
      while (!stopping_) {
        // The mutex guards stopping_ alone and is let go during the reading, so stop() can set the
        // flag meanwhile. The first sample is taken at once, before any wait.
        lock.unlock();
        take();
        lock.lock();
        // The flag is tested before sleeping, so a stop that came during take() ends the loop
        // without another wait. The 20 ms run from the end of one sample to the start of the next.
        wake_.wait_for(lock, kEvery, [this] { return stopping_; });
      }
    } catch (...) {
      // Sampling ends early; the run goes on.
    }
  }

  void take() {
    // The reservation is read on both sides of the resident size and the
    // later reading kept: a job reserves before it takes a picture on, so
    // a raise between the two readings is already in the resident size. A
    // sample either side of which no reservation is held does not count.
    const std::uint64_t reserved_before = process_memory_ledger().reserved();
    if (reserved_before == 0) return;
    // Kept from the first reading above 0 and not touched again, so later raises do not show in
    // it.
    if (first_reserved_mib_ == 0) first_reserved_mib_ = static_cast<double>(reserved_before) / kBytesPerMiB;
    const double resident = rss_mb();
    const std::uint64_t reserved = process_memory_ledger().reserved();
    if (resident <= 0 || reserved == 0) return;
    const double rise = resident - before_mib_;
    const double reserved_mib = static_cast<double>(reserved) / kBytesPerMiB;
    const double excess = rise - reserved_mib;
    // The first sample is taken whatever its sign, since a run that stays under its reservation
    // would never beat the initial 0. A rise of 300 MiB against 350 reserved gives -50; a later
    // 340 against 380 gives -40 and replaces it. The three figures change together, so they
    // describe one moment.
    if (samples_ == 0 || excess > worst_excess_mib_) {
      worst_excess_mib_ = excess;
      worst_rise_mib_ = rise;
      worst_reserved_mib_ = reserved_mib;
    }
    ++samples_;
  }

  const double before_mib_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
  // Written by the thread alone, read after it was joined.
  double first_reserved_mib_ = 0;
  double worst_excess_mib_ = 0;
  double worst_rise_mib_ = 0;
  double worst_reserved_mib_ = 0;
  std::size_t samples_ = 0;
};

/// True when one of this process's open files is `path` (the lock taken by
/// flock(1) around this program): taking it again would wait forever.
bool holds_lock_file_open(const fs::path& path) {
  // Each entry of /proc/self/fd is a symbolic link to what the descriptor has open, its target a
  // resolved path, so the wanted path is resolved too before comparing. An open descriptor is
  // enough for a match; whether it carries the lock is not asked.
  std::error_code ec;
  const fs::path wanted = fs::weakly_canonical(path, ec);
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    const fs::path target = fs::read_symlink(entry.path(), link_ec);
    if (!link_ec && target == wanted) return true;
  }
  return false;
}

/// The shared lock of large runs, held while it lives (nothing when the
/// lock file cannot be opened, or this process already holds it open).
class BigMemoryLock {
 public:
  explicit BigMemoryLock(bool wanted) {
    // flock ties a lock to the open file description, so a second open of the file would contend
    // with the first even within one process.
    if (!wanted || holds_lock_file_open(kBigMemoryLock)) return;
    // The lock call below blocks until another holder lets go. O_CLOEXEC keeps the descriptor out
    // of programs started by exec; a forked child still inherits it.
    fd_ = ::open(kBigMemoryLock, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      ::close(fd_);
      // Marks the lock as not held, so that the destructor does not close the descriptor a second
      // time.
      fd_ = -1;
    }
  }
  ~BigMemoryLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
  }
  BigMemoryLock(const BigMemoryLock&) = delete;
  BigMemoryLock& operator=(const BigMemoryLock&) = delete;

 private:
  int fd_ = -1;
};

// The child's whole life, ending in _exit. Environment and allocator settings come first, before
// the state and the pools are built, so that whatever these read or allocate on construction
// already falls under them.
[[noreturn]] void run_measuring_child(const PrepareCommand& prepare, const EstimateRunOptions& options, int out_fd) {
  MeasuringChildFigures out;
  for (const auto& [name, value] : options.environment) ::setenv(name.c_str(), value.c_str(), 1);
  large_blocks_from_the_system();
  const par::ThreadLimit threads(options.threads);
  TempDir dir;
  ::setenv("NIGHTLOOM_DATA_DIR", dir.path().c_str(), 1);
  auto state = std::make_shared<AppState>();
  BlockingPool pool(2);
  Dispatcher d(CommandServices{state, nullptr}, pool);
  // The temporary folder's destructor does not run past _exit: it is
  // removed here, whichever way the child ends.
  const auto leave = [&dir](int code) {
    std::error_code ec;
    fs::remove_all(dir.path(), ec);
    // Plain exit would run the atexit handlers and static destructors copied from the parent by
    // fork, which belong to the parent.
    _exit(code);
  };
  const std::optional<PreparedCommand> run = prepare(dir.path(), d);
  // Nothing has been written to the pipe at this point, so the parent sees both a short read and a
  // non-zero status.
  if (!run) leave(2);
  // Sets the baseline. Memory freed by the preparation goes back first, since the command could
  // otherwise reuse those pages without the resident size rising and would look too small. Both
  // peaks are then reset, so that a maximum reached while preparing does not stand in for the
  // command's.
  util::give_back_freed_memory();
  process_memory_ledger().reset_peak_reserved();
  reset_peak_rss();
  out.before_mib = rss_mb();
  std::optional<RunSampler> sampler;
  // Started between the baseline and the call, so the command's first reservation falls within the
  // sampling.
  if (options.sample) sampler.emplace(out.before_mib);
  const Reply reply = d.call(run->command, run->args).get();
  if (sampler) {
    // Joined before fill() reads, as the thread writes its figures without a lock.
    sampler->stop();
    sampler->fill(out);
  }
  // The peak is read before the reply is dumped or checked, so memory spent on that does not count
  // as the command's.
  out.peak_resident_mib = peak_rss_mb();
  out.rise_mib = out.peak_resident_mib - out.before_mib;
  out.reserved_mib = static_cast<double>(process_memory_ledger().peak_reserved()) / kBytesPerMiB;
  out.ok = reply.resolved;
  if (!out.ok) std::fprintf(stderr, "%s: %s\n", run->command.c_str(), reply.value.dump().c_str());
  // A check runs only on an answer that resolved; a failed one turns `ok` off but leaves the
  // figures as measured.
  if (out.ok && run->check) {
    if (const std::optional<std::string> why = run->check(reply.value)) {
      std::fprintf(stderr, "%s: the answer does not show the road measured: %s\n", run->command.c_str(),
                   why->c_str());
      out.ok = false;
    }
  }
  (void)!::write(out_fd, &out, sizeof out);
  // A refused command or a failed check still exits with 0: the figures are valid and `ok` carries
  // the verdict.
  leave(0);
  // `leave` is a lambda without a noreturn mark, so the compiler is told here that the promise of
  // [[noreturn]] holds.
  __builtin_unreachable();
}

}  // namespace

EstimateFigures measure_command(const PrepareCommand& prepare, const EstimateRunOptions& options) {
  // Taken before the fork and released on return, after the child has been waited for, so it spans
  // the whole measurement.
  const BigMemoryLock lock(options.big);
  int fds[2];
  if (::pipe(fds) != 0) return {};
  // Text still in the stdio buffers would be copied by the fork and could come out twice.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {};
  }
  if (child == 0) {
    ::close(fds[0]);
    run_measuring_child(prepare, options, fds[1]);
  }
  ::close(fds[1]);
  // The parent's write end is closed by now, so a child that ends without writing gives end of
  // file; with it open the read would wait forever.
  MeasuringChildFigures got;
  // A pipe write this small is atomic, so one read gets the whole struct.
  const bool read_all = ::read(fds[0], &got, sizeof got) == static_cast<ssize_t>(sizeof got);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Figures count only when the struct came whole and the child exited with 0; a death by signal
  // fails WIFEXITED. The empty answer has `ok` false.
  if (!read_all || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "the measuring process ended with status %d\n", status);
    return {};
  }
  return EstimateFigures{.rise_mib = got.rise_mib,
                         .reserved_mib = got.reserved_mib,
                         .before_mib = got.before_mib,
                         .ok = got.ok,
                         .peak_resident_mib = got.peak_resident_mib,
                         .first_reserved_mib = got.first_reserved_mib,
                         .worst_excess_mib = got.worst_excess_mib,
                         .worst_rise_mib = got.worst_rise_mib,
                         .worst_reserved_mib = got.worst_reserved_mib,
                         .samples = got.samples};
}

std::optional<Json> analysed_session(Dispatcher& d, const std::string& command, const Json& args) {
  const Reply r = d.call(command, args).get();
  if (!r.resolved) {
    std::fprintf(stderr, "%s: %s\n", command.c_str(), r.value.dump().c_str());
    return std::nullopt;
  }
  return r.value["analysis"]["sessionId"];
}

bool write_star_light(const fs::path& path, const StarLight& light) {
  RandomStarOptions stars;
  stars.count = 400;
  stars.width = light.width;
  stars.height = light.height;
  stars.margin_px = 12;
  stars.flux_min = 2;
  stars.flux_max = 200;
  // The fixed star seed 5 gives lights of one size the same stars, leaving the noise seed to tell
  // them apart. A mosaic is drawn as one plane whatever `channels` says.
  StarField field = render_star_field(light.width, light.height, random_stars(stars, 5), {},
                                      light.mosaic ? 1 : light.channels);
  // Lifts the field onto a sky of 0.08 and cuts at 1: a sample of 0.95 becomes 1.0, not 1.03. The
  // noise comes after the cut and may pass 1 again.
  for (float& v : field.image.data) v = std::min(v + 0.08f, 1.0f);
  add_gaussian_noise(field.image, 0.003, light.seed);
  // A mosaic is 16-bit whatever `sixteen_bit` says; -32 is the FITS code for 32-bit floats.
  fits::ImageHdu hdu = fits::image_hdu(field.image, {.bitpix = light.mosaic || light.sixteen_bit ? 16 : -32});
  hdu.cards.push_back({"EXPTIME", "60.0", ""});
  hdu.cards.push_back({"IMAGETYP", "'Light Frame'", ""});
  if (light.mosaic) hdu.cards.push_back({"BAYERPAT", "'RGGB    '", ""});
  return fits::write_file(path, fits::FitsFile{hdu, {}}).has_value();
}


namespace {

// FITS files are built of blocks of 2880 bytes; header and data are each filled up to a whole
// number of them.
constexpr std::size_t kFitsBlock = 2880;

// Samples of [0, 1] (clipped; NaN stored as 0) written as 16-bit unsigned
// FITS with `cards` after the structural ones: the bytes fits::write_file
// writes for fits::image_hdu(image, {.bitpix = 16}), the samples encoded
// on the pool, so that a 61 MP picture takes a fraction of a second.
bool write_frame(const fs::path& path, const ImageBuf& image, const std::vector<fits::Card>& cards) {
  // The order of the cards is part of the format: SIMPLE, BITPIX, NAXIS and the axis lengths must
  // lead and END must close, so the caller's cards go in between.
  std::string header;
  const auto put = [&header](const fits::Card& card) { header += fits::format_card(card); };
  put({"SIMPLE", true, "conforms to the FITS standard"});
  put({"BITPIX", std::int64_t{16}, ""});
  put({"NAXIS", std::int64_t{image.channels > 1 ? 3 : 2}, ""});
  put({"NAXIS1", static_cast<std::int64_t>(image.width), ""});
  put({"NAXIS2", static_cast<std::int64_t>(image.height), ""});
  if (image.channels > 1) put({"NAXIS3", static_cast<std::int64_t>(image.channels), ""});
  // FITS 16-bit samples are signed. Unsigned values are stored less 32768, and BZERO tells the
  // reader to add it back.
  put({"BZERO", std::int64_t{32768}, ""});
  put({"BSCALE", std::int64_t{1}, ""});
  for (const fits::Card& card : cards) put(card);
  put({"END", fits::NoValue{}, ""});
  // Rounds up to whole blocks, filled with spaces as a header requires: a grey picture without
  // extra cards has 8 cards of 80 bytes, 640 in all, and grows to 2880.
  header.resize((header.size() + kFitsBlock - 1) / kFitsBlock * kFitsBlock, ' ');

  const std::size_t n = image.data.size();
  // Filled up with zeros, unlike the header: 2000 samples take 4000 bytes and get 5760.
  std::vector<char> data((2 * n + kFitsBlock - 1) / kFitsBlock * kFitsBlock, 0);
  // Sample i owns bytes 2i and 2i + 1 alone, so the chunks write to `data` without a lock.
  par::for_chunks(n, par::min_band_samples, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const float v = image.data[i];
      // 0 becomes -32768 (bytes 80 00) and 1 becomes 32767 (7f ff). NaN is tested first because
      // clamp would let it through and lround has no defined result for it; its 32768 cancels to a
      // stored 0.
      const double physical = std::isnan(v) ? 32768.0 : 65535.0 * std::clamp(static_cast<double>(v), 0.0, 1.0);
      const auto stored = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(physical - 32768.0)));
      // High byte first, as FITS data is big-endian on any machine.
      data[2 * i] = static_cast<char>(stored >> 8);
      data[2 * i + 1] = static_cast<char>(stored & 0xff);
    }
  });
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closed before the stream is tested, so that a failure to flush the last bytes is reported too.
  out.close();
  return static_cast<bool>(out);
}

void add_mosaic_cards(std::vector<fits::Card>& cards, bool mosaic) {
  if (mosaic) cards.push_back({"BAYERPAT", std::string("RGGB"), "the lights' colour filter array"});
}

}  // namespace

bool write_sixteen_bit_field(const fs::path& path, std::size_t width, std::size_t height, std::size_t channels) {
  return write_frame(path, sparse_star_field(width, height, channels), {});
}

bool write_calibration_frame(const fs::path& path, const CalibrationFrame& frame) {
  struct Kind {
    double level;
    double vignetting;
    double noise;
    double exposure_s;
    const char* type;
  };
  // `bias` leaves the switch for the return below it, which also gives the lambda a value on every
  // path.
  const Kind kind = [&] {
    switch (frame.kind) {
      case CalibrationKind::dark: return Kind{0.012, 0.0, 0.002, 60.0, "Dark Frame"};
      case CalibrationKind::flat: return Kind{0.5, 0.3, 0.004, 2.0, "Flat Field"};
      case CalibrationKind::bias: break;
    }
    return Kind{0.006, 0.0, 0.001, 0.001, "Bias Frame"};
  }();
  ImageBuf image = ImageBuf::for_overwrite(frame.width, frame.height, 1);
  if (kind.vignetting > 0) {
    // Starts from 0 so that the flat's level and fall-off come from add_sky alone; the other kinds
    // are one even level.
    std::fill(image.data.begin(), image.data.end(), 0.0f);
    add_sky(image, Sky{.level = kind.level, .vignetting = kind.vignetting});
  } else {
    std::fill(image.data.begin(), image.data.end(), static_cast<float>(kind.level));
  }
  // The offset differs from the 700 of write_field_light, so a light and a calibration frame given
  // the same number do not get the same noise seed.
  add_gaussian_noise(image, kind.noise, 500 + frame.seed);
  std::vector<fits::Card> cards{{"IMAGETYP", std::string(kind.type), ""}, {"EXPTIME", kind.exposure_s, ""}};
  add_mosaic_cards(cards, frame.mosaic);
  return write_frame(path, image, cards);
}

bool write_field_light(const fs::path& path, const FieldLight& light) {
  ImageBuf image = sparse_star_field(light.width, light.height, 1);
  // The field's own noise is the same in every light; this is the light's.
  add_gaussian_noise(image, 0.002, 700 + light.seed);
  std::vector<fits::Card> cards{{"IMAGETYP", std::string("Light Frame"), ""}, {"EXPTIME", 60.0, ""}};
  add_mosaic_cards(cards, light.mosaic);
  if (!light.filter.empty()) cards.push_back({"FILTER", light.filter, ""});
  return write_frame(path, image, cards);
}

std::vector<Star> dithered_field(std::size_t width, std::size_t height, double fwhm_px) {
  RandomStarOptions o;
  o.width = width;
  o.height = height;
  // 6000 x 4000 pixels give 3000 stars; 1000 x 1000 would give 125 and are raised to 150.
  o.count = std::max<std::size_t>(width * height / 8000, 150);
  o.margin_px = 24;  // the dither moves the field by up to 16 px
  // Peaks of 0.05 to 0.9 above the sky whatever the width.
  const double area = (fwhm_px / 1.2) * (fwhm_px / 1.2);
  // A star's light spreads over an area that grows with the square of its width, so the flux grows
  // alike to hold the peak: at 2.4 px `area` is 4 and the range 0.32 to 6.
  o.flux_min = 0.08 * area;
  o.flux_max = 1.5 * area;
  o.fwhm_px = fwhm_px;
  o.min_separation_px = 6;
  // The seed is fixed, so equal arguments give the same field again.
  return random_stars(o, 17);
}

bool write_dithered_light(const fs::path& path, std::span<const Star> field, std::size_t index, std::size_t width,
                          std::size_t height, bool mosaic, const std::string& filter) {
  // Only `index` tells the lights of a series apart here, so a series needs the same `field` and a
  // new index for each light.
  ImageBuf image = dithered_light(field, index, width, height);
  std::vector<fits::Card> cards{{"IMAGETYP", std::string("Light Frame"), ""}, {"EXPTIME", 60.0, ""}};
  add_mosaic_cards(cards, mosaic);
  if (!filter.empty()) cards.push_back({"FILTER", filter, ""});
  return write_frame(path, image, cards);
}

bool write_session_files(const fs::path& folder, const SessionFiles& files) {
  // No filters becomes one unnamed filter, so the loop below still runs once; the empty name then
  // leaves out the FILTER card and the name's part in the file name.
  const std::vector<std::string> filters = files.filters.empty() ? std::vector<std::string>{""} : files.filters;
  // Tested before any folder is made, so a list of the wrong length leaves nothing on disk.
  if (!files.lights_per_filter.empty() && files.lights_per_filter.size() != filters.size()) {
    std::fprintf(stderr, "%zu light counts were given for %zu sets of lights\n", files.lights_per_filter.size(),
                 filters.size());
    return false;
  }
  std::error_code ec;
  const fs::path lights = folder / "lights";
  fs::create_directories(lights, ec);
  if (ec) return false;
  const bool dithered = files.dithered_star_fwhm_px > 0;
  const std::vector<Star> field =
      dithered ? dithered_field(files.width, files.height, files.dithered_star_fwhm_px) : std::vector<Star>{};
  unsigned seed = 1;
  std::size_t step = 0;  // the dither's index, running on across the filters
  for (std::size_t f = 0; f < filters.size(); ++f) {
    const std::string& filter = filters[f];
    const std::size_t count = files.lights_per_filter.empty() ? files.lights : files.lights_per_filter[f];
    // `i` restarts with each filter while `seed` and `step` run on: with two filters of 3 lights
    // the second set has i 0 to 2, step 3 to 5 and seed 4 to 6, and the calibration frames go on
    // from seed 7.
    for (std::size_t i = 0; i < count; ++i, ++seed, ++step) {
      const fs::path path =
          lights / (filter.empty() ? fmt::format("light_{:03}.fits", i) : fmt::format("light_{}_{:03}.fits", filter, i));
      const bool written = dithered
                               ? write_dithered_light(path, field, step, files.width, files.height, files.mosaic,
                                                      filter)
                               : write_field_light(path, {.width = files.width,
                                                          .height = files.height,
                                                          .mosaic = files.mosaic,
                                                          .filter = filter,
                                                          .seed = seed});
      // The first failure ends the writing; files already written stay in the folder.
      if (!written) return false;
    }
  }
  const struct {
    CalibrationKind kind;
    std::size_t count;
    const char* folder;
  } sets[] = {{CalibrationKind::dark, files.darks, "darks"},
              {CalibrationKind::flat, files.flats, "flats"},
              {CalibrationKind::bias, files.bias, "bias"}};
  for (const auto& set : sets) {
    // A kind with no frames gets no folder either.
    if (set.count == 0) continue;
    fs::create_directories(folder / set.folder, ec);
    if (ec) return false;
    for (std::size_t i = 0; i < set.count; ++i, ++seed) {
      const CalibrationFrame frame{
          .kind = set.kind, .width = files.width, .height = files.height, .mosaic = files.mosaic, .seed = seed};
      if (!write_calibration_frame(folder / set.folder / fmt::format("{}_{:03}.fits", set.folder, i), frame)) {
        return false;
      }
    }
  }
  return true;
}

PrepareCommand create_image_of(SessionFiles files, Json options, AnswerCheck check) {
  // The lambda owns its files, options and check, as it is called after create_image_of has
  // returned. It hands out copies of the last two, so it can be called more than once.
  return [files = std::move(files), options = std::move(options),
          check = std::move(check)](const fs::path& dir, Dispatcher& d) -> std::optional<PreparedCommand> {
    const fs::path folder = dir / "night";
    if (!write_session_files(folder, files)) {
      std::fprintf(stderr, "the session's files could not be written in %s\n", folder.c_str());
      return std::nullopt;
    }
    const Reply analysed = d.call("analyze_paths", Json{{"paths", Json::array({folder.string()})}}).get();
    if (!analysed.resolved || !analysed.value.contains("analysis")) {
      std::fprintf(stderr, "analyze_paths: %s\n", analysed.value.dump().c_str());
      return std::nullopt;
    }
    const Json& a = analysed.value.at("analysis");
    const auto counted = [&a](const char* key, std::size_t written) {
      // A missing count reads as 0 and so agrees when none were written. A mismatch ends the run,
      // because frames sorted as something else would have the command measured on other work than
      // intended.
      if (a.value(key, std::uint64_t{0}) == written) return true;
      std::fprintf(stderr, "the analysis counted %s %s, %zu were written\n", a.value(key, Json()).dump().c_str(),
                   key, written);
      return false;
    };
    if (!counted("darkCount", files.darks) || !counted("flatCount", files.flats) ||
        !counted("biasCount", files.bias)) {
      return std::nullopt;
    }
    // One filter alone is not asked for a palette.
    if (files.filters.size() >= 2 && a.value("palettes", Json::array()).empty()) {
      std::fprintf(stderr, "the analysis named no palette for the filters written\n");
      return std::nullopt;
    }
    return PreparedCommand{"create_image", Json{{"sessionId", a["sessionId"]}, {"options", options}}, check};
  };
}

namespace {

// The texts of the create_image result's `key` list.
const Json& result_texts(const Json& answer, const char* key) {
  // Static because the function returns a reference: a local empty list would be gone by the time
  // the caller looks at it.
  static const Json none = Json::array();
  const auto result = answer.find("result");
  if (result == answer.end() || !result->is_object()) return none;
  const auto list = result->find(key);
  return list != result->end() && list->is_array() ? *list : none;
}

AnswerCheck result_holds(const char* key, std::string text) {
  // `key` is captured as a pointer, so it must outlive the check; the callers here pass string
  // literals. `text` is owned.
  return [key, text = std::move(text)](const Json& answer) -> std::optional<std::string> {
    for (const Json& entry : result_texts(answer, key)) {
      // A part of an entry is enough for a match, and entries that are not strings are passed
      // over.
      if (entry.is_string() && entry.get<std::string>().find(text) != std::string::npos) return std::nullopt;
    }
    return fmt::format("no entry of the result's {} contains \"{}\" (it holds {})", key, text,
                       result_texts(answer, key).dump());
  };
}

}  // namespace

AnswerCheck result_logged(std::string text) { return result_holds("log", std::move(text)); }

AnswerCheck result_warned(std::string text) { return result_holds("warnings", std::move(text)); }

AnswerCheck result_drizzled(double factor, std::size_t light_width) {
  return [=](const Json& answer) -> std::optional<std::string> {
    // An answer without a "result" gives an empty object, hence width 0 and not drizzled, and ends
    // in the message below rather than an exception.
    const Json result = answer.value("result", Json::object());
    const auto width = result.value("width", std::uint64_t{0});
    // Both must hold: with factor 1.5 and lights of 1000 px, a drizzled result of 1500 px passes,
    // while one of 1499 px, or a wider one not marked drizzled, fails.
    if (result.value("drizzled", false) &&
        static_cast<double>(width) >= factor * static_cast<double>(light_width)) {
      return std::nullopt;
    }
    return fmt::format("the result is {} px wide from lights of {} px and drizzled is {}; its log: {}", width,
                       light_width, result.value("drizzled", Json()).dump(), result.value("log", Json()).dump());
  };
}

AnswerCheck result_wider(double factor, std::size_t light_width) {
  return [=](const Json& answer) -> std::optional<std::string> {
    const Json result = answer.value("result", Json::object());
    const auto width = result.value("width", std::uint64_t{0});
    // Judges by width alone and leaves the "drizzled" mark out, since a picture composed from a
    // drizzled channel need not carry it.
    if (static_cast<double>(width) >= factor * static_cast<double>(light_width)) return std::nullopt;
    return fmt::format("the picture is {} px wide from lights of {} px; its warnings: {}", width, light_width,
                       result.value("warnings", Json()).dump());
  };
}

AnswerCheck any_of(std::vector<AnswerCheck> checks) {
  return [checks = std::move(checks)](const Json& answer) -> std::optional<std::string> {
    // Gathers the reasons in order, joined by "; ", and drops them once a check holds. An empty
    // list fails with an empty reason, since the returned optional still has a value.
    std::string why;
    for (const AnswerCheck& check : checks) {
      const std::optional<std::string> failed = check(answer);
      if (!failed) return std::nullopt;
      why += (why.empty() ? "" : "; ") + *failed;
    }
    return why;
  };
}

AnswerCheck all_of(std::vector<AnswerCheck> checks) {
  return [checks = std::move(checks)](const Json& answer) -> std::optional<std::string> {
    for (const AnswerCheck& check : checks) {
      // Stops at the first failure and gives its reason alone, so later checks are not run. An
      // empty list passes.
      if (auto why = check(answer)) return why;
    }
    return std::nullopt;
  };
}

}  // namespace nightloom::testsupport
