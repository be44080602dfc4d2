#include "api/open_commands.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "api/open_finished.hpp"
#include "lib/blocking_pool.hpp"
#include "lib/dispatcher.hpp"
#include "util/return_freed_blocks.hpp"
#include "support/fits_writer.hpp"
#include "support/picture_files.hpp"
#include "support/process_memory.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"

namespace nightloom::api {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// A picture whose top-left quarter is bright: a turn moves it.
ImageBuf marked_picture(std::size_t w, std::size_t h) {
  ImageBuf m(w, h, 3);
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x) m.at(c, x, y) = (x < w / 4 && y < h / 4) ? 0.8f : 0.2f;
  return m;
}

class OpenCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("NIGHTLOOM_DATA_DIR");
    if (old != nullptr) saved_env_ = old;
    ::setenv("NIGHTLOOM_DATA_DIR", data_.path().c_str(), 1);
  }
  void TearDown() override {
    set_open_worker_hook({});
    pool_.reset();
    if (saved_env_) ::setenv("NIGHTLOOM_DATA_DIR", saved_env_->c_str(), 1);
    else ::unsetenv("NIGHTLOOM_DATA_DIR");
  }
  Reply call(std::string command, Json args) {
    Dispatcher d(CommandServices{state_, nullptr}, *pool_);
    return d.call(std::move(command), std::move(args)).get();
  }
  std::shared_ptr<SessionEntry> stored(const Reply& r) {
    return find_session(*state_, r.value["result"]["sessionId"].get<std::string>());
  }

  TempDir data_;
  TempDir dir_;
  std::optional<std::string> saved_env_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::unique_ptr<BlockingPool> pool_ = std::make_unique<BlockingPool>(4);
};

TEST(PageTarget, Table) {
  struct Case {
    bool nightscape;
    std::optional<std::string> page;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {true, "sun", "milkyway"},       {false, "planets", "solar-system"}, {false, "sun", "sun"},
      {false, "moon", std::nullopt},   {false, std::nullopt, std::nullopt}, {true, std::nullopt, "milkyway"},
  };
  for (const Case& c : cases) {
    const auto t = page_target(c.nightscape, c.page);
    ASSERT_EQ(t.has_value(), c.id.has_value()) << c.page.value_or("null");
    if (!t) continue;
    EXPECT_EQ(t->id, *c.id);
    EXPECT_EQ(t->confidence, 0.6f);
    EXPECT_FALSE(t->separation_arcmin.has_value());
  }
  const auto m = page_target(true, "sun");
  EXPECT_EQ(m->name, "Milky Way");
  EXPECT_EQ(m->kind, TargetKind::milkyWay);
  EXPECT_EQ(m->source, "opened under Nightscapes");
  const auto p = page_target(false, "planets");
  EXPECT_EQ(p->name, "Solar system");
  EXPECT_EQ(p->kind, TargetKind::solarSystem);
  EXPECT_EQ(p->source, "opened under its page");
  const auto s = page_target(false, "sun");
  EXPECT_EQ(s->name, "Sun");
  EXPECT_EQ(s->kind, TargetKind::sun);
}

TEST_F(OpenCommandsTest, AsIsTurnsByExifAndMasterDoesNot) {
  const fs::path jpeg = dir_.file("turned.jpg");
  testsupport::write_jpeg(jpeg, marked_picture(160, 96), 6);

  const Reply as_is = call("open_as_is", Json{{"path", jpeg.string()}, {"page", "moon"}});
  ASSERT_TRUE(as_is.resolved) << as_is.value.dump();
  EXPECT_EQ(as_is.value.size(), 2u);
  EXPECT_EQ(as_is.value["analysis"]["width"], 96);
  EXPECT_EQ(as_is.value["analysis"]["height"], 160);
  EXPECT_EQ(as_is.value["result"]["width"], 96);
  EXPECT_EQ(as_is.value["result"]["height"], 160);
  EXPECT_TRUE(as_is.value["analysis"]["target"].is_null());
  {
    auto entry = stored(as_is);
    ASSERT_NE(entry, nullptr);
    std::lock_guard lock(entry->mutex);
    EXPECT_TRUE(entry->session.as_is);
    ASSERT_TRUE(entry->session.master.has_value());
    EXPECT_EQ(entry->session.master->width, 96u);
    // Orientation 6 turns clockwise: the bright top-left corner goes top-right.
    EXPECT_GT(entry->session.master->at(1, 90, 5), 0.5f);
    EXPECT_LT(entry->session.master->at(1, 5, 5), 0.5f);
  }

  const Reply master = call("open_master", Json{{"path", jpeg.string()}});
  ASSERT_TRUE(master.resolved) << master.value.dump();
  EXPECT_EQ(master.value["analysis"]["width"], 160);
  EXPECT_EQ(master.value["analysis"]["height"], 96);
  auto entry = stored(master);
  ASSERT_NE(entry, nullptr);
  std::lock_guard lock(entry->mutex);
  EXPECT_FALSE(entry->session.as_is);
  EXPECT_EQ(entry->session.picture_source, kOriginFinishedPicture);
  EXPECT_EQ(state_->jobs.size(), 0u);
}

TEST_F(OpenCommandsTest, FitsMasterAsIsGetsTheFullFinishingAndTheSubject) {
  ImageBuf m(200, 150, 3);
  for (float& v : m.data) v = 0.08f;
  testsupport::add_gaussian_noise(m, 0.002, 4);
  const fs::path p = dir_.file("master.fits");
  testsupport::fits::FitsFile file{testsupport::fits::image_hdu(m, {.bitpix = -32}), {}};
  ASSERT_TRUE(testsupport::fits::write_file(p, file).has_value());
  const Reply r = call("open_as_is", Json{{"path", p.string()}, {"nightscape", true}, {"page", "sun"}});
  ASSERT_TRUE(r.resolved) << r.value.dump();
  EXPECT_EQ(r.value["analysis"]["target"]["id"], "milkyway");
  EXPECT_EQ(r.value["analysis"]["qualityLabel"], "Reopened stack");
  EXPECT_EQ(r.value["result"]["previews"].size(), 3u);
  auto entry = stored(r);
  ASSERT_NE(entry, nullptr);
  std::lock_guard lock(entry->mutex);
  EXPECT_FALSE(entry->session.as_is);
  EXPECT_EQ(entry->session.picture_source, kOriginLinearMaster);
}

// A stacked nightscape: sky over a dark landscape filling the lowest third.
// Opened under Nightscapes it keeps the whole landscape; the dark-border
// trim of other masters would peel an eighth of the height off it.
TEST_F(OpenCommandsTest, NightscapeMasterKeepsItsLandscape) {
  ImageBuf m(320, 240, 1);
  for (std::size_t y = 0; y < m.height; ++y)
    for (std::size_t x = 0; x < m.width; ++x) m.at(0, x, y) = y < 160 ? 0.10f : 0.03f;
  testsupport::add_gaussian_noise(m, 0.002, 9);
  const fs::path p = dir_.file("nightscape.fits");
  testsupport::fits::FitsFile file{testsupport::fits::image_hdu(m, {.bitpix = -32}), {}};
  ASSERT_TRUE(testsupport::fits::write_file(p, file).has_value());

  const Reply night = call("open_as_is", Json{{"path", p.string()}, {"nightscape", true}});
  ASSERT_TRUE(night.resolved) << night.value.dump();
  EXPECT_EQ(night.value["analysis"]["width"], 320);
  EXPECT_EQ(night.value["analysis"]["height"], 240);
  EXPECT_EQ(night.value["result"]["height"], 240);

  // The same file opened as a master of no subject is still trimmed.
  const Reply plain = call("open_as_is", Json{{"path", p.string()}});
  ASSERT_TRUE(plain.resolved) << plain.value.dump();
  EXPECT_LT(plain.value["analysis"]["height"].get<int>(), 240);
}

TEST_F(OpenCommandsTest, ClosingAnOpenedMasterGivesItsMemoryBackToTheSystem) {
  // A 4096 x 4096 float master, well within the memory one picture may
  // take: opening it holds several copies of it; closing the session must
  // bring the resident size back near where it was, not leave the freed
  // copies resident in the allocator.
  const fs::path p = dir_.file("master.fits");
  {
    ImageBuf m(4096, 4096, 1);
    for (float& v : m.data) v = 0.08f;
    testsupport::add_gaussian_noise(m, 0.002, 9);
    testsupport::fits::FitsFile file{testsupport::fits::image_hdu(m, {.bitpix = -32}), {}};
    ASSERT_TRUE(testsupport::fits::write_file(p, file).has_value());
  }
  util::give_back_freed_memory();
  const double before = testsupport::rss_mb();
  const Reply opened = call("open_master", Json{{"path", p.string()}});
  ASSERT_TRUE(opened.resolved) << opened.value.dump();
  const double held = testsupport::rss_mb();
  const Reply closed =
      call("close_session", Json{{"sessionId", opened.value["result"]["sessionId"]}});
  ASSERT_TRUE(closed.resolved) << closed.value.dump();
  EXPECT_EQ(state_->sessions.size(), 0u);
  const double after = testsupport::rss_mb();
  // The fixture must hold more than the bound while open, or the check
  // below would prove nothing.
  EXPECT_GT(held - before, 300.0) << "before " << before << " MiB, open " << held << " MiB";
  EXPECT_LT(after - before, 300.0) << "before " << before << " MiB, open " << held
                                   << " MiB, closed " << after << " MiB";
}

TEST_F(OpenCommandsTest, FailuresCancellationAndAThrowingWorkerStoreNothing) {
  const fs::path png = dir_.file("p.png");
  testsupport::write_png8(png, marked_picture(64, 48));
  const fs::path ser = dir_.file("c.ser");
  testsupport::write_png8(ser, marked_picture(8, 8));

  const Reply refused = call("open_master", Json{{"path", ser.string()}});
  EXPECT_FALSE(refused.resolved);
  EXPECT_EQ(refused.value, "c.ser is not a format Nightloom reads as a single frame.");

  // Cancelled once the picture is open, before the finishing.
  set_open_worker_hook([this](Job& job) { (void)cancel_job(*state_, job.id); });
  for (const char* command : {"open_as_is", "open_master"}) {
    const Reply r = call(command, Json{{"path", png.string()}});
    EXPECT_FALSE(r.resolved) << command;
    EXPECT_EQ(r.value, "Cancelled.") << command;
  }

  set_open_worker_hook([](Job&) { throw std::runtime_error("worker fault"); });
  const Reply thrown = call("open_as_is", Json{{"path", png.string()}});
  EXPECT_FALSE(thrown.resolved);
  EXPECT_TRUE(thrown.value.get<std::string>().starts_with(
      "Reopening the stack stopped unexpectedly and this session was abandoned."))
      << thrown.value;
  EXPECT_EQ(state_->sessions.size(), 0u);
  EXPECT_EQ(state_->jobs.size(), 0u);
}

}  // namespace
}  // namespace nightloom::api
