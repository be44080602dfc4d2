#include "support/estimate_run.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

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
  double rise_mib = 0;
  double reserved_mib = 0;
  double before_mib = 0;
  bool ok = false;
};

/// True when one of this process's open files is `path` (the lock taken by
/// flock(1) around this program): taking it again would wait forever.
bool holds_lock_file_open(const fs::path& path) {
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
    if (!wanted || holds_lock_file_open(kBigMemoryLock)) return;
    fd_ = ::open(kBigMemoryLock, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      ::close(fd_);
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
    _exit(code);
  };
  const std::optional<PreparedCommand> run = prepare(dir.path(), d);
  if (!run) leave(2);
  util::give_back_freed_memory();
  process_memory_ledger().reset_peak_reserved();
  reset_peak_rss();
  out.before_mib = rss_mb();
  const Reply reply = d.call(run->command, run->args).get();
  out.rise_mib = peak_rss_mb() - out.before_mib;
  out.reserved_mib = static_cast<double>(process_memory_ledger().peak_reserved()) / kBytesPerMiB;
  out.ok = reply.resolved;
  if (!out.ok) std::fprintf(stderr, "%s: %s\n", run->command.c_str(), reply.value.dump().c_str());
  (void)!::write(out_fd, &out, sizeof out);
  leave(0);
  __builtin_unreachable();
}

}  // namespace

EstimateFigures measure_command(const PrepareCommand& prepare, const EstimateRunOptions& options) {
  const BigMemoryLock lock(options.big);
  int fds[2];
  if (::pipe(fds) != 0) return {};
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
  MeasuringChildFigures got;
  const bool read_all = ::read(fds[0], &got, sizeof got) == static_cast<ssize_t>(sizeof got);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!read_all || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "the measuring process ended with status %d\n", status);
    return {};
  }
  return EstimateFigures{got.rise_mib, got.reserved_mib, got.before_mib, got.ok};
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
  StarField field = render_star_field(light.width, light.height, random_stars(stars, 5), {},
                                      light.mosaic ? 1 : light.channels);
  for (float& v : field.image.data) v = std::min(v + 0.08f, 1.0f);
  add_gaussian_noise(field.image, 0.003, light.seed);
  fits::ImageHdu hdu = fits::image_hdu(field.image, {.bitpix = light.mosaic || light.sixteen_bit ? 16 : -32});
  hdu.cards.push_back({"EXPTIME", "60.0", ""});
  hdu.cards.push_back({"IMAGETYP", "'Light Frame'", ""});
  if (light.mosaic) hdu.cards.push_back({"BAYERPAT", "'RGGB    '", ""});
  return fits::write_file(path, fits::FitsFile{hdu, {}}).has_value();
}

bool write_sixteen_bit_field(const fs::path& path, std::size_t width, std::size_t height, std::size_t channels) {
  ImageBuf image = sparse_star_field(width, height, channels);
  for (float& v : image.data) v = std::clamp(v, 0.0f, 1.0f);
  return fits::write_file(path, fits::FitsFile{fits::image_hdu(image, {.bitpix = 16}), {}}).has_value();
}

}  // namespace nightloom::testsupport
