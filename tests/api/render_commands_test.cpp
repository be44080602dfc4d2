/*
 * Tests the commands that render, fetch and frame the picture of a stored session, together with
 * the two small calculations behind them. The fixture stores one session under the id "s" and
 * sends each command by name through a real dispatcher and thread pool, waiting for the reply
 * before it looks at the session. The refusal test checks the exact sentences and that the session
 * stays as it was. The other follows one session through an update, fetches at two sizes and a
 * turn, where each step builds on the state left by the one before.
 */
#include "api/render_commands.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "lib/blocking_pool.hpp"
#include "lib/dispatcher.hpp"
#include "support/png_data_url.hpp"
#include "support/synth.hpp"

namespace nightloom::api {
namespace {

TEST(SubjectCrop, TwiceAndAFifthTheSubjectCentredAndInside) {
  struct Case {
    std::uint64_t sx0, sy0, sx1, sy1, w, h;
    std::array<float, 4> crop;
  };
  // In the first row a subject of 100 x 200 grows 2.2 times to 220 x 440 around its centre (1050,
  // 600). The crop runs from 940 to 1160 and from 380 to 820, and divided by 4000 and 3000 these
  // are the four fractions, in the order left, top, right, bottom.
  const Case cases[] = {
      // 220 x 440: the aspect limit of exactly 2 is allowed.
      {1000, 500, 1100, 700, 4000, 3000, {0.235f, 0.12666667f, 0.29f, 0.27333334f}},
      // 880 x 220: the height is raised to 440.
      {1000, 500, 1400, 600, 4000, 3000, {0.19f, 0.11f, 0.41f, 0.25666666f}},
      // A subject at the corner: the crop is kept inside.
      {0, 0, 10, 10, 100, 100, {0.0f, 0.0f, 0.22f, 0.22f}},
      // A box of no size still makes a crop of one pixel.
      {50, 50, 50, 50, 100, 100, {0.5f, 0.5f, 0.51f, 0.51f}},
      // Larger than the picture: the whole picture.
      {0, 0, 90, 90, 100, 100, {0.0f, 0.0f, 1.0f, 1.0f}},
  };
  for (const Case& c : cases) {
    const auto crop = subject_crop(c.sx0, c.sy0, c.sx1, c.sy1, c.w, c.h);
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(crop[i], c.crop[i]) << c.sx1 << " " << i;
  }
}

TEST(RenderCommands, MaxEdgeIsClamped) {
  EXPECT_EQ(clamp_max_edge(0), 256u);
  EXPECT_EQ(clamp_max_edge(1000), 1000u);
  EXPECT_EQ(clamp_max_edge(100000), 16384u);
}

class RenderCommandsTest : public ::testing::Test {
 protected:
  // The master is 300 x 200 and nearly flat, and no stacked picture is set. The tests rely on
  // both: on the size for the expected edges, and on the missing stack for the "before" answers.
  void SetUp() override {
    Session s;
    s.analysis.session_id = "s";
    ImageBuf m(300, 200, 3);
    std::fill(m.data.begin(), m.data.end(), 0.05f);
    testsupport::add_gaussian_noise(m, 0.002, 2);
    s.master = std::move(m);
    store_session(*state_, std::move(s));
  }
  Reply call(const char* command, Json args) { return dispatcher_.call(command, std::move(args)).get(); }
  // The reference points into the entry that state_ holds, and no lock is taken. That works
  // because call() has waited for its reply before a test looks here. The id must exist, as the
  // result is used unchecked.
  Session& session() { return find_session(*state_, "s")->session; }

  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  BlockingPool pool_{2};
  // Declared last because it is built from state_ and pool_. Members are destroyed in reverse
  // order, so the dispatcher goes before the pool it was given.
  Dispatcher dispatcher_{CommandServices{state_, nullptr}, pool_};
};

TEST_F(RenderCommandsTest, RefusedRecordsAndUnknownSessions) {
  struct Case {
    const char* command;
    Json args;
    const char* answer;
  };
  const Json fifteen = Json::array({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
  // Each malformed record breaks one rule by the smallest step: 15 values for 16, 256 for a byte
  // that ends at 255, three numbers for a crop of four. The commands that change a session word a
  // missing one differently from those that only read it, and the page sees these sentences as
  // they are.
  const Case cases[] = {
      // Records are read before the session is looked up.
      {"update_render", Json{{"sessionId", "gone"}, {"style", "natural"}, {"adjustments", fifteen}},
       "invalid args `adjustments` for command `update_render`: invalid length 15, expected struct Adjustments "
       "with 16 elements"},
      {"update_render", Json{{"sessionId", "s"}, {"style", "natural"}, {"color", Json{{"histogram", nullptr}}}},
       "invalid args `color` for command `update_render`: invalid type: null, expected struct HistogramTransform"},
      {"set_frame", Json{{"sessionId", "gone"}, {"style", "natural"}, {"frame", Json{{"rotate", 256}}}},
       "invalid args `frame` for command `set_frame`: invalid value: integer `256`, expected u8"},
      {"set_frame", Json{{"sessionId", "s"}, {"style", "natural"}, {"frame", Json{{"crop", Json::array({0, 0, 1})}}}},
       "invalid args `frame` for command `set_frame`: invalid length 3, expected an array of length 4"},
      {"update_render", Json{{"sessionId", "gone"}, {"style", "natural"}}, "That session is no longer available."},
      {"set_frame", Json{{"sessionId", "gone"}, {"style", "natural"}, {"frame", Json::object()}},
       "That session is no longer available."},
      {"get_render", Json{{"sessionId", "gone"}, {"style", "natural"}, {"maxEdge", 100}}, "Unknown session."},
      {"get_before", Json{{"sessionId", "gone"}, {"maxEdge", 100}}, "Unknown session."},
      {"suggest_subject_frame", Json{{"sessionId", "gone"}}, "Unknown session."},
      {"get_before", Json{{"sessionId", "s"}, {"maxEdge", 100}}, "There is no stacked picture yet."},
  };
  for (const Case& c : cases) {
    const Reply r = call(c.command, c.args);
    EXPECT_FALSE(r.resolved) << c.command;
    EXPECT_EQ(r.value, Json(c.answer)) << c.command << " " << c.args.dump();
  }
  // Nothing was changed by the refusals.
  EXPECT_TRUE(session().render_table.empty());
  // Two of the refused changes named the existing session "s", so an update applied before all its
  // arguments were read would show here.
  EXPECT_FALSE(session().unframed.has_value());
}

TEST_F(RenderCommandsTest, RenderFetchAndFrame) {
  // The exposure is sent as an integer and is stored as 1.0f, and a null for "quick" is accepted.
  const Reply updated = call("update_render", Json{{"sessionId", "s"},
                                                   {"style", "enhanced"},
                                                   {"adjustments", Json{{"exposure", 1}}},
                                                   {"quick", nullptr}});
  ASSERT_TRUE(updated.resolved) << updated.value.dump();
  std::vector<std::string> keys;
  for (auto& [k, v] : updated.value.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"style", "label", "description", "dataUrl", "thumbDataUrl"}));
  EXPECT_EQ(updated.value["style"], "enhanced");
  EXPECT_EQ(session().adjustments.exposure, 1.0f);

  const Reply small = call("get_render", Json{{"sessionId", "s"}, {"style", "enhanced"}, {"maxEdge", 0}});
  ASSERT_TRUE(small.resolved);
  // A maxEdge of 0 is raised to 256. The longer side goes from 300 to 256 and the other to 200 *
  // 256 / 300 = 170.7, rounded to 171.
  EXPECT_EQ(testsupport::png_data_url_size(small.value.get<std::string>()),
            (std::pair<std::uint32_t, std::uint32_t>{256, 171}));
  const Reply large = call("get_render", Json{{"sessionId", "s"}, {"style", "enhanced"}, {"maxEdge", 100000}});
  // A limit above the picture's own size does not enlarge it.
  EXPECT_EQ(testsupport::png_data_url_size(large.value.get<std::string>()),
            (std::pair<std::uint32_t, std::uint32_t>{300, 200}));

  // Five quarter turns are the same as one, so the reply carries rotate 1 and the sides change
  // places, from 300 x 200 to 200 x 300.
  const Reply framed = call("set_frame", Json{{"sessionId", "s"}, {"style", "enhanced"}, {"frame", Json{{"rotate", 5}}}});
  ASSERT_TRUE(framed.resolved) << framed.value.dump();
  EXPECT_EQ(framed.value["width"], 200);
  EXPECT_EQ(framed.value["height"], 300);
  EXPECT_EQ(framed.value["frame"], Json::parse(R"({"rotate":1,"flipH":false,"flipV":false,"crop":null})"));
  // The master itself is shown as "before" when there is no stacked picture.
  EXPECT_EQ(testsupport::png_data_url_size(framed.value["beforeDataUrl"].get<std::string>()),
            (std::pair<std::uint32_t, std::uint32_t>{200, 300}));
  // The frame was set with the style "enhanced", yet "natural" comes out turned too: the frame
  // belongs to the session and not to one style.
  const Reply turned = call("get_render", Json{{"sessionId", "s"}, {"style", "natural"}, {"maxEdge", 16384}});
  EXPECT_EQ(testsupport::png_data_url_size(turned.value.get<std::string>()),
            (std::pair<std::uint32_t, std::uint32_t>{200, 300}));

  // A solar-system target gets no suggestion.
  {
    Target t;
    t.kind = TargetKind::solarSystem;
    session().analysis.target = t;
  }
  const Reply none = call("suggest_subject_frame", Json{{"sessionId", "s"}});
  ASSERT_TRUE(none.resolved);
  // No suggestion is a normal answer of null, not a refusal, so a caller has to tell the two apart
  // by resolved.
  EXPECT_EQ(none.value, Json(nullptr));
}

}  // namespace
}  // namespace nightloom::api
