#include "pipeline/stack/stack_registration.hpp"

#include <gtest/gtest.h>

#include "pipeline/stack_session_fixture.hpp"

namespace nightloom::pipeline {
namespace {

using test::StackSession;

RegistrationInput input_for(std::vector<std::uint64_t> run) {
  const auto& s = StackSession::get();
  RegistrationInput in;
  in.frames = s.session_frames;
  in.star_lists = s.stars;
  in.run_frames = std::move(run);
  in.reference = 0;
  in.width = StackSession::width;
  in.height = StackSession::height;
  return in;
}

TEST(RegisterRun, ChainRescueNeedsTwoRefusalsAndAFifthOfTheFrames) {
  // Frames 4 and 9 are star-poor: refused by star matching.
  const auto one = register_run(input_for({0, 1, 2, 3, 4, 5, 6, 7, 8, 10}));
  EXPECT_FALSE(one.chained);
  EXPECT_TRUE(one.notes.empty());
  EXPECT_EQ(one.matched, 9u);
  EXPECT_FALSE(one.correlation);  // 9 of 10, not below 5 nor 0.2 x 10
  EXPECT_EQ(one.table[4].state, RegistrationEntry::State::refused);
  EXPECT_EQ(one.table[11].state, RegistrationEntry::State::absent);

  const auto two = register_run(input_for({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_TRUE(two.chained);
  ASSERT_EQ(two.notes.size(), 1u);
  // Seven stars are too few to link as well: the note still stands.
  EXPECT_EQ(two.notes[0],
            "Star matching refused 2 of 9 frames against the reference, so each was matched to its nearest frame in "
            "time and chained to the reference: 0 more frames aligned (0 settled on the reference's own stars).");
  EXPECT_TRUE(two.correlation);
  // The refused frames get turn hints from their neighbours in time.
  EXPECT_EQ(two.rotation_hints.count(4), 1u);
  EXPECT_EQ(two.rotation_hints.count(9), 1u);

  // A user's reference, a ground mask or a disc run refuse the rescue.
  auto user = input_for({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  user.user_reference = true;
  EXPECT_FALSE(register_run(user).chained);
  auto disc = input_for({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  disc.disc_run = true;
  const auto d = register_run(disc);
  EXPECT_FALSE(d.chained);
  EXPECT_FALSE(d.correlation);
  EXPECT_EQ(d.table[1].state, RegistrationEntry::State::absent);
}

}  // namespace
}  // namespace nightloom::pipeline
