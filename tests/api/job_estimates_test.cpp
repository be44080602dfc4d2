// What a job takes on before it starts is at least what its run holds.
// Each command runs in a child process of its own, so that nothing the
// test process did before counts: the child writes its picture, opens or
// analyses it, then measures how far its resident size rises above that
// level over the command, against the reservation the command made
// (its account's largest reservation, read as the command ends).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include "api/create_image.hpp"
#include "lib/blocking_pool.hpp"
#include "lib/dispatcher.hpp"
#include "lib/memory_budget.hpp"
#include "pipeline/session/session.hpp"
#include "support/fits_writer.hpp"
#include "support/process_memory.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"
#include "util/parallel.hpp"
#include "util/return_freed_blocks.hpp"

namespace nightloom::api {
namespace {

namespace fs = std::filesystem;
namespace ts = nightloom::testsupport;

constexpr double kMiB = 1024.0 * 1024.0;

// A light of a star field on a sky with noise: a float picture of
// `channels` planes, or a 16-bit one-plane mosaic with its colour pattern.
void write_light(const fs::path& path, std::size_t width, std::size_t height, std::size_t channels, bool mosaic) {
  ts::RandomStarOptions stars;
  stars.count = 400;
  stars.width = width;
  stars.height = height;
  stars.margin_px = 12;
  stars.flux_min = 2;
  stars.flux_max = 200;
  ts::StarField field = ts::render_star_field(width, height, ts::random_stars(stars, 5), {}, channels);
  for (float& v : field.image.data) v = std::min(v + 0.08f, 1.0f);
  ts::add_gaussian_noise(field.image, 0.003, 7);
  ts::fits::ImageHdu hdu = ts::fits::image_hdu(field.image, {.bitpix = mosaic ? 16 : -32});
  hdu.cards.push_back({"EXPTIME", "60.0", ""});
  hdu.cards.push_back({"IMAGETYP", "'Light Frame'", ""});
  if (mosaic) hdu.cards.push_back({"BAYERPAT", "'RGGB    '", ""});
  ASSERT_TRUE(ts::fits::write_file(path, ts::fits::FitsFile{hdu, {}}).has_value());
}

struct Measured {
  double rise_mib = 0;      ///< the resident size's rise over the command, at its peak
  double reserved_mib = 0;  ///< what the command reserved before its work
  bool ok = false;
};

// Runs `command` (after `analyse` first, for a command on a session) in a
// child process on one light, and answers the child's figures.
Measured measure(const std::string& command, std::size_t width, std::size_t height, std::size_t channels,
                 bool mosaic) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    Measured out;
    ts::large_blocks_from_the_system();
    // The working memory beside the pictures grows with the threads: the
    // figures are those of a machine of eight.
    const par::ThreadLimit threads(8);
    ts::TempDir dir;
    ::setenv("NIGHTLOOM_DATA_DIR", dir.path().c_str(), 1);
    const fs::path light = dir.path() / "night" / "light.fits";
    fs::create_directories(light.parent_path());
    write_light(light, width, height, channels, mosaic);
    auto state = std::make_shared<AppState>();
    BlockingPool pool(2);
    Dispatcher d(CommandServices{state, nullptr}, pool);
    Json args;
    if (command == "create_image") {
      const Reply analysed = d.call("analyze_paths", Json{{"paths", Json::array({light.parent_path().string()})}}).get();
      if (!analysed.resolved) _exit(2);
      args = Json{{"sessionId", analysed.value["analysis"]["sessionId"]}};
    } else {
      args = Json{{"path", light.string()}};
    }
    util::give_back_freed_memory();
    process_memory_ledger().reset_peak_reserved();
    ts::reset_peak_rss();
    const double before = ts::rss_mb();
    const Reply reply = d.call(command, args).get();
    out.rise_mib = ts::peak_rss_mb() - before;
    out.reserved_mib = static_cast<double>(process_memory_ledger().peak_reserved()) / kMiB;
    out.ok = reply.resolved;
    if (!out.ok) std::fprintf(stderr, "%s: %s\n", command.c_str(), reply.value.dump().c_str());
    (void)!::write(fds[1], &out, sizeof out);
    _exit(0);
  }
  ::close(fds[1]);
  Measured got;
  const bool read_all = ::read(fds[0], &got, sizeof got) == static_cast<ssize_t>(sizeof got);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!read_all || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return got;
}

TEST(JobEstimates, EachCommandReservesAtLeastWhatItsRunHolds) {
  struct Case {
    const char* command;
    std::size_t width, height, channels;
    bool mosaic;
  } const cases[] = {
      {"open_master", 1600, 1200, 1, false},
      {"open_as_is", 1200, 800, 3, false},
      {"create_image", 1600, 1200, 1, false},
      {"create_image", 1600, 1200, 1, true},
  };
  for (const Case& c : cases) {
    const Measured m = measure(c.command, c.width, c.height, c.channels, c.mosaic);
    const std::string what = std::string(c.command) + " on a " + std::to_string(c.width) + " x " +
                             std::to_string(c.height) + (c.mosaic ? " mosaic" : " x " + std::to_string(c.channels));
    ASSERT_TRUE(m.ok) << what;
    std::printf("[figures] %s: rises %.0f MiB, reserved %.0f MiB\n", what.c_str(), m.rise_mib, m.reserved_mib);
    EXPECT_GE(m.reserved_mib, m.rise_mib) << what;
  }
}

}  // namespace
}  // namespace nightloom::api
