/*
 * Readies the process before the shell exists, then builds the shell's configuration. The
 * open-files limit is split into a pure choice of target and the system calls that apply it. The
 * configuration comes from a helper thread that shares one job record with its creator: the thread
 * fills in the result or a failure flag, and the creator reads them only after joining.
 */
#include "lib/startup.hpp"

#include "crash/crash_notes.hpp"
#include "util/heap_thresholds.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>


namespace nightloom {

// With a hard limit of 4096 a soft limit of 256 rises to 4096; with an unlimited hard limit it
// rises to 10240, and a soft limit of 20000 is left alone.
std::optional<rlim_t> open_files_soft_target(rlim_t soft, rlim_t hard) {
  const rlim_t target = hard == RLIM_INFINITY || hard > kOpenFilesWanted ? kOpenFilesWanted : hard;
  if (soft != RLIM_INFINITY && soft < target) return target;
  return std::nullopt;
}

rlim_t raise_open_files_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (auto target = open_files_soft_target(lim.rlim_cur, lim.rlim_max)) {
    rlimit wanted = lim;
    wanted.rlim_cur = *target;
    if (::setrlimit(RLIMIT_NOFILE, &wanted) == 0) return *target;
  }
  return lim.rlim_cur;
}

void prepare_process() {
  // Already done during static initialisation when asked for; repeated
  // here so that the program's start-up states it.
  (void)util::fix_heap_thresholds_if_asked();
  std::signal(SIGPIPE, SIG_IGN);
  // open() returns the lowest free descriptor, so going upwards normally lands on fd itself and
  // the dup2 step is not needed.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

namespace {

struct ConfigThreadJob {
  const std::function<ShellConfig()>* build;
  ShellConfig result;
  bool failed = false;
};

void* config_thread_main(void* arg) {
  crash::install_alternate_signal_stack();
  auto* job = static_cast<ConfigThreadJob*>(arg);
  // An exception leaving a thread's start function would terminate the process, so it is turned
  // into a flag.
  try {
    job->result = (*job->build)();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Nightloom: the shell configuration failed during creation: %s\n",
                 e.what());
    job->failed = true;
  } catch (...) {
    std::fprintf(stderr, "Nightloom: the shell configuration failed during creation\n");
    job->failed = true;
  }
  return nullptr;
}

}  // namespace

ShellConfig build_on_config_thread(const std::function<ShellConfig()>& build) {
  constexpr std::size_t kStackBytes = std::size_t{8} << 20;
  ConfigThreadJob job{&build, {}, false};
  pthread_attr_t attr;
  pthread_t thread;
  if (::pthread_attr_init(&attr) != 0 || ::pthread_attr_setstacksize(&attr, kStackBytes) != 0 ||
      ::pthread_create(&thread, &attr, &config_thread_main, &job) != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::abort();
  }
  ::pthread_attr_destroy(&attr);
  ::pthread_join(thread, nullptr);
  if (job.failed) std::exit(101);
  return job.result;
}

}  // namespace nightloom
